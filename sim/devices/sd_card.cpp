#include "sim/devices/sd_card.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "sim/board.h"
#include "sim/chip/spi0.h"
#include "sim/pins.h"

namespace sim {

namespace {

constexpr Pin kCs = P0(7);
constexpr uint8_t R1_IDLE = 0x01;
constexpr uint8_t R1_ILLEGAL = 0x04;
constexpr uint8_t R1_CRC_ERROR = 0x08;
constexpr uint8_t R1_ADDRESS_ERROR = 0x20;
constexpr uint8_t R1_PARAMETER_ERROR = 0x40;
constexpr uint8_t DATA_ACCEPTED = 0x05;
constexpr uint8_t DATA_WRITE_ERROR = 0x0D;
constexpr uint64_t kMaxImage = uint64_t{2} << 30;

uint8_t crc7(const uint8_t *p, size_t n) {
  uint8_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = p[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint8_t>(crc << 1);
      if (((b << bit) ^ crc) & 0x80) crc ^= 0x09;
    }
  }
  return crc & 0x7F;
}

// CRC16-CCITT (x^16 + x^12 + x^5 + 1), a byte at a time (SD spec 4.5).
constexpr auto kCrc16Table = [] {
  struct Table {
    uint16_t v[256];
  } t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    t.v[i] = crc;
  }
  return t;
}();

// Eight bytes at a time for a block read's CRC: slice k holds the CRC of a byte followed by k
// zero bytes, and the register's two bytes fold into the first two of the eight (the CRC is
// linear, with no initial or final XOR).
constexpr auto kCrc16Slices = [] {
  struct Slices {
    uint16_t v[8][256];
  } t{};
  for (int i = 0; i < 256; ++i) {
    t.v[0][i] = kCrc16Table.v[i];
    for (int k = 1; k < 8; ++k) {
      const uint16_t c = t.v[k - 1][i];
      t.v[k][i] = static_cast<uint16_t>(c << 8 ^ kCrc16Table.v[c >> 8]);
    }
  }
  return t;
}();

uint16_t crc16(const uint8_t *p, size_t n) {
  const auto &t = kCrc16Slices.v;
  uint16_t crc = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    crc = static_cast<uint16_t>(t[7][(p[i] ^ crc >> 8) & 0xFF] ^ t[6][(p[i + 1] ^ crc) & 0xFF] ^ t[5][p[i + 2]] ^
                                t[4][p[i + 3]] ^ t[3][p[i + 4]] ^ t[2][p[i + 5]] ^ t[1][p[i + 6]] ^ t[0][p[i + 7]]);
  for (; i < n; ++i) crc = static_cast<uint16_t>(crc << 8 ^ kCrc16Table.v[(crc >> 8 ^ p[i]) & 0xFF]);
  return crc;
}

}  // namespace

const char *sd_card_kind_name(SdCardKind kind) {
  switch (kind) {
    case SdCardKind::SdscV1: return "sdsc-v1";
    case SdCardKind::SdscV2: return "sdsc-v2";
    case SdCardKind::Sdhc: return "sdhc";
    case SdCardKind::Sdxc: return "sdxc";
  }
  return "?";
}

bool parse_sd_card_kind(const std::string &name, SdCardKind &kind) {
  for (SdCardKind k : {SdCardKind::SdscV1, SdCardKind::SdscV2, SdCardKind::Sdhc, SdCardKind::Sdxc}) {
    if (name == sd_card_kind_name(k)) {
      kind = k;
      return true;
    }
  }
  return false;
}

