// Control transfers on endpoint 0 and the standard requests (USB 2.0 ch. 9, 9.4).
#include "usb/usb_control.h"

namespace {

// USB 2.0 table 9-4 and 9-5.
constexpr uint8_t kReqGetStatus = 0x00;
constexpr uint8_t kReqClearFeature = 0x01;
constexpr uint8_t kReqSetFeature = 0x03;
constexpr uint8_t kReqSetAddress = 0x05;
constexpr uint8_t kReqGetDescriptor = 0x06;
constexpr uint8_t kReqGetConfiguration = 0x08;
constexpr uint8_t kReqSetConfiguration = 0x09;
constexpr uint8_t kReqGetInterface = 0x0A;
constexpr uint8_t kReqSetInterface = 0x0B;

constexpr uint8_t kDescDevice = 1;
constexpr uint8_t kDescConfiguration = 2;
constexpr uint8_t kDescString = 3;
constexpr uint8_t kDescInterface = 4;
constexpr uint8_t kDescEndpoint = 5;

constexpr uint16_t kFeatureEndpointHalt = 0;

// Where the control transfer stands. kDataIn and kStatusIn advance when an IN packet has gone out,
// kDataOut and kStatusOut when an OUT packet arrives.
enum Stage : uint8_t { kIdle, kDataIn, kDataOut, kStatusIn, kStatusOut };

constinit TSetupPacket setup = {};
constinit Stage stage = kIdle;
constinit const uint8_t *in_ptr = nullptr;
constinit int in_left = 0;
constinit bool in_zlp = false;  // a zero-length packet ends a reply shorter than wLength
constinit uint8_t *out_ptr = nullptr;
constinit int out_left = 0;

// Both arrays are indexed by the request type, bits 6:5 of bmRequestType. A null handler makes
// requests of that type stall.
constinit usb_request_handler_t *handlers[4] = {};
constinit uint8_t *stores[4] = {};
constinit uint8_t std_store[kUsbDataStoreSize] = {};
constinit const uint8_t *descriptors = nullptr;

constinit uint8_t configuration = 0;
constinit uint8_t interface_count = 0;
constinit uint32_t configured_eps = 0;  // bit per physical endpoint of the configuration
// Endpoints whose halt CLEAR_FEATURE must not lift; the bulk-only transport sets these bits until
// its reset arrives.
constinit uint32_t held_halts = 0;
// Counts the times the configuration was dropped or replaced, so that the transport can notice
// that its pipes were reset under it.
constinit uint32_t epoch = 0;

// Physical endpoint number: twice the logical number, plus 1 for IN. 0x85 gives bit 11 and 0x02
// gives bit 4.
constexpr uint32_t ep_bit(uint8_t ep) { return 1u << (((ep & 0x0F) << 1) | (ep >> 7)); }

// Both directions stall because the host may go on with either a data or a status stage. Going
// idle drops what was left of the transfer.
void stall_ep0() {
  usbhw_ep_stall(0x00, 1);
  usbhw_ep_stall(0x80, 1);
  stage = kIdle;
}

// Steps through the list by each descriptor's length byte and counts only those of the wanted
// type. String 2 is thus the third string descriptor, after the language list and string 1. A
// length of 0 ends the list; a length of 1 could not hold the type byte, so the search gives up.
const uint8_t *find_descriptor(uint8_t type, uint8_t index) {
  if (!descriptors) return nullptr;
  for (const uint8_t *p = descriptors; p[0] != 0; p += p[0]) {
    if (p[0] < 2) return nullptr;
    if (p[1] == type) {
      if (index == 0) return p;
      index--;
    }
  }
  return nullptr;
}

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void unconfigure() {
  configuration = 0;
  interface_count = 0;
  configured_eps = 0;
  held_halts = 0;
  epoch++;
}

// The value is matched against bConfigurationValue, not the descriptor's index. An unknown value
// is refused before anything changes, so the old configuration stays in force.
BOOL set_configuration(uint8_t value) {
  if (value == 0) {
    usbhw_configure(0);
    unconfigure();
    return 1;
  }
  const uint8_t *config = nullptr;
  for (uint8_t i = 0; (config = find_descriptor(kDescConfiguration, i)) != nullptr; i++) {
    if (config[0] >= 9 && config[5] == value) break;
  }
  if (!config) return 0;
  // Clears interface_count and configured_eps, which the loop below builds up again, and advances
  // the epoch even when the host selects the same configuration twice.
  unconfigure();
  // Endpoints of alternate setting 0 of every interface, with their wMaxPacketSize; a fresh
  // configuration starts them unstalled at DATA0 (USB 2.0 9.1.1.5).
  const int total = le16(config + 2);
  uint8_t alternate = 0;
  // Walks what follows the configuration descriptor up to wTotalLength. For the 32-byte
  // mass-storage set, off is 9 (interface), 18 and 25 (endpoints), then 32 ends it.
  for (int off = config[0]; off + 2 <= total && config[off] >= 2; off += config[off]) {
    const uint8_t *d = config + off;
    if (d[1] == kDescInterface && d[0] >= 9) {
      // Remembered for the endpoint descriptors that follow, which belong to the interface
      // descriptor last seen.
      alternate = d[3];
      if (alternate == 0) interface_count++;
    } else if (d[1] == kDescEndpoint && d[0] >= 7 && alternate == 0) {
      usbhw_ep_realise(d[2], le16(d + 4));
      usbhw_ep_stall(d[2], 0);
      configured_eps |= ep_bit(d[2]);
    }
  }
  usbhw_configure(1);
  configuration = value;
  return 1;
}

// Bits 6:4 of an endpoint address are reserved and must be 0. Endpoint 0 exists in any state, the
// others only while a configuration that names them is selected.
bool valid_endpoint(uint8_t ep) {
  if ((ep & 0x70) != 0) return false;
  if ((ep & 0x0F) == 0) return true;
  return configuration != 0 && (configured_eps & ep_bit(ep)) != 0;
}

// On entry *data points at the request type's store. A handler either fills that store or points
// *data at its own bytes, and sets *len; dispatch cuts the reply to wLength.
BOOL device_request(TSetupPacket *s, int *len, uint8_t **data, bool in) {
  uint8_t *buf = *data;
  switch (s->bRequest) {
    case kReqGetStatus: {
      if (!in) return 0;
      const uint8_t *config = find_descriptor(kDescConfiguration, 0);
      // Bit 6 of bmAttributes means self-powered: 0xC0 in the mass-storage descriptors gives 1.
      buf[0] = (config && (config[7] & 0x40)) ? 1 : 0;  // self-powered; no remote wakeup
      buf[1] = 0;
      *len = 2;
      return 1;
    }
    case kReqSetAddress:
      if (in || s->wValue > 127) return 0;
      usbhw_set_address(static_cast<uint8_t>(s->wValue));
      return 1;
    case kReqGetDescriptor: {
      if (!in) return 0;
      const uint8_t type = static_cast<uint8_t>(s->wValue >> 8);
      // Interface and endpoint descriptors are sent only as part of their configuration, so asking
      // for one directly stalls.
      if (type != kDescDevice && type != kDescConfiguration && type != kDescString) return 0;
      const uint8_t *d = find_descriptor(type, static_cast<uint8_t>(s->wValue));
      if (!d) return 0;
      *data = const_cast<uint8_t *>(d);
      *len = (type == kDescConfiguration) ? le16(d + 2) : d[0];
      return 1;
    }
    case kReqGetConfiguration:
      if (!in) return 0;
      buf[0] = configuration;
      *len = 1;
      return 1;
    case kReqSetConfiguration:
      if (in || (s->wValue >> 8) != 0) return 0;
      return set_configuration(static_cast<uint8_t>(s->wValue));
    default:
      // No remote wakeup in the configuration and no test modes at full speed: CLEAR_FEATURE
      // and SET_FEATURE of the device stall, as does SET_DESCRIPTOR.
      return 0;
  }
}

BOOL interface_request(TSetupPacket *s, int *len, uint8_t **data, bool in) {
  // Interfaces are taken as numbered from 0 without gaps, so the count is enough to check the
  // number.
  if (configuration == 0 || (s->wIndex & 0xFF) >= interface_count) return 0;
  uint8_t *buf = *data;
  switch (s->bRequest) {
    case kReqGetStatus:
      if (!in) return 0;
      buf[0] = buf[1] = 0;
      *len = 2;
      return 1;
    case kReqGetInterface:
      if (!in) return 0;
      buf[0] = 0;
      *len = 1;
      return 1;
    case kReqSetInterface:
      // Only alternate setting 0 exists.
      return !in && s->wValue == 0;
    default:
      return 0;
  }
}

BOOL endpoint_request(TSetupPacket *s, int *len, uint8_t **data, bool in) {
  const uint8_t ep = static_cast<uint8_t>(s->wIndex);
  if ((s->wIndex >> 8) != 0 || !valid_endpoint(ep)) return 0;
  uint8_t *buf = *data;
  switch (s->bRequest) {
    case kReqGetStatus:
      if (!in) return 0;
      buf[0] = (usbhw_ep_status(ep) & kEpStStalled) ? 1 : 0;
      buf[1] = 0;
      *len = 2;
      return 1;
    case kReqClearFeature:
      if (in || s->wValue != kFeatureEndpointHalt) return 0;
      // Halt on the default pipe is not implemented (USB 2.0 9.4.5); a held halt stays.
      if ((ep & 0x0F) != 0 && !(held_halts & ep_bit(ep))) usbhw_ep_stall(ep, 0);
      return 1;
    case kReqSetFeature:
      if (in || s->wValue != kFeatureEndpointHalt) return 0;
      if ((ep & 0x0F) != 0) usbhw_ep_stall(ep, 1);
      return 1;
    default:
      return 0;
  }
}

BOOL standard_request(TSetupPacket *s, int *len, uint8_t **data) {
  const bool in = (s->bmRequestType & 0x80) != 0;
  switch (s->bmRequestType & 0x1F) {
    case 0: return device_request(s, len, data, in);
    case 1: return interface_request(s, len, data, in);
    case 2: return endpoint_request(s, len, data, in);
    default: return 0;
  }
}

// A packet shorter than the maximum ends the data stage by itself, and then no empty one is
// needed. With 64-byte packets, a 128-byte reply to a wLength of 255 goes out as 64, 64 and 0
// bytes.
void send_next_in() {
  const int chunk = in_left < kUsbMaxPacket0 ? in_left : kUsbMaxPacket0;
  usbhw_ep_write(0x80, in_ptr, chunk);
  in_ptr += chunk;
  in_left -= chunk;
  if (in_left == 0 && chunk < kUsbMaxPacket0) in_zlp = false;
}

// Runs once the request is complete: straight after SETUP, or after the last OUT data has reached
// the store. For OUT requests len starts at 0, so a handler takes the data size from wLength.
void dispatch() {
  const int type = (setup.bmRequestType >> 5) & 3;
  uint8_t *data = stores[type];
  int len = 0;
  if (!handlers[type] || !handlers[type](&setup, &len, &data)) {
    stall_ep0();
    return;
  }
  if (setup.bmRequestType & 0x80) {
    if (len < 0 || !data) len = 0;
    const int n = len < setup.wLength ? len : setup.wLength;
    in_ptr = data;
    in_left = n;
    // Only a reply shorter than the host asked for needs an explicit end; at exactly wLength the
    // host stops by itself.
    in_zlp = n < setup.wLength;
    stage = kDataIn;
    send_next_in();
  } else {
    stage = kStatusIn;
    // The empty IN packet is the status stage; it tells the host that the request succeeded, so it
    // is queued only after the handler has returned.
    usbhw_ep_write(0x80, nullptr, 0);
  }
}

void receive_setup() {
  uint8_t raw[8];
  const int n = usbhw_ep_read(0x00, raw, sizeof raw);
  // A new SETUP abandons whatever transfer was under way.
  stage = kIdle;
  if (n != 8) {
    stall_ep0();
    return;
  }
  setup.bmRequestType = raw[0];
  setup.bRequest = raw[1];
  setup.wValue = le16(raw + 2);
  setup.wIndex = le16(raw + 4);
  setup.wLength = le16(raw + 6);
  const int type = (setup.bmRequestType >> 5) & 3;
  if (!(setup.bmRequestType & 0x80) && setup.wLength > 0) {
    if (!handlers[type] || !stores[type] || setup.wLength > kUsbDataStoreSize) {
      stall_ep0();
      return;
    }
    // The handler waits: receive_out fills the store packet by packet and calls dispatch when
    // out_left reaches 0.
    out_ptr = stores[type];
    out_left = setup.wLength;
    stage = kDataOut;
    return;
  }
  dispatch();
}

void receive_out() {
  uint8_t packet[kUsbMaxPacket0];
  const int n = usbhw_ep_read(0x00, packet, sizeof packet);
  if (n < 0) return;
  if (stage == kDataOut) {
    if (n > out_left) {
      stall_ep0();
      return;
    }
    for (int i = 0; i < n; i++) *out_ptr++ = packet[i];
    out_left -= n;
    if (out_left == 0) {
      dispatch();
    } else if (n < kUsbMaxPacket0) {
      stall_ep0();  // the host ended the data stage short of wLength
    }
    return;
  }
  // The host's status stage of an IN request (also when it ends the data stage early).
  if (stage == kStatusOut || stage == kDataIn) stage = kIdle;
}

// Serves both directions of endpoint 0. An IN event means the controller can take the next packet,
// so it moves the reply or the stage on; an OUT event brings a SETUP or a data packet, told apart
// by the status bits.
void ep0_handler(uint8_t ep, uint8_t status) {
  if (ep & 0x80) {
    if (stage == kDataIn) {
      if (in_left > 0 || in_zlp) {
        send_next_in();
      } else {
        stage = kStatusOut;
      }
    } else if (stage == kStatusIn) {
      stage = kIdle;
    }
    return;
  }
  if (!(status & kEpStFull)) return;
  if (status & kEpStSetup) {
    receive_setup();
  } else {
    receive_out();
  }
}

void device_status(uint8_t status) {
  if (status & kDevStReset) {
    // The engine has dropped the address and the configuration on the bus reset.
    stage = kIdle;
    // Also advances the epoch, which sends the bulk-only transport back to waiting for a CBW at
    // its next endpoint event.
    unconfigure();
  }
}

}  // namespace

