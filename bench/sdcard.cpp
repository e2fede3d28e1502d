// SD card figures from the simulator's counters: what the formatter, single block operations
// and a logging pattern cost on the card and in simulated time, and the simulator's speed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "board/lpc214x.h"
#include "sim/board.h"
#include "sim/devices/sd_card.h"
#include "storage/sd_format.h"
#include "storage/sd_raw.h"

namespace {

struct Span {
  sim::Board &board;
  sim::Cycles start;
  uint64_t bytes, cmd17, cmd24, busy;
  explicit Span(sim::Board &b)
      : board(b), start(b.now()), bytes(b.counter("sd.bytes")), cmd17(b.counter("sd.cmd17")),
        cmd24(b.counter("sd.cmd24")), busy(b.counter("sd.busy_cycles")) {}
  void print(const char *what, double per = 1) const {
    std::printf("%-44s %9.3f ms  %8.0f SPI bytes  %6.2f CMD17  %6.2f CMD24  %7.3f ms busy\n", what,
                sim::to_ms(board.now() - start) / per, (board.counter("sd.bytes") - bytes) / per,
                (board.counter("sd.cmd17") - cmd17) / per, (board.counter("sd.cmd24") - cmd24) / per,
                sim::to_ms(board.counter("sd.busy_cycles") - busy) / per);
  }
};

}  // namespace

int main() {
  const std::string path = "/tmp/bench_sdcard_" + std::to_string(::getpid()) + ".img";
  sim::SdCard::create_image(path, 600ull << 20);
  {
    sim::Board board;
    sim::SdCard card(board, path);
    const auto wall0 = std::chrono::steady_clock::now();

    std::printf("per operation (after the first line: SPI0 mode 0 at 937.5 kHz, default card timing)\n");
    {
      Span s(board);
      board.call([] { format_card(static_cast<char>(FORMAT_CARD_GUARD)); });
      s.print("format_card (whole)");
    }
    board.call([] {
      sd_raw_init();
      S0SPCR = 0x20;
      S0SPCCR = 64;
    });
    static uint8_t buf[512];
    {
      Span s(board);
      board.call([] { sd_raw_read(100, buf, 16); });
      s.print("sd_raw_read, cached block");
    }
    {
      Span s(board);
      for (uint32_t i = 0; i < 100; ++i) board.call([i] { sd_raw_read(0x100000 + i * 512, buf, 512); });
      s.print("sd_raw_read of a new block", 100);
    }
    {
      Span s(board);
      for (uint32_t i = 0; i < 100; ++i)
        board.call([i] {
          sd_raw_write(0x200000 + i * 512, buf, 512);
          sd_raw_sync();
        });
      s.print("whole-block write + sd_raw_sync", 100);
    }
    {
      // The log files' pattern: 400-byte appends, each followed by a sync.
      Span s(board);
      for (uint32_t i = 0; i < 1000; ++i)
        board.call([i] {
          sd_raw_write(0x300000 + i * 400, buf, 400);
          sd_raw_sync();
        });
      s.print("400-byte append + sd_raw_sync", 1000);
      std::printf("%-44s %9.1f card bytes written per byte logged\n", "",
                  (board.counter("sd.cmd24") - s.cmd24) * 512.0 / (1000 * 400));
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    std::printf("simulator: %.0f SPI bytes, %.2f s simulated, %.2f s wall, %.0f SPI bytes/s wall\n",
                double(board.counter("sd.bytes")), sim::to_seconds(board.now()), wall,
                board.counter("sd.bytes") / wall);
  }
  ::unlink(path.c_str());
  return 0;
}
