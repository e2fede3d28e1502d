// USB mass-storage copy rate in simulated time: a host reads a card through READ(10) in
// 64 KiB commands and one block at a time, writes through WRITE(10), and copies the files of
// a FAT16 volume as a PC does; each rate is set against what the SPI0 clock the block device
// uses (7.5 MHz, 8 clocks a byte) allows. The card model's access time (0.5 ms before a
// block's data token) and write busy (1.5 ms) count in. Also the simulator's own speed.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "console/rprintf.h"
#include "console/serial.h"
#include "sim/board.h"
#include "sim/chip/spi0.h"
#include "sim/chip/usb_device.h"
#include "sim/devices/sd_card.h"
#include "sim/devices/usb_host.h"
#include "usb/main_msc.h"

namespace {

constexpr double kSpiBytesPerSecond = 60e6 / 8 / 8;  // S0SPCCR 8: 7.5 MHz, 8 clocks a byte

void entry() {
  init_serial1(4800);
  rprintf_devopen(putc_serial1);
  main_msc();
}

// The commands run back to back in one host task, timed from inside it.
sim::UsbTask<sim::Cycles> read_range(sim::Board &board, sim::UsbHost &host, uint32_t lba, uint32_t count,
                                     uint16_t per_command) {
  const sim::Cycles t0 = board.now();
  for (uint32_t done = 0; done < count; done += per_command) {
    sim::UsbHost::Command c = co_await host.read10(lba + done, per_command);
    if (!c.transport_ok || c.status() != 0) std::fprintf(stderr, "bench_usb: READ(10) failed\n");
  }
  co_return board.now() - t0;
}

sim::UsbTask<sim::Cycles> write_range(sim::Board &board, sim::UsbHost &host, uint32_t lba, uint32_t count,
                                      uint16_t per_command) {
  const sim::Cycles t0 = board.now();
  std::vector<uint8_t> data(per_command * 512u, 0xA5);
  for (uint32_t done = 0; done < count; done += per_command) {
    sim::UsbHost::Command c = co_await host.write10(lba + done, data);
    if (!c.transport_ok || c.status() != 0) std::fprintf(stderr, "bench_usb: WRITE(10) failed\n");
  }
  co_return board.now() - t0;
}

double kib_per_s(uint64_t bytes, sim::Cycles span) { return bytes / 1024.0 / sim::to_seconds(span); }

void report(const char *what, uint64_t bytes, sim::Cycles span) {
  const double rate = bytes / sim::to_seconds(span);
  std::printf("%-34s %8.1f KiB/s  %5.1f %% of SPI0 at 7.5 MHz (%.0f KiB/s)\n", what, kib_per_s(bytes, span),
              100.0 * rate / kSpiBytesPerSecond, kSpiBytesPerSecond / 1024);
}

}  // namespace

