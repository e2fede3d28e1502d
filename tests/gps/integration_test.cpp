// The firmware configures the simulated receiver as it does at every power-up, and from then
// on only RMC arrives, once a second, through the receive handler into parseRMC.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/pins.h"
#include "core/nmea.h"
#include "gps/gps.h"
#include "gps_board.h"
#include "sim/devices/gps_receiver.h"

namespace {

struct Handed {
  sim::Cycles at;
  std::string sentence;
  int accepted;
};

TEST(GpsPath, AfterConfigurationOnlyRmcOnceASecond) {
  sim::Board board;
  sim::GpsReceiver rx(board, sim::GpsOptions{.fix_after = sim::seconds(4)});
  std::vector<Handed> handed;

  board.call([&] {
    gps_test::start_capture();
    // Power and base configuration, then RMC once a second.
    IODIR0 = pins::kGpsPower;
    IOSET0 = pins::kGpsPower;
    delay_ms(200);
    disable_all_gps_msgs();
    delay_ms(200);
    enable_waas();
    delay_ms(200);
    enable_gps_rmc_msgs(1);
    // The loop's hand-off: copy with UART1 masked, clearing what was copied, then parse.
    static char final_message[kGpsMessageSize];
    while (board.now() < sim::seconds(12)) {
      if (gps_message_complete) {
        int size = gps_message_size;
        VICIntEnClr = gps_test::kVicUart1;
        for (int i = 0; i < size; ++i) {
          final_message[i] = gps_message[i];
          gps_message[i] = 0;
        }
        VICIntEnable = gps_test::kVicUart1;
        gps_message_complete = 0;
        handed.push_back({board.now(), std::string(final_message, size), parseRMC(final_message)});
      }
      delay_ms(1);
    }
  });

  ASSERT_EQ(rx.commands().size(), 10u);
  for (const auto &c : rx.commands()) EXPECT_EQ(c.status, sim::GpsCommandStatus::applied) << c.text;
  for (int type = 0; type < sim::nmea_msg::kCount; ++type)
    EXPECT_EQ(rx.rate(type), type == sim::nmea_msg::kRmc ? 1 : 0) << type;
  EXPECT_TRUE(rx.sbas());

  // Epochs 2 to 11: RMC only (the configuration ends just after the first second).
  ASSERT_EQ(handed.size(), 10u);
  for (size_t i = 0; i < handed.size(); ++i) {
    SCOPED_TRACE(handed[i].sentence);
    EXPECT_EQ(handed[i].sentence.rfind("$GPRMC,", 0), 0u);
    EXPECT_EQ(handed[i].sentence.substr(handed[i].sentence.size() - 2), "\r\n");
    // Each sentence starts on its epoch's second and is handed over within 2 ms of its
    // line feed.
    double started = sim::to_seconds(handed[i].at - handed[i].sentence.size() * gps_test::kCharTime);
    EXPECT_NEAR(started, static_cast<double>(i + 2), 0.002);
    // No fix for the first 4 s after power-up (epochs 2 to 4): status V, rejected.
    EXPECT_EQ(handed[i].accepted, sim::to_seconds(handed[i].at) > 4.5 ? 1 : 0);
  }
  EXPECT_EQ(board.counter("gps.sentences_sent"), handed.size());
  EXPECT_EQ(board.uart1().overrun_bytes(), 0u);
}

}  // namespace
