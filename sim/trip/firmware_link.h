// The FirmwareLink of the firmware in this build: included by the programs that carry the
// firmware (logger-sim, the scenario tests, the benchmarks), never by the simulator library.
#pragma once

#include "core/handlers.h"
#include "core/records.h"
#include "core/stats.h"
#include "sim/trip/runner.h"
#include "storage/sd_format.h"

int firmware_main();

namespace sim {

inline int count_line_feeds(const char *text, int n) {
  int lines = 0;
  for (int i = 0; i < n; ++i) lines += text[i] == '\n';
  return lines;
}

inline FirmwareLink firmware_link() {
  FirmwareLink link;
  link.entry = [] { firmware_main(); };
  link.format_card = [](char guard) { return format_card(guard); };
  link.format_guard = static_cast<char>(FORMAT_CARD_GUARD);
  link.stats = [] {
    FirmwareStats s;
    s.sentences_taken = core_stats.sentences_taken;
    s.sentences_accepted = core_stats.sentences_accepted;
    s.rows = core_stats.rows;
    s.flushes = core_stats.flushes;
    s.wakes = core_stats.wakes;
    return s;
  };
  link.sentence_waiting = [] {
    const int size = gps_message_size;
    return gps_message_complete == 1 && size >= 1 && size <= kGpsMessageSize &&
           gps_message[size - 1] == '\n';
  };
  link.buffered_rows = [] { return count_line_feeds(log_data, log_data_index); };
  link.buffered_sentences = [] { return count_line_feeds(nmea_data, nmea_data_index); };
  return link;
}

}  // namespace sim
