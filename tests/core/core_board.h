// A simulated board with a freshly formatted card, for tests that call core functions.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "sim/board.h"
#include "sim/devices/sd_card.h"
#include "harness/firmware_link.h"

namespace core_test {

// A formatted card made once per test program, copied for each test.
inline std::string fresh_card(const std::string &name) {
  static const std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("core_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d.string();
  }();
  static const std::string tmpl = [] {
    std::string t = dir + "/template.img";
    sim::create_formatted_card(t, 600, sim::firmware_link());
    return t;
  }();
  std::string path = dir + "/" + name + ".img";
  sim::copy_sparse(tmpl, path);
  return path;
}

struct CardBoard {
  explicit CardBoard(const std::string &name) : path(fresh_card(name)), card(board, path) {}
  ~CardBoard() { std::filesystem::remove(path); }
  std::string path;
  sim::Board board;
  sim::SdCard card;
};

}  // namespace core_test