SdCard::SdCard(Board &board, std::string image_path, SdCardTiming timing, SdCardKind kind)
    : board_(board), path_(std::move(image_path)), file_(path_), kind_(kind), timing_(timing) {
  const uint64_t size = file_.size();
  if (high_capacity()) {
    // CSD v2: capacity = (C_SIZE + 1) × 512 KiB, C_SIZE 22 bits.
    const uint64_t max = kind_ == SdCardKind::Sdhc ? uint64_t{32} << 30 : uint64_t{2} << 40;
    const uint64_t units = size >> 19;
    if (size > max || units == 0) {
      throw std::runtime_error("sd card: " + path_ + " does not fit an " +
                               sd_card_kind_name(kind_) + " card");
    }
    csd_c_size_v2_ = static_cast<uint32_t>(units - 1);
    capacity_ = units << 19;
  } else if (size > kMaxImage) {
    throw std::runtime_error("sd card: " + path_ + " is larger than 2 GiB (no standard-capacity card)");
  }
  // CSD v1: capacity = (C_SIZE + 1) << (C_SIZE_MULT + 2) << READ_BL_LEN, C_SIZE below 4096.
  // The smallest unit that fits keeps the most of the image.
  bool found = high_capacity();
  for (uint8_t bl = 9; bl <= 11 && !found; ++bl) {
    for (uint8_t mult = 0; mult <= 7 && !found; ++mult) {
      const uint64_t unit = uint64_t{1} << (bl + mult + 2);
      if (size / unit <= 4096 && size / unit >= 1) {
        csd_bl_len_ = bl;
        csd_mult_ = mult;
        csd_c_size_ = static_cast<uint16_t>(size / unit - 1);
        capacity_ = static_cast<uint32_t>(size / unit * unit);
        found = true;
      }
    }
  }
  if (!found) {
    throw std::runtime_error("sd card: " + path_ + " is too small for a card");
  }
  // The card's own pull-up on CS is weak: it outweighs the board's pull-down, never the
  // chip's driver, which is why presence shows only while P0.7 is an input.
  board_.pins().set_default(kCs, true);
  // A plain listener, silenced in the destructor before the card's pull-up goes.
  board_.pins().on_change(kCs, [](void *c, bool level) { static_cast<SdCard *>(c)->on_chip_select(level); }, this);
  selected_ = !board_.pins().level(kCs);
  bytes_counter_ = &board_.counter("sd.bytes");
  update_quick();
  board_.spi0().attach(this, kCs);
}

SdCard::~SdCard() {
  board_.pins().off_change(kCs, this);
  board_.cancel(token_event_);
  board_.cancel(busy_event_);
  board_.spi0().detach(this);
  board_.pins().set_default(kCs, false);
}

void SdCard::create_image(const std::string &path, uint64_t bytes) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) throw std::runtime_error("sd card: cannot create " + path + ": " + std::strerror(errno));
  struct stat st {};
  ::fstat(fd, &st);
  if (static_cast<uint64_t>(st.st_size) < bytes && ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    ::close(fd);
    throw std::runtime_error("sd card: cannot size " + path + ": " + std::strerror(errno));
  }
  ::close(fd);
}

void SdCard::read_image(uint64_t offset, void *buf, size_t n) const { file_.read(offset, buf, n); }

void SdCard::write_image(uint64_t offset, const void *buf, size_t n) {
  if (!file_.write(offset, buf, n))
    throw std::runtime_error("sd card: cannot write " + path_ + ": " + std::strerror(errno));
}

void SdCard::note_command(uint8_t index, uint32_t arg, uint8_t r1) {
  if (log_.size() == kLogCommands) log_.pop_front();
  log_.push_back(Command{board_.now(), index, arg, r1});
}

size_t SdCard::count(uint8_t index) const {
  size_t n = 0;
  for (const auto &c : log_) n += c.index == index;
  return n;
}

void SdCard::set_present(bool present) {
  present_ = present;
  board_.pins().set_default(kCs, present);  // the card's pull-up comes and goes with it
  if (!present) power_cycle();
  update_quick();
}

void SdCard::refuse(uint8_t index, uint8_t r1, int times) {
  refusals_.push_back(Refusal{index, r1, times});
}

bool SdCard::refused(uint8_t index, uint8_t &r1) {
  for (auto it = refusals_.begin(); it != refusals_.end(); ++it) {
    if (it->index != index) continue;
    r1 = it->r1;
    if (it->times > 0 && --it->times == 0) refusals_.erase(it);
    return true;
  }
  return false;
}

