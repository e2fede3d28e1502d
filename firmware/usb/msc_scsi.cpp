// SCSI direct-access commands (SPC-3, SBC-2) on the SD block device.
#include "usb/msc_scsi.h"

#include "usb/blockdev_sd.h"

namespace {

constexpr uint8_t kOpTestUnitReady = 0x00;
constexpr uint8_t kOpRequestSense = 0x03;
constexpr uint8_t kOpInquiry = 0x12;
constexpr uint8_t kOpModeSense6 = 0x1A;
constexpr uint8_t kOpStartStopUnit = 0x1B;
constexpr uint8_t kOpPreventAllow = 0x1E;
constexpr uint8_t kOpReadFormatCapacities = 0x23;
constexpr uint8_t kOpReadCapacity10 = 0x25;
constexpr uint8_t kOpRead10 = 0x28;
constexpr uint8_t kOpWrite10 = 0x2A;
constexpr uint8_t kOpSynchronizeCache10 = 0x35;
constexpr uint8_t kOpModeSense10 = 0x5A;

// Standard INQUIRY data (SPC-3 6.4.2): a removable direct-access device, SPC-2 version
// field, response data format 2, 31 more bytes; vendor 8, product 16, revision 4 characters.
constexpr uint8_t kInquiry[36] = {
    0x00, 0x80, 0x04, 0x02, 31, 0, 0, 0,
    'T', 'R', 'E', 'L', 'V', 'A', 'N', 'X',
    'M', 'E', 'R', 'V', 'A', 'S', 'K', ' ', 'L', 'O', 'G', 'G', 'E', 'R', ' ', ' ',
    '1', '.', '0', '0'};

// The phase says which data call the current command accepts: scsi_data_in serves kReply and
// kReadBlocks, scsi_data_out serves kWriteBlocks, and kNoData makes both refuse.
enum Phase : uint8_t { kNoData, kReply, kReadBlocks, kWriteBlocks };

// The sense outlives its command so that a following REQUEST SENSE can fetch it; status belongs to
// the current command alone and is cleared by scsi_begin.
constinit uint8_t sense_key = 0, sense_asc = 0, sense_ascq = 0;
constinit uint8_t status = 0;
constinit Phase phase = kNoData;
constinit uint8_t reply[36] = {};
constinit int reply_len = 0, reply_pos = 0;
constinit uint32_t next_block = 0, blocks_left = 0;

// Records the failure but leaves phase and the caller's scsi_xfer alone. A command that fails
// before its data phase therefore relies on scsi_begin having set kNoData and kScsiNone first.
void fail(uint8_t key, uint8_t asc) {
  sense_key = key;
  sense_asc = asc;
  sense_ascq = 0;
  status = 1;
}

// SCSI fields are big-endian, unlike the little-endian fields of the CBW that carries them, so the
// transport's le32 must not be used on a command block.
uint32_t be32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// A reply cut to the allocation length, as SPC-3 4.3.4.6 asks.
void set_reply(int len, uint32_t allocation, scsi_xfer *x) {
  // An INQUIRY with allocation length 5 sends 5 of its 36 bytes. An allocation length of 0 is no
  // error: the direction becomes kScsiNone and the command still passes.
  reply_len = static_cast<uint32_t>(len) < allocation ? len : static_cast<int>(allocation);
  reply_pos = 0;
  phase = kReply;
  x->dir = reply_len ? kScsiIn : kScsiNone;
  x->length = static_cast<uint32_t>(reply_len);
}

// On false the sense and status are already set, so callers just return.
bool medium_ready() {
  if (blockdev_blocks() != 0) return true;
  fail(kSenseNotReady, kAscMediumNotPresent);
  return false;
}

void request_sense(const uint8_t *cdb, scsi_xfer *x) {
  // Fixed-format sense data (SPC-3 4.5.3); reporting it clears it.
  for (auto &b : reply) b = 0;
  reply[0] = 0x70;
  reply[2] = sense_key;
  // Additional length: the bytes after byte 7, so 8 + 10 gives the 18 bytes replied.
  reply[7] = 10;
  reply[12] = sense_asc;
  reply[13] = sense_ascq;
  // Must come after the sense has been copied into the reply, or the host would read zeros.
  scsi_reset_sense();
  set_reply(18, cdb[4], x);
}

void block_command(const uint8_t *cdb, scsi_xfer *x, Phase p) {
  if (!medium_ready()) return;
  const uint32_t lba = be32(cdb + 2);
  const uint32_t count = be16(cdb + 7);
  const uint32_t blocks = blockdev_blocks();
  // The subtraction cannot wrap because lba >= blocks is refused first, whereas lba + count could
  // overflow 32 bits. With 1000 blocks, lba 998 passes with count 2 and fails with count 3.
  if (lba >= blocks || count > blocks - lba) {
    fail(kSenseIllegalRequest, kAscLbaOutOfRange);
    return;
  }
  // Zero blocks is a valid request that moves nothing, but its address has still been checked
  // above.
  if (count == 0) return;
  next_block = lba;
  blocks_left = count;
  phase = p;
  x->dir = (p == kReadBlocks) ? kScsiIn : kScsiOut;
  // At most 65535 * 512 = 33,553,920 bytes, which fits in 32 bits.
  x->length = count * kScsiBlockSize;
}

}  // namespace

