// LPC214x USB device controller, slave mode (UM10139 ch. 14).
#include "usb/usb_hw.h"

#include "board/lpc214x.h"

namespace {

// USBDevIntSt / En / Clr / Set bits.
constexpr uint32_t kDevEpSlow = 1u << 2;
constexpr uint32_t kDevEpFast = 1u << 1;
constexpr uint32_t kDevStat = 1u << 3;
constexpr uint32_t kDevCcEmpty = 1u << 4;
constexpr uint32_t kDevCdFull = 1u << 5;
constexpr uint32_t kDevEpRealised = 1u << 8;

// USBCtrl and USBRxPLen.
constexpr uint32_t kCtrlRdEn = 1u << 0;
constexpr uint32_t kCtrlWrEn = 1u << 1;
constexpr uint32_t kRxPktLenMask = 0x3FFu;
constexpr uint32_t kRxPktReady = 1u << 11;

// USBCmdCode phases.
constexpr uint32_t kPhaseWrite = 0x01u << 8;
constexpr uint32_t kPhaseRead = 0x02u << 8;
constexpr uint32_t kPhaseCommand = 0x05u << 8;

// SIE command codes.
constexpr uint8_t kCmdSetAddress = 0xD0;
constexpr uint8_t kCmdConfigure = 0xD8;
constexpr uint8_t kCmdSetMode = 0xF3;
constexpr uint8_t kCmdDeviceStatus = 0xFE;  // write: Set, read: Get
constexpr uint8_t kCmdSelectEp = 0x00;      // + physical endpoint
// The same code has two uses: usbhw_ep_stall writes a data byte after it, while usbhw_ep_read
// follows it with a read phase, which clears the endpoint's event. For physical endpoint 5 the
// code is 0x45.
constexpr uint8_t kCmdSetEpStatus = 0x40;   // + physical endpoint, write
constexpr uint8_t kCmdClearBuffer = 0xF2;
constexpr uint8_t kCmdValidateBuffer = 0xFA;

constexpr uint8_t kDevEnable = 0x80;  // Set Address: DEV_EN
constexpr uint8_t kEpStatusStall = 0x01;

constexpr uint32_t kPconpUsb = 1u << 31;
constexpr uint32_t kPll1Lock = 1u << 10;

// The engine runs on the 48 MHz clock: a command takes a few of its cycles. These bounds only
// keep a dead clock from hanging the firmware.
constexpr int kSieWaitPolls = 2000;
constexpr int kPllWaitPolls = 100000;
constexpr int kRxReadyPolls = 64;

constinit usb_ep_handler_t *ep_handlers[16] = {};
constinit usb_dev_handler_t *dev_handler = nullptr;
// Moves on every stall and unstall and wraps from 255 to 0, so compare two readings for being
// different, not for which is larger.
constinit uint8_t reinits[32] = {};  // per physical endpoint

// Endpoint 0x82 gives (2 << 1) | 1 = 5, and 0x02 gives 4.
constexpr uint8_t phys(uint8_t ep) { return static_cast<uint8_t>(((ep & 0x0F) << 1) | (ep >> 7)); }

// True as soon as one of `bits` is set. The bits are left set, so callers clear them before
// starting the operation they wait for.
bool wait_dev_int(uint32_t bits, int polls) {
  for (int i = 0; i < polls; i++) {
    if (USBDevIntSt & bits) return true;
  }
  return false;
}

// Clearing the bits before the code is written makes the wait see this phase's completion and not
// an earlier one. The byte goes in bits 23..16: command 0xD0 is written as 0x00D00500. A timeout
// isn't reported; the caller carries on.
void sie_phase(uint32_t phase, uint8_t code_or_data, uint32_t done_bit) {
  USBDevIntClr = kDevCcEmpty | done_bit;
  USBCmdCode = phase | (static_cast<uint32_t>(code_or_data) << 16);
  wait_dev_int(done_bit, kSieWaitPolls);
}

void sie_command(uint8_t code) { sie_phase(kPhaseCommand, code, kDevCcEmpty); }

void sie_write(uint8_t code, uint8_t data) {
  sie_command(code);
  sie_phase(kPhaseWrite, data, kDevCcEmpty);
}

// The code is sent twice, first as a command and then as the read phase that fetches its answer.
// That phase ends on kDevCdFull, when the data byte is there.
uint8_t sie_read(uint8_t code) {
  sie_command(code);
  sie_phase(kPhaseRead, code, kDevCdFull);
  return static_cast<uint8_t>(USBCmdData);
}

// Writes to PLL1CON and PLL1CFG take effect only after this pair, in this order.
void pll1_feed() {
  PLL1FEED = 0xAA;
  PLL1FEED = 0x55;
}

}  // namespace

