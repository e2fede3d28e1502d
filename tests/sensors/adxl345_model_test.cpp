// The ADXL345 driver against the simulated device: data format, sampling at the output data
// rate, the free-fall interrupt on P0.15 and its latching, the SPI mode.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sensor_board.h"
#include "sensors/adxl345.h"
#include "sim/devices/adxl345.h"

namespace {

// The start-up of the logger: set-up, then the free-fall threshold (500 mg) and time (350 ms).
void start_accel() {
  sensors_test::bring_up_bus();
  initAccel();
  adxl345_write(kAdxlThreshFf, kFreeFallThreshold);
  adxl345_write(kAdxlTimeFf, kFreeFallTime);
}

struct RisingEdges {
  explicit RisingEdges(sim::Board &board) {
    board.pins().on_change(sim::P0(15), [this](bool level) { count += level ? 1 : 0; });
  }
  int count = 0;
};

TEST(Adxl345Model, DataFormatRangeResolutionAndJustification) {
  struct Case {
    const char *legend;
    uint8_t data_format;
    double g;
    int expected;
  } cases[] = {
      {"+-8 g 10-bit: 1/64 g a count", 0x02, 1.0, 64},
      {"+-8 g 10-bit: -1 count", 0x02, -1.0 / 64, 65535},
      {"+-8 g 10-bit: 300 counts", 0x02, 300.0 / 64, 300},
      {"+-8 g 10-bit: clipped at -512", 0x02, -10.0, 65024},
      {"+-8 g 10-bit: clipped at 511", 0x02, 10.0, 511},
      {"+-2 g 10-bit", 0x00, 1.0, 256},
      {"+-4 g 10-bit", 0x01, 1.0, 128},
      {"+-16 g 10-bit", 0x03, 1.0, 32},
      {"+-16 g full resolution: 256 a g", 0x0B, 10.0, 2560},
      {"+-8 g left-justified: MSB in bit 15", 0x06, 1.0, 64 << 6},
  };
  for (const auto &c : cases) {
    sim::Board board;
    sim::Adxl345 accel(board);
    accel.set_acceleration(c.g, 0.0, -c.g);
    int x = 0;
    board.call([&] {
      sensors_test::bring_up_bus();
      adxl345_write(0x31, c.data_format);
      adxl345_write(0x2D, 0x08);
      delay_ms(20);
      x = accelX();
    });
    EXPECT_EQ(x, c.expected) << c.legend;
  }
}

TEST(Adxl345Model, ReadingsChangeOnlyAtTheOutputDataRate) {
  sim::Board board;
  sim::Adxl345 accel(board);
  accel.set_acceleration(1.0, 0.0, 0.0);
  board.call([] {
    start_accel();
    delay_ms(30);
  });
  int before = 0, after = 0;
  // A sample falls every 10 ms at 100 Hz; the reads take 4 units, so the second read pair
  // sees the new value only once the next sample has been taken.
  accel.set_acceleration(2.0, 0.0, 0.0);
  board.call([&] {
    before = accelX();
    delay_ms(12);
    after = accelX();
  });
  EXPECT_EQ(after, 128);
  EXPECT_TRUE(before == 64 || before == 128);

  // In standby the device keeps its last sample.
  board.call([] { adxl345_write(0x2D, 0x00); });
  accel.set_acceleration(3.0, 0.0, 0.0);
  int standby = 0;
  board.call([&] {
    delay_ms(50);
    standby = accelX();
  });
  EXPECT_EQ(standby, 128);
}

// A sample already read shows a DATA_FORMAT or OFSx write at once (standby holds the sample,
// so both reads see the same one).
TEST(Adxl345Model, AFormatOrOffsetWriteShowsInASampleAlreadyRead) {
  struct Case {
    const char *legend;
    uint8_t address, value;
    int expected;
  } cases[] = {
      {"DATA_FORMAT +-2 g", 0x31, 0x00, 256},
      {"OFSX +0.25 g", 0x1E, 0x10, 64 + 16},
  };
  for (const auto &c : cases) {
    sim::Board board;
    sim::Adxl345 accel(board);
    accel.set_acceleration(1.0, 0.0, 0.0);
    int before = 0, after = 0;
    board.call([&] {
      start_accel();
      delay_ms(30);
      adxl345_write(0x2D, 0x00);
      before = accelX();
      adxl345_write(c.address, c.value);
      after = accelX();
    });
    EXPECT_EQ(before, 64) << c.legend;
    EXPECT_EQ(after, c.expected) << c.legend;
  }
}

TEST(Adxl345Model, FreeFallRaisesInt1OnceUntilIntSourceIsRead) {
  sim::Board board;
  sim::Adxl345 accel(board);
  RisingEdges edges(board);
  board.call(start_accel);
  EXPECT_FALSE(board.pins().level(sim::P0(15)));

  // Shorter than TIME_FF: nothing.
  accel.free_fall(sim::ms(200));
  board.run_for(sim::seconds(1));
  EXPECT_EQ(edges.count, 0);

  accel.free_fall(sim::ms(600));
  board.run_for(sim::ms(340));
  EXPECT_EQ(edges.count, 0) << "before TIME_FF has passed";
  board.run_for(sim::ms(30));
  EXPECT_EQ(edges.count, 1);
  board.run_for(sim::seconds(2));
  EXPECT_EQ(edges.count, 1) << "latched: one edge for the whole fall";
  EXPECT_TRUE(board.pins().level(sim::P0(15)));

  // A second fall while INT_SOURCE is unread gives no new edge.
  accel.free_fall(sim::ms(600));
  board.run_for(sim::seconds(2));
  EXPECT_EQ(edges.count, 1);

  char source = 0;
  board.call([&] { source = adxl345_read(0x30); });
  EXPECT_TRUE(source & 0x04) << "FREE_FALL";
  EXPECT_FALSE(board.pins().level(sim::P0(15)));

  accel.free_fall(sim::ms(600));
  board.run_for(sim::seconds(2));
  EXPECT_EQ(edges.count, 2);
  EXPECT_EQ(accel.free_falls(), 2u);
}

// At full resolution (3.9 mg a count) the spread of a resting part's axes is the data
// sheet's output noise at 100 Hz, 0.75 LSB rms (X, Y) and 1.1 (Z), widened a little by the
// rounding to whole counts; the mean is the acceleration plus the part's 0 g offset.
TEST(Adxl345Model, NoiseAndOffsetAreTheDataSheets) {
  sim::Board board;
  sim::Adxl345 accel(board);
  accel.set_noise(true, 7);
  accel.set_acceleration(0.0, 0.0, 1.0);
  constexpr int kReads = 3000;
  double sum[3] = {}, sq[3] = {};
  board.call([&] {
    sensors_test::bring_up_bus();
    adxl345_write(0x31, 0x08);  // full resolution, +-2 g
    adxl345_write(0x2D, 0x08);
    for (int n = 0; n < kReads; ++n) {
      delay_ms(10);  // about one sample apart
      const int v[3] = {accelX(), accelY(), accelZ()};
      for (int i = 0; i < 3; ++i) {
        const double c = static_cast<int16_t>(v[i]);
        sum[i] += c;
        sq[i] += c * c;
      }
    }
  });
  const double truth[3] = {0.0, 0.0, 256.0};
  for (int i = 0; i < 3; ++i) {
    const double mean = sum[i] / kReads, sd = std::sqrt(sq[i] / kReads - mean * mean);
    const double lsb = i == 2 ? 1.1 : 0.75;
    EXPECT_NEAR(sd, std::sqrt(lsb * lsb + 1.0 / 12), 0.12 * lsb) << "axis " << i;
    EXPECT_NEAR(mean, truth[i] + accel.zero_g_offset_g(i) * 256.0, 0.1) << "axis " << i;
    EXPECT_LE(std::fabs(accel.zero_g_offset_g(i)), i == 2 ? 0.25 : 0.15) << "the data sheet's limits";
  }
}

// The data sheet's multiple-byte read: every byte of the frame comes from one sample, even
// when new samples come in while it lasts. Separate single-byte reads see them.
TEST(Adxl345Model, AMultipleByteReadHoldsItsSample) {
  sim::Board board;
  sim::Adxl345 accel(board);
  accel.set_acceleration(0.0, 0.0, 1.0);
  board.call([] {
    start_accel();
    delay_ms(30);
  });
  // From 5 ms on, X is -1 count: 0xFFFF.
  board.after(sim::ms(5), [&accel] { accel.set_acceleration(-1.0 / 64, 0.0, 1.0); });
  uint8_t bytes[6] = {};
  uint8_t single_high = 0;
  board.call([&] {
    S0SPCR = 0x38;
    IOCLR0 = pins::kAccelCs;
    SPI0_send(static_cast<char>(0x80 | 0x40 | 0x32));  // read, multiple bytes, from DATAX0
    for (uint8_t &b : bytes) {
      b = static_cast<uint8_t>(SPI0_recv());
      delay_ms(12);  // a new sample after every byte
    }
    IOSET0 = pins::kAccelCs;
    S0SPCR = 0x20;
    single_high = static_cast<uint8_t>(adxl345_read(0x33));
  });
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[1], 0x00) << "DATAX1 of the sample DATAX0 came from";
  EXPECT_EQ(bytes[4], 64);
  EXPECT_EQ(single_high, 0xFF);
}

