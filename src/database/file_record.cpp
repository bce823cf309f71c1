// Names of the Algorithm values and the small containers of FileRecord.
#include "database/file_record.h"

#include <algorithm>
#include <array>

namespace velmara::database {
namespace {

// Both lookups below cast between index and enumerator, so names must stand in enumerator order;
// one name too few would compile and leave an empty last entry.
constexpr std::array<std::string_view, kAlgorithmCount> kNames = {
    "Basic",    "SimilarFilename", "SimilarAudio", "Waveforms",    "Subset",     "Compare",     "Tags",
    "FileTags", "InvalidPath",     "Duration",     "LongDuration", "Offline",    "OfflineCopy", "OfflineFile",
    "Replace",  "DualMono",        "Silent",       "TrimSilence",  "Downsample", "Keep",
};

}  // namespace

std::string_view algorithm_name(Algorithm algorithm) {
  return kNames[static_cast<std::size_t>(algorithm)];
}

// Matches exactly, case included: "Tags" gives index 6, "tags" gives nothing.
std::optional<Algorithm> algorithm_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Algorithm>(i);
  }
  return std::nullopt;
}

// Tests each enumerator in turn, so the result is in ascending value order, whatever order they
// were added in.
std::vector<Algorithm> AlgorithmSet::values() const {
  std::vector<Algorithm> out;
  out.reserve(size());
  for (std::size_t i = 0; i < kAlgorithmCount; ++i) {
    auto value = static_cast<Algorithm>(i);
    if (contains(value)) out.push_back(value);
  }
  return out;
}

// Null means the key is absent; a key with empty text gives a pointer to that text. Use the
// pointer before the next set or erase.
const std::string* ColumnMap::find(std::string_view key) const {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  return it == entries_.end() ? nullptr : &it->second;
}

void ColumnMap::set(std::string key, std::string value) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  // An existing key keeps its position; a new one goes last.
  if (it != entries_.end()) {
    it->second = std::move(value);
  } else {
    entries_.emplace_back(std::move(key), std::move(value));
  }
}

bool ColumnMap::erase(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

}  // namespace velmara::database