void scsi_begin(const uint8_t cdb[16], uint8_t cdb_len, scsi_xfer *x) {
  x->dir = kScsiNone;
  x->length = 0;
  phase = kNoData;
  status = 0;
  (void)cdb_len;  // fields are read from the CBW's 16 bytes, which are always there
  const uint8_t op = cdb[0];
  // REQUEST SENSE has to find the previous command's sense; every other command starts with none.
  if (op != kOpRequestSense) scsi_reset_sense();
  switch (op) {
    case kOpTestUnitReady:
      medium_ready();
      break;
    case kOpRequestSense:
      request_sense(cdb, x);
      break;
    case kOpInquiry:
      if (cdb[1] & 0x03) {  // vital product data pages and CmdDt are not offered
        fail(kSenseIllegalRequest, kAscInvalidFieldInCdb);
        break;
      }
      for (int i = 0; i < 36; i++) reply[i] = kInquiry[i];
      set_reply(36, be16(cdb + 3), x);
      break;
    case kOpReadCapacity10:
      if (!medium_ready()) break;
      // The field is the address of the last block, not the number of blocks: 1000 blocks report
      // 999. medium_ready has ruled out 0, which would wrap.
      put_be32(reply, blockdev_blocks() - 1);
      put_be32(reply + 4, kScsiBlockSize);
      set_reply(8, 8, x);
      break;
    case kOpReadFormatCapacities: {
      // Capacity list header, then the current capacity descriptor (MMC/UFI): formatted
      // media (type 2), or no media (type 3).
      for (auto &b : reply) b = 0;
      // Length of the capacity list: the one 8-byte descriptor that follows the 4-byte header.
      reply[3] = 8;
      const uint32_t blocks = blockdev_blocks();
      put_be32(reply + 4, blocks);
      reply[8] = blocks ? 0x02 : 0x03;
      // Bytes 9 to 11 hold the block length, 512 = 0x000200, so only the middle byte is not zero.
      reply[10] = kScsiBlockSize >> 8;
      set_reply(12, be16(cdb + 7), x);
      break;
    }
    case kOpModeSense6:
      // The header only: no block descriptors, no pages, not write protected.
      for (auto &b : reply) b = 0;
      // The mode data length does not count its own byte: 4 - 1 = 3.
      reply[0] = 3;
      set_reply(4, cdb[4], x);
      break;
    case kOpModeSense10:
      for (auto &b : reply) b = 0;
      // Here the length field takes two bytes: 8 - 2 = 6.
      reply[1] = 6;
      set_reply(8, be16(cdb + 7), x);
      break;
    case kOpRead10:
      block_command(cdb, x, kReadBlocks);
      break;
    case kOpWrite10:
      block_command(cdb, x, kWriteBlocks);
      break;
    case kOpPreventAllow:
    case kOpStartStopUnit:
      break;
    case kOpSynchronizeCache10:
      medium_ready();  // every block write reaches the card before it is acknowledged
      break;
    default:
      fail(kSenseIllegalRequest, kAscInvalidOpcode);
      break;
  }
}

void scsi_refuse(uint8_t key, uint8_t asc) {
  // scsi_begin does not run for a refused command, so a phase left by an earlier command cut short
  // has to be ended here.
  phase = kNoData;
  fail(key, asc);
}

// The transport reads one block ahead, so a failure can set the status while the previous block is
// still going out; the transport reads the status only when it finishes the command.
int scsi_data_in(uint8_t *buf, int max, blockdev_wait_fn *while_waiting) {
  if (phase == kReply) {
    int n = reply_len - reply_pos;
    if (n > max) n = max;
    for (int i = 0; i < n; i++) buf[i] = reply[reply_pos + i];
    reply_pos += n;
    return n;
  }
  if (phase != kReadBlocks || blocks_left == 0 || max < static_cast<int>(kScsiBlockSize)) return -1;
  if (!blockdev_read(next_block, buf, while_waiting)) {
    fail(kSenseMediumError, kAscUnrecoveredReadError);
    phase = kNoData;
    return -1;
  }
  // Advanced only after a successful read, so next_block and blocks_left describe what is still to
  // be fetched.
  next_block++;
  blocks_left--;
  return static_cast<int>(kScsiBlockSize);
}

BOOL scsi_data_out(const uint8_t *buf, int len) {
  if (phase != kWriteBlocks || blocks_left == 0) return 0;
  if (len < static_cast<int>(kScsiBlockSize)) return 1;  // a cut-off piece is not written
  if (!blockdev_write(next_block, buf)) {
    fail(kSenseMediumError, kAscWriteError);
    // Ends the command's data phase: later calls return 0 without touching the card.
    phase = kNoData;
    return 0;
  }
  next_block++;
  blocks_left--;
  return 1;
}

uint8_t scsi_status() { return status; }

void scsi_reset_sense() {
  sense_key = 0;
  sense_asc = 0;
  sense_ascq = 0;
}