BOOL usbhw_init() {
  // P0.23 VBUS (PINSEL1 15:14 = 01), P0.31 CONNECT (PINSEL1 31:30 = 10).
  PINSEL1 = (PINSEL1 & ~(3u << 14)) | (1u << 14);
  PINSEL1 = (PINSEL1 & ~(3u << 30)) | (2u << 30);
  PCONP |= kPconpUsb;

  // PLL1: 12 MHz crystal x 4 = 48 MHz, P = 2 keeps the oscillator at 192 MHz (156..320).
  PLL1CON = 0;
  pll1_feed();
  // Bits 4..0 hold M - 1 = 3 and bits 6..5 hold 1 for P = 2.
  PLL1CFG = 0x23;
  PLL1CON = 1;
  pll1_feed();
  bool locked = false;
  for (int i = 0; i < kPllWaitPolls && !locked; i++) locked = (PLL1STAT & kPll1Lock) != 0;
  // Enabled and connected: the PLL is connected as the clock only after the wait for lock.
  PLL1CON = 3;
  pll1_feed();

  USBDevIntEn = 0;
  USBDevIntPri = 0;
  USBEpIntEn = 0;
  USBEpIntPri = 0;
  // Endpoint events are clear at reset; clearing them here would run an engine command
  // for each of the 32.
  USBDevIntClr = 0xFFFFFFFFu;
  // Handlers are dropped here, so they must be registered after usbhw_init.
  for (auto &h : ep_handlers) h = nullptr;
  dev_handler = nullptr;

  usbhw_ep_realise(0x00, 64);
  usbhw_ep_realise(0x80, 64);
  usbhw_set_address(0);
  return locked;
}

void USBHwNakIntEnable(uint8_t bIntBits) { sie_write(kCmdSetMode, bIntBits); }

void USBHwConnect(BOOL fConnect) { sie_write(kCmdDeviceStatus, fConnect ? kDevStConnect : 0); }

void USBHwRegisterEPIntHandler(uint8_t bEP, usb_ep_handler_t *pfnHandler) {
  // A later registration for the same number replaces the handler for both directions.
  ep_handlers[bEP & 0x0F] = pfnHandler;
  USBEpIntEn |= 1u << phys(bEP);
}

void usbhw_register_dev_handler(usb_dev_handler_t *pfnHandler) { dev_handler = pfnHandler; }

void USBHwISR() {
  const uint32_t pending = USBDevIntSt;
  if (pending & kDevStat) {
    USBDevIntClr = kDevStat;
    const uint8_t status = sie_read(kCmdDeviceStatus);
    if (dev_handler) dev_handler(status);
  }
  if (pending & (kDevEpSlow | kDevEpFast)) {
    // Cleared before USBEpIntSt is read, so an endpoint event arriving after that read raises the
    // bit again for the next call.
    USBDevIntClr = kDevEpSlow | kDevEpFast;
    const uint32_t eps = USBEpIntSt;
    for (uint8_t p = 0; p < 32; p++) {
      if (!(eps & (1u << p))) continue;
      // Clearing the event runs Select Endpoint/Clear Interrupt; its status lands in
      // USBCmdData.
      USBDevIntClr = kDevCdFull;
      USBEpIntClr = 1u << p;
      wait_dev_int(kDevCdFull, kSieWaitPolls);
      const uint8_t status = static_cast<uint8_t>(USBCmdData);
      usb_ep_handler_t *h = ep_handlers[p >> 1];
      // Undoes phys(): p = 5 becomes 2 | 0x80 = 0x82.
      if (h) h(static_cast<uint8_t>((p >> 1) | ((p & 1) << 7)), status);
    }
  }
}