// Near the threshold, with vibration, a run of samples below it comes at random. The
// detector looks at few samples while nobody reads (and schedules the sample at which the
// fall latches); reading the data every 4 ms makes it judge them a few at a time. The fall
// must latch at the same sample either way: every sample is a function of its index alone.
TEST(Adxl345Model, AFallOnVibrationLatchesAtItsSampleHoweverOftenTheDataIsRead) {
  auto first_edge = [](uint64_t seed, bool read_often) {
    sim::Board board;
    sim::Adxl345 accel(board);
    accel.set_noise(true, seed);
    accel.set_acceleration(0.0, 0.0, 0.45);
    accel.set_vibration_g(0.04, 0.04, 0.04);
    sim::Cycles edge = 0;
    board.pins().on_change(sim::P0(15), [&](bool level) {
      if (level && !edge) edge = board.now();
    });
    board.call(start_accel);
    for (sim::Cycles t = board.now(); t < sim::seconds(60) && !edge; t += sim::ms(4)) {
      board.run_until(t);
      if (read_often) board.call([] { adxl345_read(0x32); });
    }
    return edge;
  };
  int falls = 0;
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    const sim::Cycles lazy = first_edge(seed, false);
    EXPECT_EQ(lazy, first_edge(seed, true)) << "seed " << seed;
    falls += lazy != 0;
  }
  EXPECT_GT(falls, 0) << "the case must see falls to compare";
}

