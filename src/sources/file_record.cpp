// Names of the Algorithm values and the small containers of FileRecord.
#include "sources/file_record.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "text/number.h"

namespace velmara::sources {
namespace {

constexpr std::array<std::string_view, kAlgorithmCount> kNames = {
    "Basic",    "SimilarFilename", "SimilarAudio", "Waveforms",    "Subset",     "Compare",     "Tags",
    "FileTags", "InvalidPath",     "Duration",     "LongDuration", "Offline",    "OfflineCopy", "OfflineFile",
    "Replace",  "DualMono",        "Silent",       "TrimSilence",  "Downsample", "Keep",
};

}  // namespace

std::string_view algorithm_name(Algorithm algorithm) {
  return kNames[static_cast<std::size_t>(algorithm)];
}

std::optional<Algorithm> algorithm_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Algorithm>(i);
  }
  return std::nullopt;
}

std::vector<Algorithm> AlgorithmSet::values() const {
  std::vector<Algorithm> out;
  out.reserve(size());
  for (std::size_t i = 0; i < kAlgorithmCount; ++i) {
    auto value = static_cast<Algorithm>(i);
    if (contains(value)) out.push_back(value);
  }
  return out;
}

namespace {

using Size = std::uint32_t;
constexpr std::size_t kHeader = 2 * sizeof(Size);

Size read_size(const std::string& bytes, std::size_t at) {
  Size size = 0;
  std::memcpy(&size, bytes.data() + at, sizeof size);
  return size;
}

void append_size(std::string& bytes, std::size_t size) {
  const auto value = static_cast<Size>(size);
  bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

ColumnMap::Entry ColumnMap::entry_at(std::size_t at) const {
  const Size name_size = read_size(bytes_, at);
  const Size value_size = read_size(bytes_, at + sizeof(Size));
  const std::string_view all(bytes_);
  return {at, all.substr(at + kHeader, name_size), all.substr(at + kHeader + name_size, value_size)};
}

std::optional<ColumnMap::Entry> ColumnMap::entry(std::string_view key) const {
  for (std::size_t at = 0; at < bytes_.size();) {
    Entry found = entry_at(at);
    if (found.name == key) return found;
    at += kHeader + found.name.size() + found.value.size();
  }
  return std::nullopt;
}

std::optional<std::string_view> ColumnMap::find(std::string_view key) const {
  if (auto found = entry(key)) return found->value;
  return std::nullopt;
}

void ColumnMap::set(std::string_view key, std::string_view value) {
  // Names and values are column names and cell texts: far below 4 GiB.
  if (auto found = entry(key)) {
    const std::size_t value_at = found->at + kHeader + found->name.size();
    const std::size_t old_size = found->value.size();
    bytes_.replace(value_at, old_size, value);
    const auto size = static_cast<Size>(value.size());
    std::memcpy(bytes_.data() + found->at + sizeof(Size), &size, sizeof size);
    return;
  }
  bytes_.reserve(bytes_.size() + kHeader + key.size() + value.size());
  append_size(bytes_, key.size());
  append_size(bytes_, value.size());
  bytes_.append(key);
  bytes_.append(value);
}

bool ColumnMap::erase(std::string_view key) {
  auto found = entry(key);
  if (!found) return false;
  bytes_.erase(found->at, kHeader + found->name.size() + found->value.size());
  return true;
}

void ColumnMap::reserve(std::size_t entries, std::size_t text_bytes) {
  bytes_.reserve(bytes_.size() + entries * kHeader + text_bytes);
}

std::size_t ColumnMap::size() const {
  std::size_t count = 0;
  for (std::size_t at = 0; at < bytes_.size(); ++count) {
    const Entry next = entry_at(at);
    at += kHeader + next.name.size() + next.value.size();
  }
  return count;
}

std::optional<SimilarityList> similarity_text(const ColumnMap& data) {
  const auto column = data.find("__velmara_similarity");
  if (!column) return std::nullopt;
  return similarity_list(*column);
}

std::optional<SimilarityList> similarity_list(std::string_view column) {
  SimilarityList matches;
  std::string_view rest = column;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const std::size_t colon = item.find(':');
    if (colon != std::string_view::npos) {
      auto id = text::read_unsigned_decimal<std::uint64_t>(item.substr(0, colon));
      auto percent = text::read_real(item.substr(colon + 1));
      if (id && percent) {
        auto same =
            std::find_if(matches.begin(), matches.end(), [&](const auto& m) { return m.first == *id; });
        if (same != matches.end())
          same->second = *percent;
        else
          matches.emplace_back(*id, *percent);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (matches.empty()) return std::nullopt;
  return matches;
}

}  // namespace velmara::sources
