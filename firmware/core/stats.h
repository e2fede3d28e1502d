// Run statistics of the acquisition loop, for a debugger or the simulator; nothing in the
// firmware reads them. Zero at every start.
#pragma once

#include <stdint.h>

struct CoreStats {
  uint32_t sentences_taken;     // completed sentences the loop copied out
  uint32_t sentences_accepted;  // of those, accepted by parseRMC and appended to the NMEA buffer
  uint32_t rows;                // sensor-log rows appended
  uint32_t flushes;             // buffers saveData wrote to the card and synced
  uint32_t wakes;               // bursts begun after a sleep
};

extern CoreStats core_stats;
