// logger-sim: the firmware on the simulated board, from the command line.
#include <algorithm>
#include <cstdio>
#include <string>

#include "command.h"

namespace logger_sim {

namespace {
int status = 0;
}

std::vector<Setup> &setups() {
  static std::vector<Setup> list;
  return list;
}

void finish(int s) { status = s; }

const CLI::Validator &decimal() {
  static const CLI::Validator v(
      [](std::string &text) -> std::string {
        if (text.empty() || text.size() > 19 ||
            !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return "'" + text + "' is not a non-negative whole number";
        return "";
      },
      "UINT");
  return v;
}

}  // namespace logger_sim

int main(int argc, char **argv) {
  CLI::App app{"logger-sim: the transit logger's firmware on the simulated board", "logger-sim"};
  app.require_subcommand(1);
  for (logger_sim::Setup setup : logger_sim::setups()) setup(app);
  if (argc < 2) {
    std::fputs(app.help().c_str(), stderr);
    return 2;
  }
  // CLI11 says only "A subcommand is required" of a misspelt one: name it.
  const std::string first = argv[1];
  std::string names;
  bool known = false;
  for (const CLI::App *c : app.get_subcommands([](CLI::App *) { return true; })) {
    names += (names.empty() ? "" : ", ") + c->get_name();
    known = known || c->get_name() == first;
  }
  if (first[0] != '-' && !known) {
    std::fprintf(stderr, "logger-sim: unknown command '%s' (commands: %s)\n", first.c_str(), names.c_str());
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    app.exit(e);  // help on stdout; a mistake and its hint on stderr
    return e.get_exit_code() == 0 ? 0 : 2;
  }
  return logger_sim::status;
}
