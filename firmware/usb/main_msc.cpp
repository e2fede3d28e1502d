// USB mass-storage mode.
#include "usb/main_msc.h"

#include "board/lpc214x.h"
#include "console/rprintf.h"
#include "usb/blockdev_sd.h"
#include "usb/msc_bot.h"
#include "usb/usb_control.h"
#include "usb/usb_hw.h"

namespace {

constexpr uint8_t kBulkOnlyReset = 0xFF;
constexpr uint8_t kGetMaxLun = 0xFE;
constexpr uint32_t kVbus = 1u << 23;  // P0.23

constexpr uint8_t lo(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }
constexpr uint8_t hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }

// Bulk-Only Transport 3.1 and 3.2, for interface 0.
BOOL HandleClassRequest(TSetupPacket *pSetup, int *piLen, uint8_t **ppbData) {
  if (pSetup->wIndex != 0) return 0;
  if (pSetup->wValue != 0) return 0;
  if (pSetup->bRequest == kGetMaxLun) {
    (*ppbData)[0] = 0;  // one logical unit
    *piLen = 1;
    return 1;
  }
  if (pSetup->bRequest == kBulkOnlyReset) {
    if (pSetup->wLength != 0) return 0;
    MSCBotReset();
    return 1;
  }
  return 0;
}

}  // namespace

#define U16_CHAR(c) static_cast<uint8_t>(c), 0

constinit const uint8_t abDescriptors[kDescriptorListLength] = {
    // device
    18, 0x01, lo(0x0200), hi(0x0200), 0x00, 0x00, 0x00, 64,
    lo(kUsbVendorId), hi(kUsbVendorId), lo(kUsbProductId), hi(kUsbProductId),
    lo(0x0100), hi(0x0100), 1, 2, 3, 1,
    // configuration: 32 bytes with the interface and both endpoints, self-powered, 100 mA
    9, 0x02, 32, 0, 1, 1, 0, 0xC0, 0x32,
    // interface 0: mass storage, SCSI transparent command set, bulk-only transport
    9, 0x04, 0, 0, 2, 0x08, 0x06, 0x50, 0,
    // endpoint 5 IN, bulk, 64 bytes
    7, 0x05, 0x85, 0x02, 64, 0, 0,
    // endpoint 2 OUT, bulk, 64 bytes
    7, 0x05, 0x02, 0x02, 64, 0, 0,
    // string 0: English (United States)
    4, 0x03, lo(0x0409), hi(0x0409),
    // string 1: manufacturer
    20, 0x03, U16_CHAR('T'), U16_CHAR('r'), U16_CHAR('e'), U16_CHAR('l'), U16_CHAR('v'),
    U16_CHAR('a'), U16_CHAR('n'), U16_CHAR('i'), U16_CHAR('x'),
    // string 2: product
    16, 0x03, U16_CHAR('M'), U16_CHAR('e'), U16_CHAR('r'), U16_CHAR('v'), U16_CHAR('a'),
    U16_CHAR('s'), U16_CHAR('k'),
    // string 3: serial number
    26, 0x03, U16_CHAR('0'), U16_CHAR('0'), U16_CHAR('0'), U16_CHAR('0'), U16_CHAR('0'),
    U16_CHAR('0'), U16_CHAR('0'), U16_CHAR('0'), U16_CHAR('0'), U16_CHAR('0'), U16_CHAR('0'),
    U16_CHAR('0'),
    // end of list
    0};

constinit uint8_t abClassReqData[4] = {};

int main_msc() {
  BlockDevInit();
  rprintf("Initialising USB stack\n");
  USBInit();
  USBHwNakIntEnable(0x20);
  USBRegisterDescriptors(abDescriptors);
  USBRegisterRequestHandler(1, HandleClassRequest, abClassReqData);
  USBHwRegisterEPIntHandler(0x85, MSCBotBulkIn);
  USBHwRegisterEPIntHandler(0x02, MSCBotBulkOut);
  rprintf("Starting USB communication\n");
  USBHwConnect(1);
  while (IOPIN0 & kVbus) USBHwISR();
  return 0;
}
