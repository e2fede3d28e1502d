// An SD card in SPI mode on SPI0, chip select P0.7, backed by a plain disk image file (byte 0
// of the file is byte 0 of the card), so that PC tools read what the firmware wrote. SD
// Physical Layer Simplified Specification v2, ch. 7 (SPI mode). What follows describes the
// default kind, a version 1 standard-capacity card; SdCardKind below lists what the version
// 2, SDHC and SDXC kinds add.
//
// Protocol, byte by byte while P0.7 is low (SPI mode 0 or 3, most significant bit first):
// - A command frame is six bytes: 01 index, four argument bytes (most significant first),
//   CRC7 << 1 | 1. The CRC is checked on CMD0 only (the card leaves SD mode with it; CRC
//   checking is off in SPI mode). R1 follows after 1 to 8 bytes (NCR, a setting).
// - The card stays in the idle state after CMD0 until CMD1 has been sent `idle_tries` times.
//   While idle only CMD0 and CMD1 are taken; other commands answer idle | illegal command.
// - CMD9 / CMD10: R1, then the data token 0xFE, the 16 bytes of the CSD (structure version 1,
//   capacity = the image size rounded down to whole C_SIZE units, at most 2 GiB) or the CID,
//   and a CRC16.
// - CMD16: 512 accepted; any other block length is a parameter error.
// - CMD17: R1, then 0xFF until the read's access time has passed, then 0xFE, 512 bytes, CRC16.
// - CMD24: R1; the card waits for the token 0xFE, takes 512 bytes and two CRC bytes, answers
//   the data-response token (0x05 accepted, 0x0D write error) and holds MISO low while busy.
//   An accepted block is in the image file at once: stopping the simulation at any moment
//   is a power cut that keeps every block the card acknowledged.
// - A block address that is not a multiple of 512 is an address error (R1 0x20); one past
//   the capacity a parameter error (R1 0x40). Any other command is illegal (R1 0x04).
// - Raising P0.7 abandons a response or a half-received block; a busy card stays busy and
//   holds MISO low again when it is reselected.
//
// Presence: an inserted card pulls P0.7 up (its 50 kOhm pull-up on CD/DAT3, SD spec 6.2),
// the board pulls it down weakly, so P0.7 read as an input says whether a card is there.
//
// Timing (settings, defaults of a typical standard-capacity card): read access time before
// the data token 0.5 ms; write busy 1.5 ms (real cards take 0.25 ms up to the 250 ms the SD
// spec allows); every Nth write, or one requested write, busy for a long time.
//
// Faults on request: no card; never leaves the idle state; a command index refused with a
// chosen R1; block writes answered with a write error; busy forever after a write; power cut
// (the CPU halts) right after the Nth accepted block write, or during it (a torn block).
//
// Counters: sd.cmd<N> per command index, sd.block_reads, sd.block_writes, sd.write_errors,
// sd.torn_writes, sd.illegal_commands, sd.bytes (bytes exchanged while selected),
// sd.busy_cycles (write busy time scheduled).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/devices/sd_image_file.h"
#include "sim/peripheral.h"
#include "sim/seam.h"

