// Split-mono sets: one multichannel recording kept as mono files named with channel suffixes
// (Door.L.wav, Door.R.wav, ...). The channel-suffix rules, the process-wide set of paths known to
// lead such a set, the discovery of a set's files on disk and their joining into one signal.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.h"

namespace velmara::split {

// The channel order of a joined set.
inline constexpr std::array<std::string_view, 12> kChannelSuffixes = {"L",   "R",   "C",   "LFE", "Ls", "Rs",
                                                                      "Lsr", "Rsr", "Lss", "Rss", "Lw", "Rw"};

struct ChannelName {
  std::string base;    // the stem before its last "."
  std::string suffix;  // in the table's spelling
  std::string ext;     // as written
  bool operator==(const ChannelName&) const = default;
};

std::optional<ChannelName> parse_channel_suffix(const std::filesystem::path& path);

// The process-wide set of split-set leaders; lookups from many threads, writers take it exclusively.
bool split_mono_set_contains(const std::filesystem::path& path);
void split_mono_set_insert(const std::filesystem::path& path);
void split_mono_set_remove(const std::filesystem::path& path);

// The existing files of the set `path` leads, in channel order (the path at its own place); none
// unless the path is in the set and at least two files exist. Looks at the disk on every call.
std::optional<std::vector<std::filesystem::path>> monoset_siblings(const std::filesystem::path& path);

struct JoinedSignal {
  uint32_t sample_rate = 0;
  std::vector<std::vector<float>> channels;  // all of equal length
};

// Decodes every member and joins their channels in order, cut to the shortest.
Result<JoinedSignal> load_split_files(const std::vector<std::filesystem::path>& paths);

}  // namespace velmara::split