// Clears the handler table and the descriptor pointer, so descriptors and class handlers have to
// be registered after this call and before the device connects.
BOOL USBInit() {
  const BOOL ok = usbhw_init();
  for (int i = 0; i < 4; i++) {
    handlers[i] = nullptr;
    stores[i] = nullptr;
  }
  handlers[0] = standard_request;
  stores[0] = std_store;
  descriptors = nullptr;
  stage = kIdle;
  unconfigure();
  USBHwRegisterEPIntHandler(0x00, ep0_handler);
  USBHwRegisterEPIntHandler(0x80, ep0_handler);
  usbhw_register_dev_handler(device_status);
  return ok;
}

// Only the pointer is kept, and replies are sent straight from the list. It must stay valid while
// the device runs and end with a 0 byte, where find_descriptor stops.
void USBRegisterDescriptors(const uint8_t *pabDescriptors) { descriptors = pabDescriptors; }

void USBRegisterRequestHandler(int iType, usb_request_handler_t *pfnHandler, uint8_t *pbDataStore) {
  if (iType < 0 || iType > 3) return;
  // Type 0 replaces the standard requests that USBInit installed; 1 is class and 2 is vendor.
  handlers[iType] = pfnHandler;
  stores[iType] = pbDataStore;
}

// Changes only what CLEAR_FEATURE may do; stalling or releasing the endpoint is left to the caller
// or the host.
void usb_ctrl_hold_halt(uint8_t ep, BOOL hold) {
  if (hold) {
    held_halts |= ep_bit(ep);
  } else {
    held_halts &= ~ep_bit(ep);
  }
}

// Compare for inequality with the value last seen; the number itself means nothing.
uint32_t usb_ctrl_epoch() { return epoch; }