void SdCard::power_cycle() {
  board_.cancel(token_event_);
  board_.cancel(busy_event_);
  spi_mode_ = false;
  idle_ = true;
  op_cond_count_ = 0;
  app_cmd_ = false;
  op_cond_started_ = false;
  busy_ = false;
  busy_after_out_ = false;
  state_ = State::Command;
  frame_len_ = 0;
  out_len_ = out_pos_ = 0;
  token_ready_ = false;
  reported_fast_init_ = false;
  update_quick();
}

void SdCard::update_quick() {
  quick_ = Quick::None;
  if (!present_ || bad_mode_ != -1) return;
  if (busy_) {
    quick_ = Quick::Busy;
  } else if (state_ == State::WriteData && block_len_ < 512) {
    quick_ = Quick::Take;
    quick_left_ = static_cast<uint16_t>(512 - block_len_);
  } else if (state_ == State::Respond && out_pos_ + 1 < out_len_) {
    quick_ = Quick::Give;
    quick_left_ = static_cast<uint16_t>(out_len_ - 1 - out_pos_);
  } else if (state_ == State::ReadWait && !token_ready_) {
    quick_ = Quick::Wait;
  }
}

void SdCard::on_chip_select(bool level) {
  selected_ = !level;
  if (selected_) return;
  // Deselection ends any transaction; a block whose response token was not clocked out
  // was still taken, so its busy period runs.
  if (busy_after_out_) {
    busy_after_out_ = false;
    start_busy(busy_span_);
  }
  board_.cancel(token_event_);
  token_ready_ = false;
  out_len_ = out_pos_ = 0;
  frame_len_ = 0;
  state_ = State::Command;
  update_quick();
}

void SdCard::start_busy(Cycles span) {
  busy_ = true;
  update_quick();
  if (span == kNever) return;
  board_.counter("sd.busy_cycles") += span;
  // One busy period at a time; the destructor and power_cycle cancel it.
  board_.cancel(busy_event_);
  busy_event_ = board_.after(span, [this] {
    busy_ = false;
    update_quick();
  });
}

uint8_t SdCard::spi_exchange(uint8_t mosi, const SpiFrame &frame) {
  if (!present_) return 0xFF;
  if ((frame.mode != 0 && frame.mode != 3) || frame.lsb_first) [[unlikely]] {
    wrong_mode(frame);
    update_quick();
    return 0xFF;
  }
  bad_mode_ = -1;
  ++*bytes_counter_;
  const uint8_t miso = busy_ ? 0x00 : shift(mosi);
  update_quick();
  return miso;
}

// The card samples on the rising edge, most significant bit first: nothing it reads or sends
// makes sense.
void SdCard::wrong_mode(const SpiFrame &frame) {
  const int mode = frame.mode | (frame.lsb_first ? 4 : 0);
  if (bad_mode_ != mode) {
    bad_mode_ = mode;
    board_.diag("SD card clocked in SPI mode " + std::to_string(frame.mode) + (frame.lsb_first ? " LSB first" : ""));
  }
}

inline uint8_t SdCard::shift(uint8_t mosi) {
  uint8_t miso = 0xFF;
  if (state_ == State::ReadWait && token_ready_) {
    out_ = pending_;
    out_pos_ = 0;
    out_len_ = pending_len_;
    after_out_ = State::Command;
    state_ = State::Respond;
  }
  if (state_ == State::Respond) {
    miso = out_[out_pos_++];
    if (out_pos_ == out_len_) {
      state_ = after_out_;
      if (busy_after_out_) {
        busy_after_out_ = false;
        start_busy(busy_span_);
      }
    }
  }

  switch (state_) {
    case State::Command:
      if (frame_len_ == 0 && (mosi & 0xC0) != 0x40) break;  // idle bytes between frames
      frame_[frame_len_++] = mosi;
      if (frame_len_ == 6) {
        frame_len_ = 0;
        execute();
      }
      break;
    case State::WriteToken:
      if (mosi == 0xFE) {
        state_ = State::WriteData;
        block_len_ = 0;
      }
      break;
    case State::WriteData:
      if (block_len_ < 512) block_[block_len_] = mosi;
      if (++block_len_ == 514) finish_write();
      break;
    case State::Respond:
    case State::ReadWait:
      break;
  }
  return miso;
}

