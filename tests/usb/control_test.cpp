// Enumeration, the standard requests, the two mass-storage class requests and the end of
// the mode when bus power goes.
#include <cstring>

#include "fixture.h"
#include "sim/chip/gpio.h"
#include "sim/pins.h"

namespace usb_test {
namespace {

using sim::UsbHandshake;

// The host's record of the enumeration is held against abDescriptors, the table the firmware
// serves, so a reply that is cut, shifted or taken from the wrong offset fails here. Whether the
// table itself is right is the business of the DescriptorList tests below.
TEST_F(UsbFixture, EnumeratesAsAnOperatingSystemDoes) {
  start_and_enumerate();
  const auto &info = host.info();
  EXPECT_EQ(info.max_packet0, 64);
  ASSERT_EQ(info.device_descriptor.size(), 18u);
  EXPECT_EQ(0, std::memcmp(info.device_descriptor.data(), abDescriptors, 18));
  // The vendor ID travels low byte first: bytes 0x09 and 0x12 give 0x09 | 0x1200 = 0x1209. The
  // shift binds tighter than the OR, so no parentheses are needed.
  EXPECT_EQ(info.device_descriptor[8] | info.device_descriptor[9] << 8, kUsbVendorId);
  ASSERT_EQ(info.configuration.size(), 32u);
  // The configuration follows the 18-byte device descriptor directly. Its 32 bytes are the whole
  // set fetched in one request: configuration 9, interface 9 and two endpoints of 7 each.
  EXPECT_EQ(0, std::memcmp(info.configuration.data(), abDescriptors + 18, 32));
  EXPECT_EQ(info.manufacturer, "Trelvanix");
  EXPECT_EQ(info.product, "Mervask");
  EXPECT_EQ(info.serial, "000000000000");
  EXPECT_EQ(info.bulk_in, 0x85);
  EXPECT_EQ(info.bulk_out, 0x02);
  EXPECT_EQ(info.max_lun, 0);
  EXPECT_EQ(usb.address(), 1);
  EXPECT_TRUE(usb.configured());
  EXPECT_EQ(usb.mode(), 0x20) << "NAK events on bulk IN only";
  EXPECT_EQ(faults(), "");
  // The mode's two messages, in order, before the device connected.
  EXPECT_NE(board.uart1().transcript().find("Initialising USB stack\r\nStarting USB communication\r\n"),
            std::string::npos);
}

// The expected bytes are written out by hand instead of being taken from the firmware's constants,
// so a changed field shows up even though the other tests compare replies with the table itself.
// It also pins the offsets 0, 18 and 50 that those tests slice at.
TEST(DescriptorList, HoldsTheDeviceAndItsMassStorageInterface) {
  const uint8_t device[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x09, 0x12, 0x01, 0x00, 0x00, 0x01, 1, 2, 3, 1};
  // Multi-byte fields are low byte first, so 32, 0 is the total length and must grow with any
  // descriptor added to the set. The current is in units of 2 mA: 0x32 is 50 units.
  const uint8_t configuration[32] = {9, 2, 32, 0, 1, 1, 0, 0xC0, 0x32,           // self-powered, 100 mA
                                     9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0,         // BOT, SCSI transparent
                                     7, 5, 0x85, 0x02, 64, 0, 0,                 // EP5 IN bulk 64
                                     7, 5, 0x02, 0x02, 64, 0, 0};                // EP2 OUT bulk 64
  EXPECT_EQ(0, std::memcmp(abDescriptors, device, 18));
  EXPECT_EQ(0, std::memcmp(abDescriptors + 18, configuration, 32));
  EXPECT_EQ(kUsbVendorId, 0x1209);
  const uint8_t languages[4] = {4, 3, 0x09, 0x04};
  EXPECT_EQ(0, std::memcmp(abDescriptors + 50, languages, 4));
}

// Each descriptor starts with its own length, so the list can be walked without an index, and a
// zero where a length is due ends it. One wrong length puts every later step off and the totals no
// longer match.
TEST(DescriptorList, Is117BytesEndingInZero) {
  EXPECT_EQ(sizeof abDescriptors, 117u);
  size_t off = 0;
  int count = 0;
  while (abDescriptors[off] != 0) {
    off += abDescriptors[off];
    count++;
  }
  // 18 device + 32 configuration set + 4 languages + 20, 16 and 26 for strings of 9, 7 and 12
  // characters (2 bytes of header, 2 per character) = 116, where the closing zero stands.
  EXPECT_EQ(off, 116u);
  // Device, configuration, interface, two endpoints, the language list and three strings.
  EXPECT_EQ(count, 9);
}

struct ControlCase {
  const char *legend;
  // In the type, bit 7 set means data towards the host, and the low bits name the recipient: 0
  // device, 1 interface, 2 endpoint. 0x21 and 0xA1 are the class requests to an interface.
  uint8_t type, request;
  uint16_t value, index, length;
  UsbHandshake status;
  std::vector<uint8_t> reply;  // checked when the status is ACK
};

// USB 2.0 9.4 and BOT 3.1/3.2, each on a freshly configured device.
const ControlCase kControlCases[] = {
    {"Get Max LUN: one unit", 0xA1, 0xFE, 0, 0, 1, UsbHandshake::Ack, {0}},
    {"Get Max LUN, wIndex 1: not our interface", 0xA1, 0xFE, 0, 1, 1, UsbHandshake::Stall, {}},
    {"Get Max LUN, wValue 1", 0xA1, 0xFE, 1, 0, 1, UsbHandshake::Stall, {}},
    {"Get Max LUN, huge wLength: one byte", 0xA1, 0xFE, 0, 0, 0xFFFF, UsbHandshake::Ack, {0}},
    {"Bulk-Only Reset, wLength 0: zero-length status", 0x21, 0xFF, 0, 0, 0, UsbHandshake::Ack, {}},
    {"Bulk-Only Reset, wLength 1", 0x21, 0xFF, 0, 0, 1, UsbHandshake::Stall, {}},
    {"class request 0x01", 0xA1, 0x01, 0, 0, 1, UsbHandshake::Stall, {}},
    {"class OUT with a huge data stage", 0x21, 0x01, 0, 0, 0xFFFF, UsbHandshake::Stall, {}},
    {"vendor request", 0xC0, 0x01, 0, 0, 4, UsbHandshake::Stall, {}},
    {"configuration, wLength 255: 32 bytes", 0x80, 0x06, 0x0200, 0, 255, UsbHandshake::Ack,
     std::vector<uint8_t>(abDescriptors + 18, abDescriptors + 50)},
    {"string 3, wLength 255: 26 bytes", 0x80, 0x06, 0x0303, 0x0409, 255, UsbHandshake::Ack,
     std::vector<uint8_t>(abDescriptors + 90, abDescriptors + 116)},
    {"device, huge wLength: 18 bytes", 0x80, 0x06, 0x0100, 0, 0xFFFF, UsbHandshake::Ack,
     std::vector<uint8_t>(abDescriptors, abDescriptors + 18)},
    {"configuration cut to wLength 9", 0x80, 0x06, 0x0200, 0, 9, UsbHandshake::Ack,
     std::vector<uint8_t>(abDescriptors + 18, abDescriptors + 27)},
    {"string 0: the language list", 0x80, 0x06, 0x0300, 0, 255, UsbHandshake::Ack, {4, 3, 0x09, 0x04}},
    {"string 4: none", 0x80, 0x06, 0x0304, 0x0409, 255, UsbHandshake::Stall, {}},
    {"device qualifier: full speed only", 0x80, 0x06, 0x0600, 0, 10, UsbHandshake::Stall, {}},
    {"interface descriptor: not fetched alone", 0x80, 0x06, 0x0400, 0, 9, UsbHandshake::Stall, {}},
    {"GET_STATUS device: self-powered", 0x80, 0x00, 0, 0, 2, UsbHandshake::Ack, {1, 0}},
    {"GET_STATUS interface 0", 0x81, 0x00, 0, 0, 2, UsbHandshake::Ack, {0, 0}},
    {"GET_STATUS interface 1: none", 0x81, 0x00, 0, 1, 2, UsbHandshake::Stall, {}},
    {"GET_STATUS bulk IN", 0x82, 0x00, 0, 0x85, 2, UsbHandshake::Ack, {0, 0}},
    {"GET_STATUS endpoint 3: not configured", 0x82, 0x00, 0, 0x83, 2, UsbHandshake::Stall, {}},
    {"GET_CONFIGURATION", 0x80, 0x08, 0, 0, 1, UsbHandshake::Ack, {1}},
    {"GET_INTERFACE", 0x81, 0x0A, 0, 0, 1, UsbHandshake::Ack, {0}},
    {"SET_INTERFACE alternate 1: none", 0x01, 0x0B, 1, 0, 0, UsbHandshake::Stall, {}},
    {"SET_CONFIGURATION 2: none", 0x00, 0x09, 2, 0, 0, UsbHandshake::Stall, {}},
    {"SET_FEATURE remote wakeup: not offered", 0x00, 0x03, 1, 0, 0, UsbHandshake::Stall, {}},
    {"SET_DESCRIPTOR", 0x00, 0x07, 0x0100, 0, 18, UsbHandshake::Stall, {}},
    {"SET_ADDRESS 128", 0x00, 0x05, 128, 0, 0, UsbHandshake::Stall, {}},
};

// All rows run in table order on one device enumerated once, so a new row must leave it addressed
// and configured for those after it. Rows with an OUT data stage pass no payload, as control()
// defaults to an empty one.
TEST_F(UsbFixture, AnswersControlRequests) {
  start_and_enumerate();
  for (const auto &c : kControlCases) {
    SCOPED_TRACE(c.legend);
    auto r = control(c.type, c.request, c.value, c.index, c.length);
    EXPECT_EQ(r.status, c.status) << sim::to_string(r.status);
    if (c.status == UsbHandshake::Ack) {
      // Whole vectors are compared, so the length of the reply counts too: a wLength of 255 must
      // still bring just the 32 bytes of the configuration.
      EXPECT_EQ(r.data, c.reply);
    }
    // The device still answers the next good request.
    auto next = control(0x80, 0x08, 0, 0, 1);
    // A stall on the control endpoint lasts only until the next SETUP, so this must succeed even
    // right after a refused row.
    EXPECT_EQ(next.status, UsbHandshake::Ack);
  }
  EXPECT_EQ(faults(), "");
}

// The halt is checked from both sides: the controller's stall state and what GET_STATUS tells the
// host. Unlike the stalls after an invalid CBW, this one is lifted by CLEAR_FEATURE alone.
TEST_F(UsbFixture, EndpointHaltFollowsSetAndClearFeature) {
  start_and_enumerate();
  ASSERT_EQ(control(0x02, 0x03, 0, 0x85, 0).status, UsbHandshake::Ack);
  EXPECT_TRUE(usb.stalled(0x85));
  // The status is two bytes, low byte first, with the halt in bit 0.
  EXPECT_EQ(control(0x82, 0x00, 0, 0x85, 2).data, (std::vector<uint8_t>{1, 0}));
  ASSERT_EQ(control(0x02, 0x01, 0, 0x85, 0).status, UsbHandshake::Ack);
  EXPECT_FALSE(usb.stalled(0x85));
  EXPECT_EQ(control(0x82, 0x00, 0, 0x85, 2).data, (std::vector<uint8_t>{0, 0}));
}

// Configuration 0 leaves the device addressed: endpoint 0 goes on answering, and configuration 1
// can be selected again without a new enumeration.
TEST_F(UsbFixture, SetConfigurationZeroUnconfigures) {
  start_and_enumerate();
  ASSERT_EQ(control(0x00, 0x09, 0, 0, 0).status, UsbHandshake::Ack);
  EXPECT_EQ(control(0x80, 0x08, 0, 0, 1).data, (std::vector<uint8_t>{0}));
  EXPECT_FALSE(usb.configured());
  // 13 bytes is the length of a CSW. An endpoint that is not enabled sends no handshake at all,
  // hence a timeout and not a NAK.
  auto r = host.wait(host.bulk_in(13));
  EXPECT_EQ(r.status, UsbHandshake::Timeout) << "bulk endpoints answer only when configured";
  ASSERT_EQ(control(0x00, 0x09, 1, 0, 0).status, UsbHandshake::Ack);
  EXPECT_TRUE(usb.configured());
}

TEST_F(UsbFixture, BusPowerLossEndsTheModeAfterAtMostOneMoreServiceCall) {
  start_and_enumerate();
  uint64_t reads_at_loss = 0;
  // The count is taken at the falling edge itself, before the firmware can read the port again, so
  // the difference checked at the end holds only reads made after the loss.
  board.pins().on_change(sim::P0(23), [&](bool level) {
    if (!level) reads_at_loss = board.gpio().pin_reads(0);
  });
  host.unplug();
  board.run_for(sim::ms(5));
  // msc_entry is the reset entry, so the firmware halts once main_msc has returned and msc_entry
  // with it.
  ASSERT_TRUE(board.firmware_halted());
  EXPECT_EQ(board.halt_reason(), "main returned");
  EXPECT_TRUE(g_main_msc_returned);
  // msc_entry presets the result to -1, so 0 can only have come from main_msc.
  EXPECT_EQ(g_main_msc_result, 0);
  // One test of P0.23 after the loss, so at most the USBHwISR call under way, or one started
  // right before it, ran with the power gone.
  EXPECT_EQ(board.gpio().pin_reads(0) - reads_at_loss, 1u);
  EXPECT_TRUE(usb.soft_connect()) << "main_msc does not disconnect";
}

}  // namespace
}  // namespace usb_test
