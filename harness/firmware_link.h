// What joins the firmware's host build to the simulator's trip runner: its reset entry, its
// card formatter and the RAM objects a harness watches. Included by the programs that carry
// the firmware (logger-sim, the scenario tests, the benchmarks), never by the simulator
// library, which knows the firmware only through its registers and this link.
#pragma once

#include <memory>

#include "core/handlers.h"
#include "core/records.h"
#include "core/stats.h"
#include "gps/receiver.h"
#include "sim/firmware_ram.h"
#include "sim/trip/runner.h"
#include "storage/sd_format.h"

int firmware_main();

namespace sim {

inline FirmwareLink firmware_link() {
  FirmwareLink link;
  link.entry = [] { firmware_main(); };
  link.format_card = [](char guard) { return format_card(guard); };
  link.format_guard = static_cast<char>(FORMAT_CARD_GUARD);
  link.gps_dialect = kReceiver == Receiver::ublox ? GpsDialect::ublox
                     : kReceiver == Receiver::mtk ? GpsDialect::mtk
                                                  : GpsDialect::sirf;
  // The same names as in the chip image's symbol table.
  link.ram = std::make_shared<HostFirmwareRam>(std::vector<HostFirmwareRam::Object>{
      {"core_stats", &core_stats, sizeof core_stats},
      {"gps_message", gps_message, sizeof gps_message},
      {"gps_message_size", const_cast<const int *>(&gps_message_size), sizeof gps_message_size},
      {"gps_message_complete", const_cast<const char *>(&gps_message_complete), sizeof gps_message_complete},
      {"log_data", log_data, sizeof log_data},
      {"log_data_index", &log_data_index, sizeof log_data_index},
      {"nmea_data", nmea_data, sizeof nmea_data},
      {"nmea_data_index", &nmea_data_index, sizeof nmea_data_index},
  });
  return link;
}

}  // namespace sim