void SdCard::respond_r1(uint8_t r1) {
  const int ncr = std::clamp(timing_.ncr_bytes, 1, 8) - 1;
  std::memset(reply_, 0xFF, static_cast<size_t>(ncr));
  reply_[ncr] = r1;
  out_ = reply_;
  out_pos_ = 0;
  out_len_ = static_cast<uint16_t>(ncr + 1);
  after_out_ = State::Command;
  state_ = State::Respond;
}

// `data` may be pending_'s own data field (a block read in place).
void SdCard::queue_data_block(const uint8_t *data, size_t n) {
  pending_[0] = 0xFE;
  if (data != pending_ + 1) std::memmove(pending_ + 1, data, n);
  const uint16_t crc = crc16(pending_ + 1, n);
  pending_[n + 1] = static_cast<uint8_t>(crc >> 8);
  pending_[n + 2] = static_cast<uint8_t>(crc);
  pending_len_ = static_cast<uint16_t>(n + 3);
  after_out_ = State::ReadWait;
  token_ready_ = false;
  // One token at a time (commands are ignored until it is sent or the card deselected); the
  // destructor and power_cycle cancel it.
  board_.cancel(token_event_);
  token_event_ = board_.after(access_, [this] {
    token_ready_ = true;
    update_quick();
  });
}

