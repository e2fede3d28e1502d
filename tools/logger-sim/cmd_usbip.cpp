// logger-sim usbip: the logger in USB mass-storage mode on the simulated board, its USB port
// exported over USB/IP, so that a real host's drivers (Linux: vhci-hcd and `usbip attach`)
// use the card through the firmware's own USB stack.
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "sim/board.h"
#include "sim/chip/uart.h"
#include "sim/chip/usb_device.h"
#include "sim/devices/sd_card.h"
#include "sim/devices/usb_host.h"
#include "sim/usbip/usbip_server.h"

// Runs one USB/IP session from start to finish: it checks the listen address, builds the board,
// card, USB device, host and server, then powers the firmware up and attaches before serving. The
// port is opened before power-up, so a listen error ends the command with no firmware started.
// When serving ends, the board runs on until the firmware resets or a time limit passes, and the
// transfer figures are printed. Registration runs before main; the command itself runs from a
// callback during parsing.
int firmware_main();

namespace logger_sim {
namespace {

struct UsbipArgs {
  std::string card;
  std::string listen = "127.0.0.1:3240";
};

double kib_per_s(uint64_t bytes, sim::Cycles cycles) {
  // Zero cycles yields 0 instead of a division by zero; 2048 bytes in half a simulated second
  // gives 4 KiB/s.
  return cycles ? static_cast<double>(bytes) / 1024.0 / sim::to_seconds(cycles) : 0.0;
}

int cmd_usbip(const UsbipArgs &a) {
  const size_t colon = a.listen.rfind(':');
  const std::string host_part = colon == std::string::npos ? "" : a.listen.substr(0, colon);
  const std::string port_part = colon == std::string::npos ? "" : a.listen.substr(colon + 1);
  // Out of range on purpose: it survives when the port text is empty, too long or not all digits.
  // At most five digits reach stoul, so it cannot throw; "65536" converts and then fails the range
  // check.
  unsigned long port = 70000;
  if (!port_part.empty() && port_part.size() <= 5 && port_part.find_first_not_of("0123456789") == std::string::npos)
    port = std::stoul(port_part);
  in_addr parsed{};
  if (host_part.empty() || port > 65535 || ::inet_pton(AF_INET, host_part.c_str(), &parsed) != 1) {
    std::fprintf(stderr, "logger-sim usbip: --listen takes ADDRESS:PORT (an IPv4 address, a port up to 65535), not '%s'\n",
                 a.listen.c_str());
    return 2;
  }

  sim::Board board;
  // Declared outside the try block so the card outlives it, and after the board so early returns
  // destroy the card first.
  std::unique_ptr<sim::SdCard> card;
  try {
    card = std::make_unique<sim::SdCard>(board, a.card);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "logger-sim usbip: %s\n", e.what());
    return 1;
  }
  sim::UsbDevice usb(board);
  sim::UsbHost host(board, usb);
  sim::UsbipServer server(board, usb, host);
  if (std::string e = server.listen(host_part, static_cast<uint16_t>(port)); !e.empty()) {
    std::fprintf(stderr, "logger-sim usbip: %s\n", e.c_str());
    return 1;
  }
  // The cable goes in as the logger runs: it closes its log files and serves the card.
  board.power_up([] { firmware_main(); });
  if (std::string e = server.attach(); !e.empty()) {
    std::fprintf(stderr, "logger-sim usbip: %s\n", e.c_str());
    // A card the firmware cannot open keeps it restarting before it looks at the cable.
    const std::string &t = board.uart1().transcript();
    // Starts with one empty line so back() is valid from the first character. Carriage returns and
    // other unprintable bytes are dropped.
    std::vector<std::string> lines(1);
    for (char c : t) {
      if (c == '\n') lines.emplace_back();
      else if (c >= 0x20 && c < 0x7F) lines.back().push_back(c);
    }
    // A transcript ending in a newline leaves an empty last entry, which would use up one of the
    // three lines shown.
    if (lines.back().empty()) lines.pop_back();
    if (!lines.empty()) std::fprintf(stderr, "  the firmware's console ended with:\n");
    // Five lines start at index 2; the size test keeps the unsigned subtraction from wrapping on
    // short transcripts.
    for (size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); i++)
      std::fprintf(stderr, "  | %s\n", lines[i].c_str());
    board.power_off();
    return 1;
  }
  std::printf("logger-sim usbip: %s exported as bus id 1-1 on %s:%u (USB/IP has no authentication: "
              "whoever reaches this port can read and write the card)\n",
              a.card.c_str(), host_part.c_str(), server.port());
  std::printf("  attach with: usbip --tcp-port %u attach -r %s -b 1-1\n", server.port(), host_part.c_str());
  // Piped stdout is normally buffered, so without the flush a waiting script might not see the
  // port until serving ends.
  std::fflush(stdout);

