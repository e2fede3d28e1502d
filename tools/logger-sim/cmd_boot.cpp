// logger-sim boot: power up a simulated board with the firmware, run it for a while, and
// show what it said on its console (UART1) and what the board counted.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "command.h"
#include "sim/board.h"
#include "sim/chip/uart.h"
#include "sim/devices/sd_card.h"

int firmware_main();

namespace logger_sim {
namespace {

constexpr double kMaxSeconds = 7 * 24 * 3600.0;

// The console transcript, one line per line, with control bytes shown as escapes.
void print_transcript(const std::string &t) {
  std::string line;
  auto flush = [&] {
    std::printf("  | %s\n", line.c_str());
    line.clear();
  };
  for (size_t i = 0; i < t.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;
    if (c == '\n') {
      flush();
    } else if (c >= 0x20 && c < 0x7F) {
      line.push_back(static_cast<char>(c));
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      line += esc;
    }
  }
  if (!line.empty()) flush();
}

struct BootArgs {
  double seconds = 2.0;
  std::string card;
};

int cmd_boot(const BootArgs &a) {
  sim::Board board;
  std::unique_ptr<sim::SdCard> card;
  if (!a.card.empty()) {
    try {
      card = std::make_unique<sim::SdCard>(board, a.card);
    } catch (const std::exception &e) {
      std::fprintf(stderr, "logger-sim boot: %s\n", e.what());
      return 1;
    }
  }
  board.power_up([] { firmware_main(); });
  board.run_for(sim::seconds(a.seconds));

  const std::string &t = board.uart1().transcript();
  std::printf("Powered up the simulated board and ran the firmware for %.3f simulated seconds.\n",
              sim::to_seconds(board.now()));
  std::printf("Console (UART1, %u baud), %zu bytes:\n", board.uart1().baud(), t.size());
  print_transcript(t);
  std::printf("Board:\n");
  std::printf("  firmware %s\n", board.firmware_halted()
                                     ? ("halted: " + board.halt_reason()).c_str()
                                     : "running");
  for (const auto &[name, count] : board.counters()) {
    std::printf("  %-28s %llu\n", name.c_str(), static_cast<unsigned long long>(count));
  }
  for (const auto &d : board.diagnostics()) {
    std::printf("  diagnostic at %.6f s: %s\n", sim::to_seconds(d.at), d.text.c_str());
  }
  const bool halted = board.firmware_halted();
  board.power_off();  // the firmware stops before its card goes
  card.reset();
  return halted ? 1 : 0;
}

void setup_boot(CLI::App &app) {
  CLI::App *cmd = app.add_subcommand("boot", "power up the board with the firmware, show its console and counters");
  auto a = std::make_shared<BootArgs>();
  cmd->add_option("--seconds", a->seconds, "simulated seconds to run, at most a week")
      ->check(CLI::Range(1e-6, kMaxSeconds))
      ->capture_default_str();
  cmd->add_option("--card", a->card, "a card image in the card slot (changed as the firmware writes it); "
                                     "without one the slot is empty")
      ->check(CLI::ExistingFile);
  cmd->callback([a] { finish(cmd_boot(*a)); });
}

const Registration reg_boot{&setup_boot};

}  // namespace
}  // namespace logger_sim
