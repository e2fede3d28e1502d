// The board's wiring: a pin's level from GPIO (held apart from the devices' drives) and the
// devices driving it, and what its listeners see.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "firmware/board/lpc214x.h"
#include "sim/board.h"
#include "sim/devices/adxl345.h"
#include "sim/devices/gps_receiver.h"
#include "sim/devices/scp1000.h"
#include "sim/devices/sd_card.h"
#include "sim/devices/sht15.h"
#include "sim/pins.h"

namespace {

TEST(Pins, APinResolvesFromGpioAndTheDevicesAndItsListenersSeeEachChange) {
  sim::Board board;
  sim::Pins &pins = board.pins();
  const sim::Pin pin = sim::P0(12);  // nothing on the board drives or watches it
  constexpr unsigned kBit = 1u << 12;
  const int a = 0, b = 0;  // two devices on the pin
  auto gpio = [&](void (*fn)()) { ASSERT_TRUE(board.call(fn)); };

  // Both kinds of listener, in the order they were added.
  std::vector<std::string> seen;
  pins.on_change(pin, [&](bool level) { seen.push_back(std::string("first ") + (level ? "1" : "0")); });
  pins.on_change(
      pin,
      [](void *log, bool level) {
        static_cast<std::vector<std::string> *>(log)->push_back(std::string("second ") + (level ? "1" : "0"));
      },
      &seen);

  struct Step {
    const char *legend;
    std::function<void()> act;
    bool level;
    size_t conflicts;  // "driven high and low at once" so far
  };
  const Step steps[] = {
      {"pulled up, nobody driving", [&] { pins.set_default(pin, true); }, true, 0},
      {"GPIO drives it low", [&] { gpio([] { IOCLR0 = kBit; IODIR0 = kBit; }); }, false, 0},
      {"a device pulls low as well", [&] { pins.drive(pin, &a, sim::Drive::Low); }, false, 0},
      {"GPIO lets go: the device still holds it", [&] { gpio([] { IODIR0 = 0; }); }, false, 0},
      {"the device lets go", [&] { pins.drive(pin, &a, sim::Drive::Release); }, true, 0},
      {"a pull-down instead", [&] { pins.set_default(pin, false); }, false, 0},
      {"GPIO drives it high", [&] { gpio([] { IOSET0 = kBit; IODIR0 = kBit; }); }, true, 0},
      {"a device drives it low against GPIO", [&] { pins.drive(pin, &a, sim::Drive::Low); }, false, 1},
      {"a second device drives it high: still low, still a conflict",
       [&] { pins.drive(pin, &b, sim::Drive::High); }, false, 2},
      {"the low one lets go", [&] { pins.drive(pin, &a, sim::Drive::Release); }, true, 2},
      {"GPIO drives low against the second device", [&] { gpio([] { IOCLR0 = kBit; }); }, false, 3},
      {"the device and then GPIO let go: the pull-down", [&] {
         pins.drive(pin, &b, sim::Drive::Release);
         gpio([] { IODIR0 = 0; });
       }, false, 3},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.legend);
    s.act();
    EXPECT_EQ(pins.level(pin), s.level);
    EXPECT_EQ(((pins.port_levels(0) & kBit) != 0), s.level);
    size_t conflicts = 0;
    for (const auto &d : board.diagnostics())
      conflicts += d.text == "pin P0.12 driven high and low at once";
    EXPECT_EQ(conflicts, s.conflicts);
  }
  const std::vector<std::string> expected = {
      "first 1", "second 1",  // the pull-up
      "first 0", "second 0",  // GPIO low
      "first 1", "second 1",  // everyone let go
      "first 0", "second 0",  // the pull-down
      "first 1", "second 1",  // GPIO high
      "first 0", "second 0",  // the device against GPIO's high
      "first 1", "second 1",  // the low one let go
      "first 0", "second 0",  // GPIO low against the second device
  };
  EXPECT_EQ(seen, expected);
}

// The devices watch their pins with plain listeners that point at them: one that goes before
// the board must not be called again (in the sanitized build a call shows as a use after
// free), while the pins' other listeners still hear every change.
TEST(Pins, ADeviceGoneBeforeTheBoardHearsNoMoreOfItsPinsAndTheOtherListenersDo) {
  sim::Board board;
  sim::Pins &pins = board.pins();
  const std::string image = ::testing::TempDir() + "pins_test_card_" + std::to_string(::getpid()) + ".img";
  sim::SdCard::create_image(image, 4u << 20);
  {
    auto sht = std::make_unique<sim::Sht15>(board);
    auto adxl = std::make_unique<sim::Adxl345>(board);
    auto scp = std::make_unique<sim::Scp1000>(board);
    auto gps = std::make_unique<sim::GpsReceiver>(board);
    auto card = std::make_unique<sim::SdCard>(board, image);
  }
  ::unlink(image.c_str());
  const sim::Pin watched[] = {sim::Sht15::kSck,         sim::Sht15::kData,
                              sim::Adxl345::kChipSelect, sim::Scp1000::kChipSelect,
                              sim::Scp1000::kPowerDown,  sim::P0(21) /* GPS power */,
                              sim::P0(7) /* card CS */};
  int heard = 0, other = 0;
  auto count = [](void *n, bool) { ++*static_cast<int *>(n); };
  for (sim::Pin pin : watched) pins.on_change(pin, count, &heard);
  pins.on_change(watched[0], count, &other);
  const int someone = 0;
  auto toggle = [&](sim::Pin pin) {
    pins.drive(pin, &someone, pins.level(pin) ? sim::Drive::Low : sim::Drive::High);
    pins.drive(pin, &someone, sim::Drive::Release);
  };
  for (sim::Pin pin : watched) toggle(pin);
  EXPECT_EQ(heard, 2 * static_cast<int>(std::size(watched)));
  EXPECT_EQ(other, 2);

  // Silencing one context leaves the pin's other listeners as they were.
  pins.off_change(watched[0], &heard);
  toggle(watched[0]);
  EXPECT_EQ(heard, 2 * static_cast<int>(std::size(watched)));
  EXPECT_EQ(other, 4);

  // And a pin's only listener silenced: nobody hears the pin.
  const sim::Pin lone = sim::P0(12);
  pins.on_change(lone, count, &other);
  toggle(lone);
  pins.off_change(lone, &other);
  toggle(lone);
  EXPECT_EQ(other, 6);
}

}  // namespace