void usbhw_set_address(uint8_t address) {
  sie_write(kCmdSetAddress, static_cast<uint8_t>(kDevEnable | (address & 0x7F)));
}

void usbhw_configure(BOOL configured) { sie_write(kCmdConfigure, configured ? 1 : 0); }

void usbhw_ep_realise(uint8_t ep, uint16_t max_packet) {
  const uint8_t p = phys(ep);
  USBDevIntClr = kDevEpRealised;
  USBReEp |= 1u << p;
  // Selects the endpoint that the USBMaxPSize write below applies to, so it must come first.
  USBEpInd = p;
  USBMaxPSize = max_packet;
  if (wait_dev_int(kDevEpRealised, kSieWaitPolls)) USBDevIntClr = kDevEpRealised;
}

uint8_t usbhw_ep_status(uint8_t ep) { return sie_read(static_cast<uint8_t>(kCmdSelectEp + phys(ep))); }

void usbhw_ep_stall(uint8_t ep, BOOL stall) {
  sie_write(static_cast<uint8_t>(kCmdSetEpStatus + phys(ep)), stall ? kEpStatusStall : 0);
  reinits[phys(ep)]++;
}

uint8_t usbhw_ep_reinits(uint8_t ep) { return reinits[phys(ep)]; }

int usbhw_ep_read(uint8_t ep, uint8_t *buf, int max) {
  const uint8_t p = phys(ep);
  // A SETUP that arrives while its predecessor is read overwrites it (PO): read again.
  for (int attempt = 0; attempt < 4; attempt++) {
    USBCtrl = kCtrlRdEn | (static_cast<uint32_t>(ep & 0x0F) << 2);
    uint32_t plen = 0;
    for (int i = 0; i < kRxReadyPolls && !(plen & kRxPktReady); i++) plen = USBRxPLen;
    if (!(plen & kRxPktReady)) {
      USBCtrl = 0;
      return -1;
    }
    const int len = static_cast<int>(plen & kRxPktLenMask);
    // The whole packet is drained even past `max`. With len 6 and max 5, two words are read, bytes
    // 0 to 4 are stored and byte 5 is dropped.
    for (int i = 0; i < len; i += 4) {
      const uint32_t word = USBRxData;
      for (int k = 0; k < 4 && i + k < len; k++) {
        if (i + k < max) buf[i + k] = static_cast<uint8_t>(word >> (8 * k));
      }
    }
    USBCtrl = 0;
    // Clear Buffer acts on the endpoint selected last, so this must come directly before it.
    sie_command(static_cast<uint8_t>(kCmdSelectEp + p));
    const uint8_t overwritten = sie_read(kCmdClearBuffer) & 1u;
    if (!overwritten) return len;
    sie_read(static_cast<uint8_t>(kCmdSetEpStatus + p));  // Select Endpoint/Clear Interrupt
  }
  return -1;
}

// Doesn't check for a free buffer; the caller must know there is one.
void usbhw_ep_write(uint8_t ep, const uint8_t *buf, int len) {
  USBCtrl = kCtrlWrEn | (static_cast<uint32_t>(ep & 0x0F) << 2);
  USBTxPLen = static_cast<uint32_t>(len);
  // The loop below doesn't run for an empty packet, so this is its only data write.
  if (len == 0) USBTxData = 0;
  for (int i = 0; i < len; i += 4) {
    uint32_t word = 0;
    // Lowest byte first: 01 02 03 04 05 goes out as 0x04030201, then 0x00000005.
    for (int k = 0; k < 4 && i + k < len; k++) word |= static_cast<uint32_t>(buf[i + k]) << (8 * k);
    USBTxData = word;
  }
  USBCtrl = 0;
  sie_command(static_cast<uint8_t>(kCmdSelectEp + phys(ep)));
  // Hands the selected endpoint's buffer over for sending, so it comes after the data and the
  // select.
  sie_command(kCmdValidateBuffer);
}