void SdCard::execute() {
  const uint8_t index = frame_[0] & 0x3F;
  const uint32_t arg = static_cast<uint32_t>(frame_[1]) << 24 | static_cast<uint32_t>(frame_[2]) << 16 |
                       static_cast<uint32_t>(frame_[3]) << 8 | frame_[4];
  const bool crc_ok = (crc7(frame_, 5) << 1 | 1) == frame_[5];
  if (!cmd_counters_[index]) cmd_counters_[index] = &board_.counter("sd.cmd" + std::to_string(index));
  ++*cmd_counters_[index];

  if (!spi_mode_) {
    // SD mode: only a CMD0 with chip select low and a good CRC switches to SPI mode; the
    // card answers nothing on MISO before that.
    if (index != 0 || !crc_ok) {
      note_command(index, arg, 0xFF);
      return;
    }
    spi_mode_ = true;
  }

  const bool app = app_cmd_;
  app_cmd_ = false;
  uint8_t r1 = 0;
  if (refused(index, r1)) {
    // r1 as given
  } else if (kind_ != SdCardKind::SdscV1 && execute_v2(index, arg, crc_ok, app)) {
    return;
  } else if (index == 0) {
    if (!crc_ok) {
      r1 = static_cast<uint8_t>(r1_flags() | R1_CRC_ERROR);
    } else {
      idle_ = true;
      op_cond_count_ = 0;
      r1 = R1_IDLE;
    }
  } else if (index == 1) {
    if (idle_ && !never_ready_ && ++op_cond_count_ > idle_tries_) idle_ = false;
    r1 = r1_flags();
  } else if (idle_) {
    r1 = R1_IDLE | R1_ILLEGAL;
  } else {
    switch (index) {
      case 9: case 10: {
        if (board_.spi0().frame().clock_hz > 25'000'000)
          board_.diag("SD card clocked above 25 MHz");
        uint8_t reg[16] = {};
        if (index == 9 && high_capacity()) {
          // CSD structure 2.0 (SD spec 5.3.3): READ_BL_LEN 9, C_SIZE in bytes 7 to 9.
          const uint8_t csd[15] = {0x40, 0x0E, 0x00, 0x32, 0x5B, 0x59, 0x00,
                                   static_cast<uint8_t>(csd_c_size_v2_ >> 16 & 0x3F),
                                   static_cast<uint8_t>(csd_c_size_v2_ >> 8),
                                   static_cast<uint8_t>(csd_c_size_v2_),
                                   0x7F, 0x80, 0x0A, 0x40, 0x00};
          std::memcpy(reg, csd, sizeof csd);
        } else if (index == 9) {
          reg[0] = 0x00;  // CSD structure 1.0
          reg[1] = 0x26;  // TAAC 1.5 ms
          reg[2] = 0x00;  // NSAC
          reg[3] = 0x32;  // TRAN_SPEED 25 MHz
          reg[4] = 0x5F;  // CCC 0x5F5
          reg[5] = static_cast<uint8_t>(0x50 | csd_bl_len_);
          reg[6] = static_cast<uint8_t>(0x80 | (csd_c_size_ >> 10));  // READ_BL_PARTIAL
          reg[7] = static_cast<uint8_t>(csd_c_size_ >> 2);
          reg[8] = static_cast<uint8_t>((csd_c_size_ & 3) << 6 | 0x2D);  // VDD_R_CURR
          reg[9] = static_cast<uint8_t>(0xB4 | (csd_mult_ >> 1));         // VDD_W_CURR
          reg[10] = static_cast<uint8_t>((csd_mult_ & 1) << 7 | 0x7F);    // ERASE_BLK_EN, SECTOR_SIZE
          reg[11] = 0x80;  // SECTOR_SIZE low bit, WP_GRP_SIZE 0
          reg[12] = 0x0A;  // R2W_FACTOR 2, WRITE_BL_LEN 9 (high bits)
          reg[13] = 0x40;  // WRITE_BL_LEN low bits
          reg[14] = 0x00;  // not a copy, not write protected, hard-disk-like file system
        } else {
          reg[0] = id_.manufacturer;
          std::memcpy(reg + 1, id_.oem, 2);
          std::memcpy(reg + 3, id_.product, 5);
          reg[8] = id_.revision;
          reg[9] = static_cast<uint8_t>(id_.serial >> 24);
          reg[10] = static_cast<uint8_t>(id_.serial >> 16);
          reg[11] = static_cast<uint8_t>(id_.serial >> 8);
          reg[12] = static_cast<uint8_t>(id_.serial);
          reg[13] = static_cast<uint8_t>(id_.year >> 4);
          reg[14] = static_cast<uint8_t>((id_.year & 0x0F) << 4 | (id_.month & 0x0F));
        }
        reg[15] = static_cast<uint8_t>(crc7(reg, 15) << 1 | 1);
        r1 = 0;
        respond_r1(r1);
        access_ = timing_.info_access;
        queue_data_block(reg, 16);
        note_command(index, arg, r1);
        return;
      }
      case 16:
        r1 = arg == 512 ? 0 : R1_PARAMETER_ERROR;
        break;
      case 17: case 24: {
        // A high-capacity card takes block numbers (SD spec 7.2.3).
        const uint64_t offset = high_capacity() ? uint64_t{arg} << 9 : arg;
        if (offset % 512 != 0) {
          r1 = R1_ADDRESS_ERROR;
        } else if (offset + 512 > capacity_) {
          r1 = R1_PARAMETER_ERROR;
        } else {
          respond_r1(0);
          block_address_ = offset;
          if (index == 17) {
            read_image(offset, pending_ + 1, 512);
            ++board_.counter("sd.block_reads");
            access_ = timing_.read_access;
            queue_data_block(pending_ + 1, 512);
          } else {
            after_out_ = State::WriteToken;
          }
          note_command(index, arg, 0);
          return;
        }
        break;
      }
      default:
        r1 = R1_ILLEGAL;
        break;
    }
  }
  respond_r1(r1);
  note_command(index, arg, r1);
  if (r1 & R1_ILLEGAL) ++board_.counter("sd.illegal_commands");
  if (index <= 1 && !reported_fast_init_ && board_.spi0().frame().clock_hz > 400'000) {
    reported_fast_init_ = true;
    board_.diag("SD card identified at " + std::to_string(board_.spi0().frame().clock_hz) +
                " Hz, above the 400 kHz of the identification mode");
  }
}

