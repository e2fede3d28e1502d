// The one-block cache against a shadow copy: any sequence of reads, interval reads, writes
// and syncs of any offset and length must read back what was written, and after a sync the
// card must hold it. The card refuses block writes or reads on request: a failed write may
// leave each byte of its range old or new, never anything else, and reads still agree with
// the shadow. Accesses that reach past the card's end fail.
// Input: records of 6 bytes {op, offset (3 bytes), length (2 bytes)}, at most 24, over an
// 8 KiB window.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/devices/sd_card.h"
#include "storage/sd_raw.h"

namespace {

constexpr uint32_t kWindow = 8 * 1024;  // 16 blocks: plenty of evictions

struct Rig {
  std::string path = "/tmp/fuzz_sd_cache_" + std::to_string(::getpid()) + ".img";
  std::unique_ptr<sim::Board> board;
  std::unique_ptr<sim::SdCard> card;
  Rig() {
    ::unlink(path.c_str());
    sim::SdCard::create_image(path, 1 << 20);
    board = std::make_unique<sim::Board>();
    card = std::make_unique<sim::SdCard>(*board, path);
    uint8_t ok = 0;
    board->call([&] { ok = sd_raw_init(); });
    if (!ok) std::abort();
  }
  ~Rig() { ::unlink(path.c_str()); }
};

Rig &rig() {
  static Rig r;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Rig &r = rig();
  // The card's command log would grow through the whole campaign: nothing here reads it.
  r.card->clear_log();
  static std::vector<uint8_t> shadow(kWindow + 65536), buf(65536);
  // Every input ends with a sync: the card holds everything, the cache is clean.
  r.card->read_image(0, shadow.data(), shadow.size());
  uint8_t ok = 0;

  uint8_t stamp = 1;
  bool next_armed = false;  // the record before asked the card to refuse something
  for (size_t i = 0; i + 6 <= size && i < 6 * 24; i += 6) {
    const uint8_t op = data[i] % 6;
    const uint32_t offset = (data[i + 1] | data[i + 2] << 8 | data[i + 3] << 16) % kWindow;
    const uint16_t length = static_cast<uint16_t>((data[i + 4] | data[i + 5] << 8) % 1100);
    const bool armed = next_armed;
    next_armed = op == 4;
    if (!armed && op != 4) {
      r.card->fail_writes(0);
      r.card->clear_refusals();
    }
    if (op == 3) {
      // An interval read: records in turn, each checked as it comes; the handler may stop it.
      struct Ctx {
        const std::vector<uint8_t> *shadow;
        uint16_t interval;
        unsigned records, stop_after;
      } ctx{&shadow, static_cast<uint16_t>(1 + length % 97), 0, static_cast<unsigned>(data[i + 1] % 8)};
      auto handler = [](uint8_t *b, uint32_t at, void *p) -> uint8_t {
        auto *c = static_cast<Ctx *>(p);
        if (std::memcmp(b, c->shadow->data() + at, c->interval) != 0) std::abort();
        return ++c->records != c->stop_after;
      };
      r.board->call([&] { ok = sd_raw_read_interval(offset, buf.data(), ctx.interval, length, handler, &ctx); });
      const unsigned whole = length / ctx.interval;
      const unsigned expected = ctx.stop_after && ctx.stop_after < whole ? ctx.stop_after : whole;
      // A refused block read ends it early with 0; the records read were checked.
      if (!(armed && !ok) && (ok != (length >= ctx.interval) || ctx.records != expected)) std::abort();
      continue;
    }
    if (op == 4) {
      // The card refuses the next block writes (or one block read) for the next record.
      if (length & 1)
        r.card->refuse(17, 0x04, 1);
      else
        r.card->fail_writes(1 + length % 3);
      continue;
    }
    if (op == 5) {
      // Past the card's end: the cache first written back, afterwards brought up again.
      r.card->fail_writes(0);
      r.card->clear_refusals();
      r.board->call([&] { ok = sd_raw_sync(); });
      if (!ok) std::abort();
      const uint32_t cap = r.card->capacity();
      const uint32_t at = cap - 1 - offset % 1024;
      const uint16_t n = static_cast<uint16_t>(cap - at + 1 + length % 600);
      r.board->call([&] { ok = sd_raw_read(at, buf.data(), n); });
      if (ok) std::abort();  // it reaches past the end
      r.board->call([&] { ok = sd_raw_init(); });
      if (!ok) std::abort();
      continue;
    }
    if (op == 0) {
      r.board->call([&] { ok = sd_raw_read(offset, buf.data(), length); });
      if (ok && std::memcmp(buf.data(), shadow.data() + offset, length) != 0) std::abort();
      if (!ok && !armed) std::abort();
      if (!ok) {
        // Refused (the read or the write-back before it): nothing lost, the next read works.
        r.card->clear_refusals();
        r.card->fail_writes(0);
        r.board->call([&] { ok = sd_raw_read(offset, buf.data(), length); });
        if (!ok || std::memcmp(buf.data(), shadow.data() + offset, length) != 0) std::abort();
      }
    } else if (op == 1) {
      for (uint16_t k = 0; k < length; ++k) buf[k] = static_cast<uint8_t>(stamp + k * 31);
      ++stamp;
      r.board->call([&] { ok = sd_raw_write(offset, buf.data(), length); });
      if (!ok && !armed) std::abort();
      if (ok) {
        std::memcpy(shadow.data() + offset, buf.data(), length);
      } else {
        // Refused: each byte of the range old or new, as the cache now shows it.
        r.card->fail_writes(0);
        r.card->clear_refusals();
        static std::vector<uint8_t> view(65536);
        r.board->call([&] { ok = sd_raw_read(offset, view.data(), length); });
        if (!ok) std::abort();
        for (uint16_t k = 0; k < length; ++k) {
          if (view[k] != buf[k] && view[k] != shadow[offset + k]) std::abort();
          shadow[offset + k] = view[k];
        }
      }
    } else {
      r.board->call([&] { ok = sd_raw_sync(); });
      // A refused write-back leaves the block dirty: the next sync writes it.
      if (!ok && !armed) std::abort();
    }
  }
  r.card->fail_writes(0);
  r.card->clear_refusals();
  r.board->call([&] { ok = sd_raw_sync(); });
  std::vector<uint8_t> img(shadow.size());
  r.card->read_image(0, img.data(), img.size());
  if (!ok || img != shadow) std::abort();
  return 0;
}
