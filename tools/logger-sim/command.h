// logger-sim subcommands, on CLI11. Each command lives in a file of its own and registers a
// setup function that adds its subcommand, options and callback to the program's App:
//
//   void setup_format(CLI::App &app) {
//     auto *cmd = app.add_subcommand("format", "give a card image the firmware's fresh layout");
//     auto a = std::make_shared<FormatArgs>();
//     cmd->add_option("--card", a->card, "the card image")->required();
//     cmd->callback([a] { logger_sim::finish(cmd_format(*a)); });
//   }
//   const logger_sim::Registration reg_format{&setup_format};
//
// The program's files compile as one unit (one parse of CLI11, not one a file): names in each
// file's anonymous namespace must differ from the other files' (setup_<command>, reg_<command>).
//
// Mistakes on the command line (an unknown option, a missing or bad value) end the program
// with a message naming them and exit status 2 before any command runs; --help anywhere
// prints that command's help on stdout and exits 0.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace logger_sim {

using Setup = void (*)(CLI::App &app);

std::vector<Setup> &setups();

struct Registration {
  explicit Registration(Setup setup) { setups().push_back(setup); }
};

// The exit status of the command that ran.
void finish(int status);

// A whole non-negative decimal number (CLI11's own conversion takes "-3" and "0x10").
const CLI::Validator &decimal();

}  // namespace logger_sim
