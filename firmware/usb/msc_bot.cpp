// Bulk-Only Transport 1.0 for one logical unit.
#include "usb/msc_bot.h"

#include "usb/msc_scsi.h"
#include "usb/usb_control.h"

namespace {

constexpr uint32_t kCbwSignature = 0x43425355u;  // "USBC"
constexpr uint32_t kCswSignature = 0x53425355u;  // "USBS"
constexpr int kCbwLength = 31;
constexpr int kCswLength = 13;
constexpr uint8_t kCswPassed = 0, kCswFailed = 1, kCswPhaseError = 2;

enum State : uint8_t {
  kWaitCbw,
  kDataIn,
  kDataOut,
  kDrainThenStall,  // the last IN data is still in the controller; stall IN once it is gone
  kCswAfterHalt,    // IN stalled: the CSW goes once the host has cleared the halt
  kSendCsw,         // the CSW waits for a free IN buffer
  kDiscardOut,      // the host's surplus OUT data is taken and dropped; then the CSW
  kNeedsReset,      // invalid CBW: both pipes stalled until reset recovery (BOT 6.6.1)
};

// How a command ends (BOT 6.7): stall a pipe before the CSW, take and drop the rest of the
// host's OUT data, and/or report a phase error.
constexpr uint8_t kEndStallIn = 1, kEndStallOut = 2, kEndPhaseError = 4, kEndDiscardOut = 8;

constinit State state = kWaitCbw;
// Two block buffers: `buf` holds the CBW, an OUT chunk, or the IN piece going out; `ahead`
// the next IN block, read from the card while the packets of `buf` go out.
constinit uint8_t block_a[kScsiBlockSize] = {};
constinit uint8_t block_b[kScsiBlockSize] = {};
constinit uint8_t *buf = block_a;
constinit uint8_t *ahead = block_b;
constinit int ahead_len = 0;  // bytes waiting in `ahead`; -1: reading them failed
constinit uint32_t tag = 0, host_len = 0, to_move = 0, moved = 0;
constinit uint32_t received = 0;  // OUT bytes taken in the data phase, dropped ones included
// IN packets of an abandoned command may still sit in the controller after a Bulk-Only Mass
// Storage Reset, which keeps the pipes as they are (BOT 3.1). Re-initialising the endpoint
// flushes them, and reset recovery's CLEAR_FEATURE(ENDPOINT_HALT) does that. Until then
// nothing is queued behind them, so that a host that takes them for a later command's data
// or CSW resynchronises after a recovery instead of reading every CSW one late.
constinit bool stale_in = false;
constinit uint8_t stale_reinits = 0;  // the IN endpoint's re-initialisations when marked
constinit uint8_t end_after = 0;  // how the command ends once `to_move` bytes have moved
constinit uint8_t csw_status = 0;
constinit int chunk_len = 0, chunk_pos = 0;
constinit uint32_t seen_epoch = 0;

uint32_t le32(const uint8_t *p) {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool in_buffer_free() { return !(usbhw_ep_status(kMscBulkInEp) & kEpStFull); }

bool in_drained() {
  return !(usbhw_ep_status(kMscBulkInEp) & (kEpStFull | kEpStBuf1Full | kEpStBuf2Full));
}

void enter_needs_reset();

// True when IN data may be queued now. Once the host has taken the stale packets it took
// them for this command's data or CSW: the command is given up and both pipes stall for
// reset recovery.
void mark_stale_in() {
  stale_in = !in_drained();
  stale_reinits = usbhw_ep_reinits(kMscBulkInEp);
}

bool in_ready_after_stale() {
  if (stale_in && usbhw_ep_reinits(kMscBulkInEp) != stale_reinits) stale_in = false;
  if (!stale_in) return true;
  if (!in_drained()) return false;
  enter_needs_reset();
  return false;
}

void send_csw() {
  if (!in_ready_after_stale()) {
    if (state != kNeedsReset) state = kSendCsw;
    return;
  }
  if (!in_buffer_free()) {
    state = kSendCsw;
    return;
  }
  uint8_t csw[kCswLength];
  put_le32(csw, kCswSignature);
  put_le32(csw + 4, tag);
  put_le32(csw + 8, host_len - moved);
  csw[12] = csw_status;
  usbhw_ep_write(kMscBulkInEp, csw, kCswLength);
  state = kWaitCbw;
}

void drain_then_stall() {
  if (!in_drained()) return;
  usbhw_ep_stall(kMscBulkInEp, 1);
  state = kCswAfterHalt;
}

void finish(uint8_t how) {
  csw_status = (how & kEndPhaseError) ? kCswPhaseError : (scsi_status() ? kCswFailed : kCswPassed);
  if (how & kEndStallOut) {
    usbhw_ep_stall(kMscBulkOutEp, 1);
    // Packets already taken before the stall are the host's surplus data, not a CBW: the
    // host sends none before it has this command's CSW.
    for (int i = 0; i < 2 && (usbhw_ep_status(kMscBulkOutEp) & kEpStFull); i++) {
      usbhw_ep_read(kMscBulkOutEp, buf, 0);
    }
  }
  if (how & kEndStallIn) {
    state = kDrainThenStall;
    drain_then_stall();
  } else if ((how & kEndDiscardOut) && received < host_len) {
    // BOT 6.7.3, cases 9 and 11: the device may take and drop what it does not process. A
    // stall here would come too late for data the controller already took, and would
    // then catch the host's next CBW instead.
    state = kDiscardOut;
  } else {
    send_csw();
  }
}

void enter_needs_reset() {
  state = kNeedsReset;
  usbhw_ep_stall(kMscBulkInEp, 1);
  usbhw_ep_stall(kMscBulkOutEp, 1);
  mark_stale_in();  // after the stall, which has flushed them
  usb_ctrl_hold_halt(kMscBulkInEp, 1);
  usb_ctrl_hold_halt(kMscBulkOutEp, 1);
}

// Packets of the piece in `buf` into the controller while it has a free buffer (bulk
// endpoints have two).
void feed() {
  while (state == kDataIn && chunk_pos < chunk_len && in_ready_after_stale() && in_buffer_free()) {
    uint32_t n = static_cast<uint32_t>(chunk_len - chunk_pos);
    if (n > kMscMaxPacket) n = kMscMaxPacket;
    if (n > to_move - moved) n = to_move - moved;
    usbhw_ep_write(kMscBulkInEp, buf + chunk_pos, static_cast<int>(n));
    chunk_pos += static_cast<int>(n);
    moved += n;
    if (moved == to_move) finish(end_after);
  }
}

void pump_in() {
  while (state == kDataIn) {
    if (chunk_pos == chunk_len) {
      int n = ahead_len;
      if (n != 0) {
        uint8_t *t = buf;
        buf = ahead;
        ahead = t;
        ahead_len = 0;
      } else {
        n = scsi_data_in(buf, kScsiBlockSize);
      }
      if (n <= 0) {
        finish(kEndStallIn);  // BOT 6.7.2: less data than the host expects, then a stall
        return;
      }
      chunk_len = n;
      chunk_pos = 0;
    }
    feed();
    // With the controller's buffers full and more to come, the next block is read now: the
    // card's access time passes sending the packets of this one.
    const bool more = moved + static_cast<uint32_t>(chunk_len - chunk_pos) < to_move;
    if (state != kDataIn || chunk_pos == chunk_len || !more || ahead_len != 0 || stale_in) return;
    ahead_len = scsi_data_in(ahead, kScsiBlockSize, feed);
    if (ahead_len == 0) ahead_len = -1;
  }
}

void start(const scsi_xfer &x, bool host_in) {
  moved = 0;
  received = 0;
  ahead_len = 0;
  to_move = 0;
  chunk_len = chunk_pos = 0;
  const bool device_none = x.dir == kScsiNone || x.length == 0;
  if (host_len == 0) {
    finish(device_none ? 0 : kEndPhaseError);  // cases 1; 2, 3
    return;
  }
  if (device_none) {
    finish(host_in ? kEndStallIn : kEndDiscardOut);  // cases 4, 9
    return;
  }
  const bool device_in = x.dir == kScsiIn;
  if (device_in != host_in) {
    finish((host_in ? kEndStallIn : kEndStallOut) | kEndPhaseError);  // cases 8, 10
    return;
  }
  // Cases 5 and 11: less than the host expects, then a stall; 6 and 12: equal; 7 and 13:
  // more than the host expects: only the host's length moves, then a phase error.
  to_move = x.length < host_len ? x.length : host_len;
  if (x.length > host_len) {
    end_after = kEndPhaseError;
  } else if (x.length < host_len) {
    end_after = host_in ? kEndStallIn : kEndDiscardOut;
  } else {
    end_after = 0;
  }
  if (host_in) {
    state = kDataIn;
    pump_in();
  } else {
    state = kDataOut;
  }
}

void handle_cbw(int n) {
  // BOT 6.2.1: a valid CBW is 31 bytes with the signature; anything else needs reset recovery.
  if (n != kCbwLength || le32(buf) != kCbwSignature) {
    enter_needs_reset();
    return;
  }
  tag = le32(buf + 4);
  host_len = le32(buf + 8);
  const bool host_in = (buf[12] & 0x80) != 0;
  const uint8_t lun = buf[13] & 0x0F;
  const uint8_t cb_len = buf[14] & 0x1F;
  uint8_t cb[16];
  for (int i = 0; i < 16; i++) cb[i] = buf[15 + i];
  scsi_xfer x = {kScsiNone, 0};
  // BOT 6.2.2: a meaningful CBW names an existing LUN and a command block of 1 to 16 bytes.
  if (lun != 0) {
    scsi_refuse(kSenseIllegalRequest, kAscLunNotSupported);
  } else if (cb_len < 1 || cb_len > 16) {
    scsi_refuse(kSenseIllegalRequest, kAscInvalidFieldInCdb);
  } else {
    scsi_begin(cb, cb_len, &x);
  }
  start(x, host_in);
}

void receive_data() {
  const int room = static_cast<int>(kScsiBlockSize) - chunk_pos;
  const int n = usbhw_ep_read(kMscBulkOutEp, buf + chunk_pos, room);
  if (n < 0) return;
  uint32_t take = static_cast<uint32_t>(n < room ? n : room);
  if (take > to_move - moved) take = to_move - moved;
  received += static_cast<uint32_t>(n);
  chunk_pos += static_cast<int>(take);
  moved += take;
  const bool short_packet = n < kMscMaxPacket && moved < to_move;
  if (chunk_pos == static_cast<int>(kScsiBlockSize) || moved == to_move || short_packet) {
    const BOOL ok = scsi_data_out(buf, chunk_pos);
    const int flushed = chunk_pos;
    chunk_pos = 0;
    if (!ok) {
      moved -= static_cast<uint32_t>(flushed);  // the residue counts the block not written
      finish(kEndDiscardOut);
      return;
    }
  }
  if (short_packet) {
    // The host ended its data early (a short packet, e.g. a CBW sent in place of the data):
    // the blocks received whole are written, the rest is not, and the phase is in error.
    finish(kEndPhaseError);
  } else if (moved == to_move) {
    finish(end_after);
  }
}

void receive_packet() {
  switch (state) {
    case kWaitCbw: {
      const int n = usbhw_ep_read(kMscBulkOutEp, buf, kMscMaxPacket);
      if (n >= 0) handle_cbw(n);
      break;
    }
    case kDataOut:
      receive_data();
      break;
    case kDiscardOut: {
      const int n = usbhw_ep_read(kMscBulkOutEp, buf, 0);
      if (n < 0) break;
      received += static_cast<uint32_t>(n);
      if (received >= host_len || n < kMscMaxPacket) send_csw();
      break;
    }
    case kNeedsReset:
      usbhw_ep_read(kMscBulkOutEp, buf, 0);
      break;
    default:
      // A packet while the device sends data or a CSW is no CBW that follows a CSW.
      usbhw_ep_read(kMscBulkOutEp, buf, 0);
      enter_needs_reset();
      break;
  }
}

// A bus reset or a new configuration resets the pipes under the transport.
void sync_epoch() {
  const uint32_t e = usb_ctrl_epoch();
  if (e == seen_epoch) return;
  seen_epoch = e;
  state = kWaitCbw;
  chunk_len = chunk_pos = 0;
  ahead_len = 0;
}

}  // namespace

void MSCBotReset() {
  // Whatever IN packet is still queued answers a command the host has given up.
  mark_stale_in();
  state = kWaitCbw;
  chunk_len = chunk_pos = 0;
  ahead_len = 0;
  usb_ctrl_hold_halt(kMscBulkInEp, 0);
  usb_ctrl_hold_halt(kMscBulkOutEp, 0);
  scsi_reset_sense();
}

void MSCBotBulkIn(uint8_t, uint8_t bEPStatus) {
  sync_epoch();
  switch (state) {
    case kDataIn:
      pump_in();
      break;
    case kDrainThenStall:
      drain_then_stall();
      break;
    case kCswAfterHalt:
      // Woken by the NAK of the host's first IN after it cleared the halt.
      if (!(bEPStatus & kEpStStalled)) send_csw();
      break;
    case kSendCsw:
      send_csw();
      break;
    default:
      break;
  }
}

void MSCBotBulkOut(uint8_t, uint8_t bEPStatus) {
  sync_epoch();
  uint8_t status = bEPStatus;
  for (int i = 0; i < 2; i++) {
    if (i > 0) status = usbhw_ep_status(kMscBulkOutEp);
    if (!(status & kEpStFull)) return;
    receive_packet();
  }
}