namespace sim {

class Board;

// sdsc-v1: a version 1 standard-capacity card (CMD8 and ACMD41 unknown, CMD1 only).
// sdsc-v2: a version 2 standard-capacity card: CMD8, ACMD41, CMD58 (CCS 0), and CMD1 still.
// sdhc / sdxc: high capacity (SD spec 5.3.3): CMD8, ACMD41 only with HCS, CMD58 with CCS 1,
// CMD1 illegal, CSD structure version 2, CMD17/CMD24 arguments are block numbers, up to
// 32 GiB / 2 TiB (smaller images are taken too, for quick tests).
enum class SdCardKind : uint8_t { SdscV1, SdscV2, Sdhc, Sdxc };
const char *sd_card_kind_name(SdCardKind kind);
// "sdsc-v1", "sdsc-v2", "sdhc", "sdxc"; false for anything else.
bool parse_sd_card_kind(const std::string &name, SdCardKind &kind);

struct SdCardTiming {
  int ncr_bytes = 1;                 // bytes before R1, 1 to 8
  // Version 2 kinds: ACMD41 answers idle until this long after the first ACMD41 (real cards
  // 50 to 500 ms, some up to the 1 s the SD spec allows).
  Cycles op_cond_busy = ms(100);
  Cycles read_access = us(500);      // CMD17 to data token
  Cycles info_access = us(50);       // CMD9 / CMD10 to data token
  Cycles write_busy = us(1500);      // after the data-response token of an accepted block
  Cycles long_busy = ms(200);
  uint32_t long_busy_every = 0;      // every Nth block write is long; 0: never
};

struct SdCardId {
  uint8_t manufacturer = 0x1D;
  char oem[2] = {'T', 'L'};
  char product[5] = {'S', 'I', 'M', 'S', 'D'};
  uint8_t revision = 0x10;
  uint32_t serial = 0x00C0FFEE;
  uint8_t year = 26;  // since 2000
  uint8_t month = 12;
};

class SdCard : public SpiDevice {
 public:
  struct Command {
    Cycles at;
    uint8_t index;
    uint32_t arg;
    uint8_t r1;
  };

  // Opens an existing image file (read and write). Throws std::runtime_error when the file
  // cannot be opened or is larger than the kind allows (2 GiB standard capacity).
  SdCard(Board &board, std::string image_path, SdCardTiming timing = {},
         SdCardKind kind = SdCardKind::SdscV1);
  ~SdCard() override;
  SdCard(const SdCard &) = delete;
  SdCard &operator=(const SdCard &) = delete;

  // Creates (or extends) a sparse image of `bytes` bytes; existing contents are kept.
  static void create_image(const std::string &path, uint64_t bytes);

  uint8_t spi_exchange(uint8_t mosi, const SpiFrame &frame) override;
  // The frames the card takes: SPI mode 0 or 3, most significant bit first.
  static constexpr bool frame_fits(const SpiFrame &frame) {
    return (frame.mode == 0 || frame.mode == 3) && !frame.lsb_first;
  }
  // A byte in a frame that fits, in one of the states most bytes meet (a block's bytes going
  // out or coming in, write busy, a read's wait for its token): what spi_exchange does,
  // inline, for SPI0's byte path; -1, with nothing changed, for any other state.
  [[gnu::always_inline]] int quick_byte(uint8_t mosi) {
    int miso;
    // Most bytes are a block's, read or written: those are tested first.
    if (quick_ == Quick::Give) {
      miso = out_[out_pos_++];
      if (--quick_left_ == 0) quick_ = Quick::None;  // the last byte changes the state
    } else if (quick_ == Quick::Take) {
      block_[block_len_++] = mosi;
      if (--quick_left_ == 0) quick_ = Quick::None;  // the CRC bytes follow
      miso = 0xFF;
    } else if (quick_ == Quick::Busy) {
      miso = 0x00;
    } else if (quick_ == Quick::Wait) {
      miso = 0xFF;
    } else {
      return -1;
    }
    ++*bytes_counter_;
    return miso;
  }
  // The card's side of SPI0's byte chain (sim/seam.h): the seam takes quick_byte's
  // steps on its own copy of the state, and hands it back with the chain's bytes for sd.bytes.
  void begin_chain(seam::Hot &h) {
    h.card = static_cast<uint8_t>(quick_);
    h.card_left = quick_left_;
    // Only the state's own buffer: outside Take, block_len_ may count the CRC's bytes too.
    h.give = quick_ == Quick::Give ? out_ + out_pos_ : nullptr;
    h.take = quick_ == Quick::Take ? block_ + block_len_ : nullptr;
  }
  void end_chain(const seam::Hot &h) {
    quick_ = static_cast<Quick>(h.card);
    quick_left_ = h.card_left;
    if (h.give) out_pos_ = static_cast<uint16_t>(h.give - out_);
    if (h.take) block_len_ = static_cast<int>(h.take - block_);
    *bytes_counter_ += h.bytes;
  }
  // spi_exchange for a frame that fits, its common states first.
  uint8_t exchange_fitting(uint8_t mosi, const SpiFrame &frame) {
    const int miso = quick_byte(mosi);
    return miso >= 0 ? static_cast<uint8_t>(miso) : spi_exchange(mosi, frame);
  }

