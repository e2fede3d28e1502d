// logger-sim: the firmware on the simulated board, from the command line.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "command.h"

namespace logger_sim {

std::vector<Command> &commands() {
  static std::vector<Command> list;
  return list;
}

bool option(const Args &args, const std::string &name, std::string &value) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) {
      value = args[i + 1];
      return true;
    }
  }
  return false;
}

bool flag(const Args &args, const std::string &name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

std::vector<std::string> positional(const Args &args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--force") continue;
    if (args[i].rfind("--", 0) == 0) {
      ++i;  // the other options take a value
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

}  // namespace logger_sim

static void usage() {
  std::fprintf(stderr, "usage: logger-sim COMMAND [ARGS]\n");
  auto cmds = logger_sim::commands();
  std::sort(cmds.begin(), cmds.end(), [](auto &a, auto &b) { return a.name < b.name; });
  for (const auto &c : cmds) std::fprintf(stderr, "  logger-sim %s\n", c.usage.c_str());
}

int main(int argc, char **argv) {
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    usage();
    return argc < 2 ? 2 : 0;
  }
  for (const auto &c : logger_sim::commands()) {
    if (c.name == argv[1]) return c.handler(logger_sim::Args(argv + 2, argv + argc));
  }
  std::fprintf(stderr, "logger-sim: unknown command '%s'\n", argv[1]);
  usage();
  return 2;
}
