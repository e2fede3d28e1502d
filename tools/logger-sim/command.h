// logger-sim subcommands. Each command lives in a file of its own and registers itself:
//
//   static const logger_sim::Registration reg{"format", "format --card IMG [--size-mib N]",
//                                             &cmd_format};
#pragma once

#include <string>
#include <vector>

namespace logger_sim {

using Args = std::vector<std::string>;  // the arguments after the command name
using Handler = int (*)(const Args &args);

struct Command {
  std::string name;
  std::string usage;
  Handler handler;
};

std::vector<Command> &commands();

struct Registration {
  Registration(std::string name, std::string usage, Handler handler) {
    commands().push_back(Command{std::move(name), std::move(usage), handler});
  }
};

// "--name value" lookup; returns false when absent.
bool option(const Args &args, const std::string &name, std::string &value);
// "--name" given, for the options that take no value (--force).
bool flag(const Args &args, const std::string &name);
// Arguments that are neither options nor option values.
std::vector<std::string> positional(const Args &args);

}  // namespace logger_sim