  uint64_t capacity() const { return capacity_; }
  SdCardKind kind() const { return kind_; }
  bool high_capacity() const { return kind_ == SdCardKind::Sdhc || kind_ == SdCardKind::Sdxc; }
  SdCardTiming &timing() { return timing_; }
  SdCardId &id() { return id_; }
  // A fresh card state as after power-up: not yet in SPI mode, not busy. Contents stay.
  void power_cycle();

  // ---- faults ----
  void set_present(bool present);
  bool present() const { return present_; }
  void set_idle_tries(uint32_t tries) { idle_tries_ = tries; }  // CMD1s answered idle
  void set_never_ready(bool on) { never_ready_ = on; }
  // Refuse command `index` with `r1` the next `times` times (-1: always).
  void refuse(uint8_t index, uint8_t r1 = 0x04, int times = -1);
  void clear_refusals() { refusals_.clear(); }
  // The next `count` block writes are answered with a write error and not stored.
  void fail_writes(int count) { fail_writes_ = count; }
  // After the next accepted block write the card stays busy until power_cycle.
  void set_busy_forever(bool on) { busy_forever_ = on; }
  // The next accepted block write is busy for `busy` instead of the usual time.
  void long_busy_once(Cycles busy) { long_once_ = busy; }
  // The CPU halts (a power cut) right after the Nth accepted block write from now; 0: off.
  // With `torn_bytes` (1 to 511) the cut comes while the Nth block is being programmed: its
  // first `torn_bytes` bytes are new on the card, the rest as they were, and the write is
  // never acknowledged.
  void power_cut_after_writes(uint64_t n, uint16_t torn_bytes = 0) {
    cut_after_ = n ? writes_accepted_ + n : 0;
    torn_bytes_ = torn_bytes < 512 ? torn_bytes : 0;
  }

  // ---- observation ----
  // The latest commands, at most kLogCommands of them: a month's trip sends millions, and a
  // test or a bench looks at a few.
  static constexpr size_t kLogCommands = size_t{1} << 16;
  const std::deque<Command> &log() const { return log_; }
  void clear_log() { log_.clear(); }
  // Commands of `index` in the log.
  size_t count(uint8_t index) const;
  bool busy() const { return busy_; }
  uint64_t writes_accepted() const { return writes_accepted_; }
  // Direct access to the image, bypassing the protocol (fixtures and checks).
  void read_image(uint64_t offset, void *buf, size_t n) const;
  void write_image(uint64_t offset, const void *buf, size_t n);

 private:
  enum class State : uint8_t {
    Command,     // collecting a command frame
    Respond,     // shifting out queued bytes
    ReadWait,    // CMD17 accepted: 0xFF until the access time has passed
    WriteToken,  // CMD24 accepted: waiting for 0xFE
    WriteData,   // taking 512 data bytes and 2 CRC bytes
  };

  [[gnu::always_inline]] inline uint8_t shift(uint8_t mosi);  // a byte while selected, present, not busy
  // Which of quick_byte's states the card is in, from the state below; called after every
  // change of it outside quick_byte.
  void update_quick();
  void wrong_mode(const SpiFrame &frame);
  void on_chip_select(bool level);
  void execute();
  void respond_r1(uint8_t r1);
  void queue_data_block(const uint8_t *data, size_t n);
  void finish_write();
  void start_busy(Cycles span);
  bool refused(uint8_t index, uint8_t &r1);
  uint8_t r1_flags() const { return idle_ ? 0x01 : 0x00; }
  bool execute_v2(uint8_t index, uint32_t arg, bool crc_ok, bool app);

