// The card-reading commands' common part: mount a card image's FAT16 volume with the
// firmware's own storage code on a fresh simulated board, then use it there.
#pragma once

#include <functional>
#include <string>

#include "storage/fat16.h"

namespace logger_sim {

// Runs `use` on the simulated CPU with the mounted volume (the first partition, else the
// whole card). Returns true when `use` ran; otherwise prints why, as `tool`, with what the
// firmware printed, and returns false. The caller reports what `use` found.
bool with_card_volume(const char *tool, const std::string &card_path,
                      const std::function<void(fat16_fs_struct *fs)> &use);

}  // namespace logger_sim
