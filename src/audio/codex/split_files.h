// Decoding a split-mono set: one multichannel recording kept as mono files named with channel
// suffixes (Door.L.wav, Door.R.wav, ...), joined into one signal for the rewriting jobs. Which
// files form a set is audio/split/split_mono.h's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/result.h"

namespace velmara::codex {

struct JoinedSignal {
  uint32_t sample_rate = 0;
  std::vector<std::vector<float>> channels;  // all of equal length
};

// Decodes every member and joins their channels in order, cut to the shortest. Errors: "no files",
// "path is not valid UTF-8", "could not decode {}: {}", "Unsupported sample rate 0 Hz", "split
// files have different sample rates ({} and {} Hz)".
Result<JoinedSignal> load_split_files(const std::vector<std::filesystem::path>& paths);

}  // namespace velmara::codex
