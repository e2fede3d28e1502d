// The one-block cache against a shadow copy: any sequence of reads, writes and syncs of any
// offset and length must read back what was written, and after a sync the card must hold it.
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
  static std::vector<uint8_t> shadow(kWindow + 65536), buf(65536);
  // Every input ends with a sync: the card holds everything, the cache is clean.
  r.card->read_image(0, shadow.data(), shadow.size());
  uint8_t ok = 0;

  uint8_t stamp = 1;
  for (size_t i = 0; i + 6 <= size && i < 6 * 24; i += 6) {
    const uint8_t op = data[i] % 3;
    const uint32_t offset = (data[i + 1] | data[i + 2] << 8 | data[i + 3] << 16) % kWindow;
    const uint16_t length = static_cast<uint16_t>((data[i + 4] | data[i + 5] << 8) % 1100);
    if (op == 0) {
      r.board->call([&] { ok = sd_raw_read(offset, buf.data(), length); });
      if (!ok || std::memcmp(buf.data(), shadow.data() + offset, length) != 0) std::abort();
    } else if (op == 1) {
      for (uint16_t k = 0; k < length; ++k) buf[k] = static_cast<uint8_t>(stamp + k * 31);
      ++stamp;
      r.board->call([&] { ok = sd_raw_write(offset, buf.data(), length); });
      if (!ok) std::abort();
      std::memcpy(shadow.data() + offset, buf.data(), length);
    } else {
      r.board->call([&] { ok = sd_raw_sync(); });
      if (!ok) std::abort();
    }
  }
  r.board->call([&] { ok = sd_raw_sync(); });
  std::vector<uint8_t> img(shadow.size());
  r.card->read_image(0, img.data(), img.size());
  if (!ok || img != shadow) std::abort();
  return 0;
}