  const auto wall_start = std::chrono::steady_clock::now();
  const sim::Cycles sim_start = board.now();
  // The error is held until the end, so a failed session still gets the shutdown and the report.
  const std::string error = server.serve();
  // The cable is out: the firmware leaves USB mode and restarts through the watchdog; the
  // simulation stops at that reset, before the logger begins new log files.
  bool reset = false;
  board.before_reset = [&reset](const std::string &) { reset = true; };
  // Waits at most 1000 steps of 1 ms, one simulated second, then carries on even if no reset came.
  for (int i = 0; i < 1000 && !reset && !board.firmware_halted(); i++) board.run_for(sim::ms(1));
  // The hook refers to a local that is destroyed before the board, so it must not stay installed.
  board.before_reset = nullptr;
  board.power_off();
  card.reset();

  const auto &f = server.figures();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const double simulated = sim::to_seconds(board.now() - sim_start);
  std::printf("logger-sim usbip: session over after %.3f s simulated, %.3f s wall; %llu URBs\n", simulated, wall,
              static_cast<unsigned long long>(f.urbs));
  std::printf("  READ(10):  %llu commands, %llu KiB in %.3f s simulated: %.0f KiB/s\n",
              static_cast<unsigned long long>(f.read_commands), static_cast<unsigned long long>(f.read_bytes / 1024),
              sim::to_seconds(f.read_cycles), kib_per_s(f.read_bytes, f.read_cycles));
  std::printf("  WRITE(10): %llu commands, %llu KiB in %.3f s simulated: %.0f KiB/s\n",
              static_cast<unsigned long long>(f.write_commands), static_cast<unsigned long long>(f.write_bytes / 1024),
              sim::to_seconds(f.write_cycles), kib_per_s(f.write_bytes, f.write_cycles));
  // Above 1 means faster than real time: 2 s simulated in 4 s wall prints 0.50.
  std::printf("  with a URB in progress: %.3f s simulated in %.3f s wall (%.2f simulated s per wall s)\n",
              sim::to_seconds(f.busy_cycles), f.busy_wall_s,
              f.busy_wall_s > 0 ? sim::to_seconds(f.busy_cycles) / f.busy_wall_s : 0.0);
  std::printf("  usb.misuse %llu, usbip.bad_requests %llu, usbip.unlinks %llu\n",
              static_cast<unsigned long long>(board.counter("usb.misuse")),
              static_cast<unsigned long long>(board.counter("usbip.bad_requests")),
              static_cast<unsigned long long>(board.counter("usbip.unlinks")));
  if (!error.empty()) {
    std::fprintf(stderr, "logger-sim usbip: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

void setup_usbip(CLI::App &app) {
  CLI::App *cmd = app.add_subcommand(
      "usbip",
      "serve a card image in USB mass-storage mode to a real host over USB/IP (bus id 1-1)");
  cmd->footer(
      "The firmware runs on the simulated board with the USB cable in; its USB device is exported\n"
      "over USB/IP until the client detaches or the connection drops (the cable pulled).\n"
      "USB/IP has no authentication and no encryption: anyone who can reach the port can read and\n"
      "write the card. The server listens on the loopback unless --listen names another address.\n"
      "On Linux: modprobe vhci-hcd; usbip --tcp-port PORT attach -r ADDRESS -b 1-1");
  // Parsing happens after this function returns, so the options need storage that outlives it; the
  // callback's copy of the pointer keeps it alive.
  auto a = std::make_shared<UsbipArgs>();
  cmd->add_option("--card", a->card, "the card image (changed as the host writes it)")
      ->required()
      ->check(CLI::ExistingFile);
  cmd->add_option("--listen", a->listen, "ADDRESS:PORT to listen on (port 0: any free port)")->capture_default_str();
  // finish() stores the status, which main returns after parsing.
  cmd->callback([a] { finish(cmd_usbip(*a)); });
}

const Registration reg_usbip{&setup_usbip};

}  // namespace
}  // namespace logger_sim