int main() {
  const std::string dir = "/tmp/bench_usb_" + std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0755);
  const std::string card_path = dir + "/card.img";
  const uint64_t card_bytes = 16u << 20;
  sim::SdCard::create_image(card_path, card_bytes);
  // A FAT16 volume at 1 MiB with one 1 MiB file and a few small ones, when mtools is there.
  const uint32_t start = 2048;
  const std::string img = "'" + card_path + "'@@1M";
  bool have_volume =
      std::system(("mkfs.fat -F 16 -s 4 --offset 2048 -n LOGGER '" + card_path + "' " +
                   std::to_string((card_bytes / 512 - start) / 2) + " >/dev/null 2>&1")
                      .c_str()) == 0;
  if (have_volume) {
    const std::string big = dir + "/big", small = dir + "/small";
    std::system(("head -c 1048576 /dev/urandom > '" + big + "'; head -c 30000 /dev/urandom > '" + small + "'").c_str());
    have_volume = std::system(("MTOOLS_SKIP_CHECK=1 mcopy -i " + img + " '" + big + "' ::LOG00001.CSV && "
                               "MTOOLS_SKIP_CHECK=1 mcopy -i " + img + " '" + small + "' ::NMEA0001.TXT && "
                               "MTOOLS_SKIP_CHECK=1 mcopy -i " + img + " '" + small + "' ::LOG00002.CSV")
                                  .c_str()) == 0;
  }
  sim::Board board;
  sim::UsbDevice usb(board);
  sim::SdCard card(board, card_path);
  if (have_volume) {
    uint8_t mbr[512];
    card.read_image(0, mbr, 512);
    mbr[0x1BE + 4] = 0x06;
    const uint32_t count = card_bytes / 512 - start;
    for (int i = 0; i < 4; i++) {
      mbr[0x1BE + 8 + i] = static_cast<uint8_t>(start >> (8 * i));
      mbr[0x1BE + 12 + i] = static_cast<uint8_t>(count >> (8 * i));
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    card.write_image(0, mbr, 512);
  }
  sim::UsbHost host(board, usb);
  const auto wall0 = std::chrono::steady_clock::now();
  board.power_up(entry);
  host.plug_in(false);
  if (!host.wait(host.enumerate()) || !host.wait(host.scsi_init())) {
    std::fprintf(stderr, "bench_usb: enumeration failed\n");
    return 1;
  }
  const sim::Cycles enumerated = board.now();
  std::printf("enumerated and ready after         %8.1f ms of simulated time\n", sim::to_ms(enumerated));

  // Raw reads: 2 MiB in 64 KiB commands; then single blocks, as a driver that asks one at a time.
  const uint64_t spi_before = board.spi0().bytes();
  const uint32_t read_blocks = 4096;
  report("READ(10), 64 KiB commands", read_blocks * 512ull,
         host.wait(read_range(board, host, 0, read_blocks, 128)));
  std::printf("  SPI0 bytes per block read          %8.1f (512 data, the rest command, token wait, CRC)\n",
              static_cast<double>(board.spi0().bytes() - spi_before) / read_blocks);
  report("READ(10), one block a command", 256 * 512ull, host.wait(read_range(board, host, 0, 256, 1)));
  // Writes: 512 KiB in 64 KiB commands, near the end of the card.
  const uint32_t first = static_cast<uint32_t>(card_bytes / 512) - 1024;
  report("WRITE(10), 64 KiB commands", 1024 * 512ull, host.wait(write_range(board, host, first, 1024, 128)));

  if (have_volume) {
    auto rep = host.wait(host.copy_files(dir + "/copy.img"));
    uint64_t bytes = 0;
    for (const auto &f : rep.files) bytes += f.size;
    if (rep.ok) {
      report("copy of every file, as a PC", bytes, rep.finished - rep.started);
      std::printf("  files %zu, %llu file bytes, %llu blocks read\n", rep.files.size(),
                  static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(rep.blocks_read));
    } else {
      std::printf("copy failed: %s\n", rep.error.c_str());
    }
  } else {
    std::printf("copy of every file: skipped (mkfs.fat / mcopy not found)\n");
  }
  std::printf("bulk IN NAKs %llu, host transactions %llu, reset recoveries %llu\n",
              static_cast<unsigned long long>(board.counter("usb.naks")),
              static_cast<unsigned long long>(board.counter("host.transactions")),
              static_cast<unsigned long long>(board.counter("host.reset_recoveries")));

  // The simulator's speed, and the idle cost of the polling loop.
  const sim::Cycles busy_end = board.now();
  const double wall_busy = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const auto idle0 = std::chrono::steady_clock::now();
  board.run_for(sim::seconds(1));
  const double wall_idle = std::chrono::duration<double>(std::chrono::steady_clock::now() - idle0).count();
  std::printf("simulator: %.2f simulated s in %.2f s (transfers), idle polling %.2f s a simulated s\n",
              sim::to_seconds(busy_end), wall_busy, wall_idle);
  host.unplug();
  board.run_for(sim::ms(5));
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