// The commands of a version 2 card (SD spec 7.2.1, 7.3.1.3): CMD8, CMD55/ACMD41, CMD58, and
// CMD1 refused by a high-capacity card. Returns false for the commands it leaves to the
// version 1 behaviour.
bool SdCard::execute_v2(uint8_t index, uint32_t arg, bool crc_ok, bool app) {
  uint8_t r1 = r1_flags();
  uint32_t extra = 0;  // R7 / R3: four bytes after R1
  bool has_extra = false;
  if (index == 0) {
    op_cond_started_ = false;
    return false;
  } else if (index == 8) {
    // CMD8's CRC is checked even in SPI mode. The card echoes the check pattern and the
    // voltage range it accepts (0x1: 2.7 to 3.6 V).
    if (!crc_ok) {
      r1 = static_cast<uint8_t>(r1 | R1_CRC_ERROR);
    } else {
      has_extra = true;
      extra = (arg & 0x100) | (arg & 0xFF);
    }
  } else if (index == 55) {
    app_cmd_ = true;
  } else if (index == 41 && app) {
    if (!op_cond_started_) {
      op_cond_started_ = true;
      op_cond_ready_at_ = board_.now() + timing_.op_cond_busy;
    }
    // A high-capacity card asked without HCS never leaves the idle state.
    const bool hcs = arg & 0x40000000u;
    if (idle_ && !never_ready_ && (hcs || !high_capacity()) && board_.now() >= op_cond_ready_at_)
      idle_ = false;
    r1 = r1_flags();
  } else if (index == 58) {
    has_extra = true;
    extra = 0x00FF8000u;  // 2.7 to 3.6 V
    if (!idle_) extra |= 0x80000000u | (high_capacity() ? 0x40000000u : 0);
  } else if (index == 1 && high_capacity()) {
    r1 = static_cast<uint8_t>(r1 | R1_ILLEGAL);
    ++board_.counter("sd.illegal_commands");
  } else {
    return false;
  }
  respond_r1(r1);
  if (has_extra)
    for (int shift = 24; shift >= 0; shift -= 8) reply_[out_len_++] = static_cast<uint8_t>(extra >> shift);
  note_command(index, arg, r1);
  return true;
}

void SdCard::finish_write() {
  ++writes_;
  uint8_t token;
  if (fail_writes_ > 0) {
    --fail_writes_;
    token = DATA_WRITE_ERROR;
    ++board_.counter("sd.write_errors");
  } else if (cut_after_ && torn_bytes_ && writes_accepted_ + 1 == cut_after_) {
    // The power goes while the block is programmed: part of it new, the rest old.
    write_image(block_address_, block_, torn_bytes_);
    cut_after_ = 0;
    torn_bytes_ = 0;
    ++board_.counter("sd.torn_writes");
    power_cycle();
    board_.cpu_halt("power cut during SD block write " + std::to_string(writes_accepted_ + 1));
    return;
  } else {
    write_image(block_address_, block_, sizeof(block_));
    ++writes_accepted_;
    ++board_.counter("sd.block_writes");
    token = DATA_ACCEPTED;
  }
  Cycles span = timing_.write_busy;
  if (long_once_) {
    span = long_once_;
    long_once_ = 0;
  } else if (timing_.long_busy_every && writes_ % timing_.long_busy_every == 0) {
    span = timing_.long_busy;
  }
  if (busy_forever_ && token == DATA_ACCEPTED) span = kNever;
  reply_[0] = token;
  out_ = reply_;
  out_pos_ = 0;
  out_len_ = 1;
  after_out_ = State::Command;
  state_ = State::Respond;
  busy_after_out_ = true;
  busy_span_ = span;

  if (cut_after_ && token == DATA_ACCEPTED && writes_accepted_ == cut_after_) {
    cut_after_ = 0;
    power_cycle();
    board_.cpu_halt("power cut after SD block write " + std::to_string(writes_accepted_));
  }
}

}  // namespace sim
