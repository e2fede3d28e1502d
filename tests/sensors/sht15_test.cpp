// The SHT15 driver against the simulated sensor: conversions, the bits on the wire, the
// bounded waits and the recovery after a failure. The measurement time passes in simulated
// time only.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "sensor_board.h"
#include "sensors/sht15.h"
#include "sim/chip/gpio.h"
#include "sim/devices/sht15.h"

namespace {

struct Reading {
  char ok = 0;
  int temperature = 12345;
  int humidity = 12345;
};

Reading read_sht(sim::Board &board) {
  Reading r;
  EXPECT_TRUE(board.call([&] { r.ok = sht15_read(&r.temperature, &r.humidity); }))
      << board.halt_reason();
  return r;
}

void bring_up(sim::Board &board) {
  board.call([] {
    sensors_test::bring_up_bus();
    delay_ms(20);  // the sensor's 11 ms power-up
  });
}

TEST(Sht15, ConversionOfRawReadings) {
  struct Case {
    const char *legend;
    uint16_t raw_t, raw_rh;
    int temperature, humidity;
  } cases[] = {
      {"68.70 F, 50.45 %RH", 6000, 1500, 6870, 5045},
      {"just above 0 F", 2184, 1500, 1, 5045},
      {"0 F, truncated", 2183, 1500, 0, 5045},
      {"below 0 F, truncated toward zero", 2182, 1500, -2, 5045},
      {"lowest temperature; humidity 0 gives -400", 0, 0, -3930, -400},
      {"largest 14-bit and 12-bit readings", 16383, 4095, 25559, 11489},
  };
  for (const auto &c : cases) {
    sim::Board board;
    sim::Sht15 sht(board);
    sht.set_raw_temperature(c.raw_t);
    sht.set_raw_humidity(c.raw_rh);
    bring_up(board);
    const Reading r = read_sht(board);
    EXPECT_EQ(r.ok, 1) << c.legend;
    EXPECT_EQ(r.temperature, c.temperature) << c.legend;
    EXPECT_EQ(r.humidity, c.humidity) << c.legend;
    EXPECT_TRUE(board.diagnostics().empty()) << c.legend << ": " << board.diagnostics()[0].text;
  }
}

TEST(Sht15, PhysicalValuesRoundTrip) {
  sim::Board board;
  sim::Sht15 sht(board);
  sht.set_temperature_c(25.0);
  sht.set_humidity_pct(50.0);
  bring_up(board);
  const Reading r = read_sht(board);
  ASSERT_EQ(r.ok, 1);
  EXPECT_NEAR(r.temperature, 7700, 5);  // 77.00 F
  EXPECT_NEAR(r.humidity, 5000, 5);
  EXPECT_EQ(sht.measurements(), 2u);
}

TEST(Sht15, ReadTakesTheProtocolAndTheMeasurementTimes) {
  sim::Board board;
  sim::Sht15 sht(board);
  bring_up(board);
  const sim::Cycles start = board.now();
  read_sht(board);
  const double elapsed = sim::to_ms(board.now() - start);
  // 156 units of protocol, 320 + 80 ms of measurement, up to a unit late at each wait.
  EXPECT_GE(elapsed, 156 + 400);
  EXPECT_LE(elapsed, 156 + 400 + 6);
}

// Every change of SCK and DATA, in order.
struct PinTrace {
  explicit PinTrace(sim::Board &board) : board_(board) {
    board.pins().on_change(sim::P0(2), [this](bool level) { events.push_back({true, level, level}); });
    board.pins().on_change(sim::P0(3), [this](bool level) {
      events.push_back({false, level, board_.pins().level(sim::P0(2))});
    });
  }
  struct Event {
    bool sck;  // which line changed
    bool level;
    bool sck_level;  // SCK at that moment
  };
  std::vector<Event> events;
  sim::Board &board_;
};

TEST(Sht15, CommandBitsAreSetWhileSckIsLow) {
  sim::Board board;
  sim::Sht15 sht(board);
  bring_up(board);
  PinTrace trace(board);
  board.call([] {
    sht15_start();
    sht15_send_byte(0x03);
  });
  EXPECT_EQ(sht.last_command(), 0x03);

  // Replay the trace: DATA while SCK rises, and any DATA change while SCK is high.
  bool data = board.pins().level(sim::P0(3));
  std::vector<int> sampled;
  int data_changes_while_high = 0;
  for (const auto &e : trace.events) {
    if (e.sck) {
      if (e.level) sampled.push_back(data ? 1 : 0);
    } else {
      if (e.sck_level) ++data_changes_while_high;
      data = e.level;
    }
  }
  // Clocks: two of the start sequence, eight command bits, the acknowledge clock.
  ASSERT_EQ(sampled.size(), 11u);
  EXPECT_EQ(std::vector<int>(sampled.begin() + 2, sampled.begin() + 10),
            (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(sampled[10], 0) << "the sensor's acknowledge";
  EXPECT_EQ(data_changes_while_high, 2) << "only the start sequence's fall and rise";
}

// DATA is open drain: the sensor pulls it low at its own times (its acknowledge 250 ns after
// the eighth falling clock edge, whether or not the port has let go yet). A port that drives
// the line high at any moment fights it. Looked at on every edge of either line, the port's
// pin is never an output with its latch at 1, and the board sees no contention, whatever the
// sensor does with the line.
TEST(Sht15, ThePortNeverDrivesDataHigh) {
  struct Case {
    const char *legend;
    sim::Sht15::Fault fault;
    char ok;
  } cases[] = {
      {"a good read", sim::Sht15::Fault::None, 1},
      {"a sensor holding DATA low all the time", sim::Sht15::Fault::DataStuckLow, 0},
      {"no sensor: the pull-up alone", sim::Sht15::Fault::NoAck, 0},
  };
  constexpr uint32_t kData = 1u << 3;
  for (const auto &c : cases) {
    sim::Board board;
    sim::Sht15 sht(board);
    bring_up(board);
    sht.set_fault(c.fault);
    int edges = 0, driven_high = 0;
    auto look = [&](bool) {
      ++edges;
      if (board.gpio().dir(0) & board.gpio().latch(0) & kData) ++driven_high;
    };
    board.pins().on_change(sim::P0(2), look);
    board.pins().on_change(sim::P0(3), look);
    EXPECT_EQ(read_sht(board).ok, c.ok) << c.legend;
    EXPECT_EQ(read_sht(board).ok, c.ok) << c.legend << ": the second read begins with a reset";
    EXPECT_GT(edges, 40) << c.legend;
    EXPECT_EQ(driven_high, 0) << c.legend;
    EXPECT_TRUE(board.diagnostics().empty()) << c.legend << ": " << board.diagnostics()[0].text;
  }
}

TEST(Sht15, FailuresGiveNoReadingWithinTheirBound) {
  struct Case {
    const char *legend;
    sim::Sht15::Fault fault;
    double max_ms;
  } cases[] = {
      {"no acknowledge: sensor absent", sim::Sht15::Fault::NoAck, 30},
      {"measurement never ends", sim::Sht15::Fault::NoResult, 6 + 40 + 640 + 5},
      {"data line stuck low: checksum fails", sim::Sht15::Fault::DataStuckLow, 150},
      {"checksum corrupted", sim::Sht15::Fault::BadChecksum, 156 + 400},
  };
  for (const auto &c : cases) {
    sim::Board board;
    sim::Sht15 sht(board);
    bring_up(board);
    sht.set_fault(c.fault);
    const sim::Cycles start = board.now();
    const Reading r = read_sht(board);
    EXPECT_EQ(r.ok, 0) << c.legend;
    EXPECT_EQ(r.temperature, 12345) << c.legend << ": outputs untouched";
    EXPECT_EQ(r.humidity, 12345) << c.legend;
    EXPECT_LE(sim::to_ms(board.now() - start), c.max_ms) << c.legend;
  }
}

TEST(Sht15, NextReadAfterAFailureResetsTheConnectionAndReadsAgain) {
  struct Case {
    const char *legend;
    sim::Sht15::Fault fault;
  } cases[] = {
      {"sensor came back", sim::Sht15::Fault::NoAck},
      {"measurement hung mid-way", sim::Sht15::Fault::NoResult},
      {"line freed", sim::Sht15::Fault::DataStuckLow},
  };
  for (const auto &c : cases) {
    sim::Board board;
    sim::Sht15 sht(board);
    sht.set_raw_temperature(6000);
    sht.set_raw_humidity(1500);
    bring_up(board);
    ASSERT_EQ(read_sht(board).ok, 1) << c.legend;
    EXPECT_EQ(sht.connection_resets(), 0u) << c.legend << ": not while all is well";

    sht.set_fault(c.fault);
    EXPECT_EQ(read_sht(board).ok, 0) << c.legend;
    EXPECT_EQ(read_sht(board).ok, 0) << c.legend << ": still failing";
    sht.set_fault(sim::Sht15::Fault::None);
    const uint64_t resets = sht.connection_resets();
    const Reading r = read_sht(board);
    EXPECT_EQ(sht.connection_resets(), resets + 1) << c.legend;
    EXPECT_EQ(r.ok, 1) << c.legend;
    EXPECT_EQ(r.temperature, 6870) << c.legend;
    EXPECT_EQ(r.humidity, 5045) << c.legend;
    // Recovered: the next read goes straight to the start sequence.
    EXPECT_EQ(read_sht(board).ok, 1) << c.legend;
    EXPECT_EQ(sht.connection_resets(), resets + 1) << c.legend;
  }
}

TEST(Sht15, ChecksumMatchesTheSensirionExamples) {
  // CRC note: command 0x05 alone gives 0xF5; command 0x07 gives 0x97, then status 0x40 0x93.
  const uint8_t rh_command[] = {0x05};
  const uint8_t status_read[] = {0x07, 0x40};
  EXPECT_EQ(sim::Sht15::crc8(0, rh_command, 1), 0xF5);
  EXPECT_EQ(sim::Sht15::crc8(0, status_read, 1), 0x97);
  EXPECT_EQ(sim::Sht15::crc8(0, status_read, 2), 0x93);
}

// DATA's level at a time.
struct Look {
  sim::Cycles at;
  bool data;
  bool operator==(const Look &) const = default;
  friend std::ostream &operator<<(std::ostream &os, const Look &l) { return os << l.at << ":" << l.data; }
};

// The sensor's data bits go on DATA a data-valid time after each falling clock edge. The
// board holds such a drive at the pins until someone looks instead of scheduling an event
// (Pins::defer), and must fall back to the event wherever the difference could show. Read
// back as the firmware would, but with DATA read in a tight loop after every falling edge,
// right through the data-valid time (or after a delay), each case gives the same levels at
// the same times, the same pin changes and diagnostics, as a board where a second listener
// on DATA keeps every drive an event.
TEST(Sht15, DataBitsHeldAtThePinsReadAsTheirEventsWould) {
  struct Run {
    std::vector<Look> looks;
    std::vector<Look> data_changes;  // what a listener that joins DATA hears
    std::vector<std::string> diagnostics;
    sim::Cycles end = 0;
  };
  constexpr uint32_t kSck = 1u << 2, kData = 1u << 3;
  enum class Meddle { None, ListenerJoins, DriverPullsHigh, HarnessLooks };
  auto run = [&](Meddle meddle, bool event_per_bit) {
    sim::Board board;
    sim::Sht15 sht(board);
    sht.set_raw_temperature(0x2A5C);  // DATA first changes at the second edge
    bring_up(board);
    Run r;
    sim::Pins &pins = board.pins();
    if (event_per_bit) pins.on_change(sim::Sht15::kData, [](void *, bool) {}, nullptr);
    // Something far ahead for a polled wait to be fast-forwarded to.
    int far_events = 0;
    board.after(sim::seconds(5), [&far_events] { ++far_events; });
    // Four cycles after a falling edge of the reading, within the sensor's data-valid time,
    // something else happens at the pins: at every edge, or (a listener joining) at the
    // second, where DATA first changes.
    const int other = 0;
    bool reading = false;
    int falls = 0;
    pins.on_change(sim::Sht15::kSck, [&](bool level) {
      if (level || !reading || meddle == Meddle::None) return;
      board.after(4, [&] {
        if (meddle == Meddle::ListenerJoins) {
          if (++falls != 2) return;
          pins.on_change(sim::Sht15::kData, [&](bool l) { r.data_changes.push_back({board.now(), l}); });
        } else if (meddle == Meddle::DriverPullsHigh) {
          pins.drive(sim::Sht15::kData, &other, sim::Drive::High);
          board.after(40, [&] { pins.drive(sim::Sht15::kData, &other, sim::Drive::Release); });
        } else if (meddle == Meddle::HarnessLooks) {
          r.data_changes.push_back({board.now(), pins.level(sim::Sht15::kData)});
        }
      });
    });
    EXPECT_TRUE(board.call([&] {
      // A tight loop on IOPIN0, or on IOPIN1 (only the times tell there).
      auto looks = [&](bool port1 = false) {
        for (int i = 0; i < 8; ++i)
          r.looks.push_back({board.now(), ((port1 ? IOPIN1 : IOPIN0) & kData) != 0});
      };
      sht15_start();
      sht15_send_byte(0x03);
      while (IOPIN0 & kData) delay_ms(1);
      reading = true;
      for (int byte = 0; byte < 3; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
          IOSET0 = kSck;
          delay_ms(1);
          IOCLR0 = kSck;
          // Read at once, or (every other bit) after a delay, as the driver does.
          if (bit % 2) delay_ms(1);
          looks(bit == 2);
          delay_ms(1);
        }
        IOCLR0 = kData;  // acknowledge
        IODIR0 |= kData;
        IOSET0 = kSck;
        delay_ms(1);
        IOCLR0 = kSck;
        looks();
        IODIR0 &= ~kData;
        looks();
        delay_ms(1);
      }
    }));
    for (const auto &d : board.diagnostics()) r.diagnostics.push_back(std::to_string(d.at) + " " + d.text);
    r.end = board.now();
    return r;
  };
  const struct {
    const char *legend;
    Meddle meddle;
  } cases[] = {
      {"nothing else", Meddle::None},
      {"a listener joins DATA", Meddle::ListenerJoins},
      {"another driver pulls DATA high against the sensor", Meddle::DriverPullsHigh},
      {"the harness looks at DATA", Meddle::HarnessLooks},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.legend);
    const Run held = run(c.meddle, false);
    const Run events = run(c.meddle, true);
    EXPECT_EQ(held.looks, events.looks);
    EXPECT_EQ(held.data_changes, events.data_changes);
    EXPECT_EQ(held.diagnostics, events.diagnostics);
    EXPECT_EQ(held.end, events.end);
    // The loops span the data-valid time: in some, DATA changes between the first and the
    // last read.
    ASSERT_EQ(held.looks.size(), 3u * 10 * 8);
    int changed_within = 0;
    for (size_t i = 0; i < held.looks.size(); i += 8) changed_within += held.looks[i].data != held.looks[i + 7].data;
    EXPECT_GT(changed_within, 1);
    if (c.meddle == Meddle::DriverPullsHigh) {
      EXPECT_FALSE(held.diagnostics.empty());
    }
    if (c.meddle == Meddle::ListenerJoins || c.meddle == Meddle::HarnessLooks) {
      EXPECT_FALSE(held.data_changes.empty());
    }
  }
}

}  // namespace