// The device measures an axis only when a read first needs it. A sample taken before a
// setter or a register write must still read as it was taken: the same bytes as on a twin
// device that saw no change, both for single-byte reads in one sample and for a
// multiple-byte read that a new sample and the change fall into.
TEST(Adxl345Model, ASampleTakenBeforeAChangeReadsAsItWasTaken) {
  struct Case {
    const char *legend;
    void (*change)(sim::Adxl345 &);
    bool register_write;  // BW_RATE: a frame of its own, so single-byte reads only
  } cases[] = {
      {"acceleration", [](sim::Adxl345 &a) { a.set_acceleration(0.5, -0.6, 0.3); }, false},
      {"vibration", [](sim::Adxl345 &a) { a.set_vibration_g(0.4, 0.4, 0.4); }, false},
      {"noise seed and offsets", [](sim::Adxl345 &a) { a.set_noise(true, 99); }, false},
      {"free fall", [](sim::Adxl345 &a) { a.free_fall(sim::ms(500)); }, false},
      // 6.25 Hz in low power: a new sample grid (its own noise streams) and more noise, but
      // no new sample for 160 ms.
      {"data rate", nullptr, true},
  };
  // The bytes read from a device set up alike, with `change` applied between reads or not.
  auto bytes_read = [](const Case &c, bool changed, bool multi) {
    sim::Board board;
    sim::Adxl345 accel(board);
    accel.set_noise(true, 5);
    accel.set_acceleration(0.1, 0.2, 0.9);
    accel.set_vibration_g(0.02, 0.02, 0.02);
    sim::Cycles measuring_from = 0;
    board.call([&] {
      sensors_test::bring_up_bus();
      adxl345_write(0x31, 0x0B);  // full resolution: every LSB of the noise shows
      adxl345_write(0x2D, 0x08);
      measuring_from = board.now();
    });
    // Just after the second sample (the first one 1.1 ms + 10 ms after measuring starts).
    board.run_until(measuring_from + sim::us(1100) + sim::ms(20) + sim::us(100));
    std::vector<uint8_t> bytes;
    if (!multi) {
      board.call([&] {
        bytes.push_back(static_cast<uint8_t>(adxl345_read(0x32)));
        if (changed && c.register_write) adxl345_write(0x2C, 0x16);
        if (changed && c.change) c.change(accel);
        bytes.push_back(static_cast<uint8_t>(adxl345_read(0x34)));
        bytes.push_back(static_cast<uint8_t>(adxl345_read(0x36)));
      });
      return bytes;
    }
    // X during the second sample; the third comes (10 ms), then the change (11 ms); the
    // frame's Y and Z are the second sample's, a single read after it the third's.
    if (changed) board.after(sim::ms(11), [&] { c.change(accel); });
    board.call([&] {
      S0SPCR = 0x38;
      IOCLR0 = pins::kAccelCs;
      SPI0_send(static_cast<char>(0x80 | 0x40 | 0x32));
      for (int i = 0; i < 6; ++i) {
        bytes.push_back(static_cast<uint8_t>(SPI0_recv()));
        if (i == 1) delay_ms(12);
      }
      IOSET0 = pins::kAccelCs;
      S0SPCR = 0x20;
      bytes.push_back(static_cast<uint8_t>(adxl345_read(0x34)));
    });
    return bytes;
  };
  for (const auto &c : cases) {
    EXPECT_EQ(bytes_read(c, true, false), bytes_read(c, false, false)) << c.legend << ", single-byte reads";
    if (!c.register_write) {
      EXPECT_EQ(bytes_read(c, true, true), bytes_read(c, false, true)) << c.legend << ", multiple-byte read";
    }
  }
}

