// The controller's engine as the firmware sees it through USBDevIntSt: a command's flags come
// a fixed time after it, however the firmware waits for them and whatever else is pending.
#include <gtest/gtest.h>

#include <cstdint>

#include "board/board.h"
#include "board/lpc214x.h"
#include "sim/board.h"
#include "sim/chip/usb_device.h"
#include "usb/usb_hw.h"

namespace {

constexpr uint32_t kCcEmpty = 1u << 4;
constexpr uint32_t kCdFull = 1u << 5;
constexpr uint32_t kUsbLine = 1u << sim::UsbDevice::kVicSource;
constexpr uint32_t kReadFrameNumber = 0x00F50500u;  // command phase of Read Current Frame Number
constexpr sim::Cycles kCommandCycles = 16;

class Engine : public ::testing::Test {
 protected:
  sim::Board board;
  sim::UsbDevice usb{board};
  int far_events = 0;

  void SetUp() override { ASSERT_TRUE(board.call([] { usbhw_init(); })); }

  // Writes the command; returns when the write was made.
  sim::Cycles issue() {
    USBDevIntClr = kCcEmpty | kCdFull;
    const sim::Cycles at = board.now();
    USBCmdCode = kReadFrameNumber;
    return at;
  }

  // Polls `reg` for `bit` as the firmware does; returns when the read that saw it was made
  // (0 when a hundred reads did not).
  template <class Reg>
  sim::Cycles seen(Reg reg, uint32_t bit) {
    for (int i = 0; i < 100; i++) {
      const sim::Cycles at = board.now();
      if (reg() & bit) return at;
    }
    return 0;
  }
};

TEST_F(Engine, ACommandCompletesAFixedTimeAfterItsWriteWhateverIsPending) {
  // Nothing pending, or an event far ahead that a polled wait would jump to.
  for (bool far_event : {false, true}) {
    SCOPED_TRACE(far_event ? "an event a second ahead" : "nothing pending");
    if (far_event) board.after(sim::seconds(1), [this] { ++far_events; });
    sim::Cycles written = 0, done = 0;
    ASSERT_TRUE(board.call([&] {
      written = issue();
      done = seen([] { return static_cast<uint32_t>(USBDevIntSt); }, kCcEmpty);
    }));
    EXPECT_EQ(done, written + kCommandCycles);
    EXPECT_EQ(board.counter("usb.misuse"), 0u);
  }
}

TEST_F(Engine, AFlagClearedAfterTheCompletionStaysClear) {
  // The firmware looks away from the controller past the completion, then clears the flag.
  uint32_t after_clear = ~0u;
  ASSERT_TRUE(board.call([&] {
    issue();
    delay_ms(1);
    USBDevIntClr = kCcEmpty;
    after_clear = USBDevIntSt;
  }));
  EXPECT_EQ(after_clear & kCcEmpty, 0u);
}

TEST_F(Engine, AnInterruptEnabledDuringACommandRisesAtItsCompletion) {
  sim::Cycles written = 0, raised = 0;
  ASSERT_TRUE(board.call([&] {
    written = issue();
    USBDevIntEn = kCcEmpty;
    // The VIC's raw lines, not the controller's registers: the line must rise by itself.
    raised = seen([] { return static_cast<uint32_t>(VICRawIntr); }, kUsbLine);
    USBDevIntEn = 0;
  }));
  EXPECT_EQ(raised, written + kCommandCycles);
}

}  // namespace
