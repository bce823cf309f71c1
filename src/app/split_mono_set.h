// Split-mono sets: a sound stored as several mono files whose names differ only in a channel
// suffix (Boom.L.wav, Boom.R.wav). Holds the process-wide set of paths of records that stand for
// such a set; record readers keep it current and the folder walk adds to it. Paths compare
// byte for byte; the set lives for the whole process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmara::app {

struct ChannelSuffix {
  std::string base;    // the stem before the suffix ("Boom")
  std::string suffix;  // the suffix as written ("L", "ls")
};

// Some when the file stem is valid text, holds a dot, and its last dot-separated part is one of
// L, R, C, LFE, Ls, Rs, Lsr, Rsr, Lss, Rss, Lw, Rw (ASCII case ignored).
std::optional<ChannelSuffix> parse_channel_suffix(std::string_view path);

void split_mono_set_add(const std::string& path);
void split_mono_set_remove(const std::string& path);
bool split_mono_set_contains(const std::string& path);

// For a file with a channel suffix: two or more channels enter the path in the set, fewer take
// it out. A file without a suffix changes nothing.
void register_split_mono_path(const std::filesystem::path& path, std::uint32_t channels);

// For a registered path: the member files of its set that exist beside it (the path itself may
// be among them); none when the path is not registered or fewer than two members exist.
std::optional<std::vector<std::filesystem::path>> monoset_siblings(const std::filesystem::path& path);

}  // namespace velmara::app