  Board &board_;
  std::string path_;
  SdImageFile file_;
  uint64_t capacity_ = 0;
  SdCardKind kind_ = SdCardKind::SdscV1;
  bool app_cmd_ = false;        // the last command was CMD55
  bool op_cond_started_ = false;
  Cycles op_cond_ready_at_ = 0;
  uint8_t csd_bl_len_ = 9, csd_mult_ = 7;
  uint16_t csd_c_size_ = 0;
  uint32_t csd_c_size_v2_ = 0;  // high capacity: C_SIZE of CSD structure 2.0
  SdCardTiming timing_;
  SdCardId id_;

  bool present_ = true;
  bool selected_ = false;
  bool spi_mode_ = false;  // after a CMD0 with the card selected
  bool idle_ = true;
  uint32_t idle_tries_ = 2;
  uint32_t op_cond_count_ = 0;
  bool never_ready_ = false;
  struct Refusal {
    uint8_t index;
    uint8_t r1;
    int times;
  };
  std::vector<Refusal> refusals_;
  int fail_writes_ = 0;
  bool busy_forever_ = false;
  Cycles long_once_ = 0;
  uint64_t cut_after_ = 0;
  uint16_t torn_bytes_ = 0;

  State state_ = State::Command;
  uint8_t frame_[6] = {};
  int frame_len_ = 0;
  // What the card shifts out next: out_len_ bytes at out_ (reply_ or pending_), from out_pos_.
  const uint8_t *out_ = nullptr;
  uint16_t out_pos_ = 0, out_len_ = 0;
  State after_out_ = State::Command;  // state once out_ has been shifted out
  bool busy_after_out_ = false;       // a write's busy begins after its response token
  Cycles busy_span_ = 0;
  uint8_t reply_[16] = {};            // NCR bytes, R1, R3 / R7; or a data-response token
  uint8_t pending_[1 + 512 + 2] = {}; // a read's token, data and CRC, sent once ready
  uint16_t pending_len_ = 0;
  Cycles access_ = 0;
  bool token_ready_ = false;
  uint64_t token_event_ = 0;
  uint64_t block_address_ = 0;  // byte offset in the image
  uint8_t block_[512] = {};
  int block_len_ = 0;

  bool busy_ = false;
  uint64_t busy_event_ = 0;
  uint64_t writes_ = 0;  // block writes seen, accepted or not (for long_busy_every)
  uint64_t writes_accepted_ = 0;

  std::deque<Command> log_;
  void note_command(uint8_t index, uint32_t arg, uint8_t r1);
  uint64_t *bytes_counter_ = nullptr;  // counted on every byte: held, not looked up
  uint64_t *cmd_counters_[64] = {};    // sd.cmd<N>, looked up once each
  int bad_mode_ = -1;  // last SPI mode reported as wrong
  // quick_byte's state: Give, a byte of out_ but its last; Take, one of a block's 512 data
  // bytes; Busy, write busy; Wait, a read's wait for its token. None for every other state,
  // and while the card is absent or a wrong mode was last reported (the next byte in a frame
  // that fits clears that on the general path).
  enum class Quick : uint8_t { None, Give, Take, Busy, Wait };
  static_assert(uint8_t(Quick::Give) == seam::kGive && uint8_t(Quick::Take) == seam::kTake &&
                uint8_t(Quick::Busy) == seam::kBusy && uint8_t(Quick::Wait) == seam::kWait &&
                uint8_t(Quick::None) == seam::kNone);
  Quick quick_ = Quick::None;
  uint16_t quick_left_ = 0;  // the bytes Give or Take has left
  bool reported_fast_init_ = false;
};

}  // namespace sim