TEST(Adxl345Model, ReadingIntSourceDuringALongFallSetsItAgainAtTheNextSample) {
  sim::Board board;
  sim::Adxl345 accel(board);
  RisingEdges edges(board);
  board.call(start_accel);
  accel.free_fall(sim::seconds(3));
  board.run_for(sim::seconds(1));
  ASSERT_EQ(edges.count, 1);
  board.call([] { adxl345_read(0x30); });
  board.run_for(sim::ms(15));
  EXPECT_EQ(edges.count, 2);
}

TEST(Adxl345Model, InterruptPolarityAndMapping) {
  struct Case {
    const char *legend;
    uint8_t data_format, int_map;
    bool idle, active;
  } cases[] = {
      {"active high on INT1", 0x02, 0x00, false, true},
      {"INT_INVERT: active low", 0x22, 0x00, true, false},
      {"free fall mapped to INT2: P0.15 stays idle", 0x02, 0x04, false, false},
  };
  for (const auto &c : cases) {
    sim::Board board;
    sim::Adxl345 accel(board);
    board.call([&] {
      start_accel();
      adxl345_write(0x31, c.data_format);
      adxl345_write(0x2F, c.int_map);
    });
    EXPECT_EQ(board.pins().level(sim::P0(15)), c.idle) << c.legend;
    accel.free_fall(sim::ms(500));
    board.run_for(sim::ms(450));
    EXPECT_EQ(board.pins().level(sim::P0(15)), c.active) << c.legend;
  }
}

TEST(Adxl345Model, NoFreeFallInStandbyOrWithTheInterruptDisabled) {
  struct Case {
    const char *legend;
    uint8_t power_ctl, int_enable;
  } cases[] = {
      {"standby", 0x00, 0x04},
      {"free fall not enabled", 0x08, 0x00},
  };
  for (const auto &c : cases) {
    sim::Board board;
    sim::Adxl345 accel(board);
    RisingEdges edges(board);
    board.call([&] {
      start_accel();
      adxl345_write(0x2E, c.int_enable);
      adxl345_write(0x2D, c.power_ctl);
    });
    accel.free_fall(sim::seconds(1));
    board.run_for(sim::seconds(2));
    EXPECT_EQ(edges.count, 0) << c.legend;
  }
}

TEST(Adxl345Model, AnotherSpiModeIsReportedAndCorruptsTheExchange) {
  sim::Board board;
  sim::Adxl345 accel(board);
  uint8_t devid_mode3 = 0, devid_mode0 = 0;
  board.call([&] {
    sensors_test::bring_up_bus();
    devid_mode3 = static_cast<uint8_t>(adxl345_read(0x00));
    // The same frame without switching the bus to mode 3.
    IOCLR0 = pins::kAccelCs;
    SPI0_send(static_cast<char>(0x80));
    devid_mode0 = static_cast<uint8_t>(SPI0_recv());
    IOSET0 = pins::kAccelCs;
  });
  EXPECT_EQ(devid_mode3, 0xE5);
  EXPECT_NE(devid_mode0, 0xE5);
  EXPECT_TRUE(sensors_test::has_diagnostic(board, "ADXL345: SPI mode 0"));
}

}  // namespace
