// The page-storage mirror: the page's local-storage keys kept in "ui-storage.json" in the
// application data folder, so settings survive a new port (a new origin starts with empty
// storage). The served document carries the saved keys inline; the page writes every change
// back through set(). Values are the page's own texts, kept verbatim, each bounded and all of them
// together too: the largest the page keeps (its presets, its search folders) are tens of
// kilobytes, and every page load carries all of them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace velmara::shell {

inline constexpr std::size_t kMaxStorageKeyBytes = 1024;
inline constexpr std::size_t kMaxStorageValueBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxStorageTotalBytes = 8 * 1024 * 1024;  // keys and values together

class UiStorage {
 public:
  // Reads the file; a damaged file is reported and the mirror starts empty (the next write
  // replaces it). Entries past the bounds, or past the total in key order, are left out.
  static Result<UiStorage> open(std::filesystem::path file);
  explicit UiStorage(std::filesystem::path file) : file_(std::move(file)) {}
  UiStorage(UiStorage&& other) noexcept
      : file_(std::move(other.file_)),
        entries_(std::move(other.entries_)),
        total_bytes_(other.total_bytes_) {}

  // Sets one key, or removes it with nullopt, and rewrites the file. A key or value past its bound,
  // or a value that would take the whole past its total, is refused and nothing changes.
  Result<void> set(const std::string& key, std::optional<std::string> value);
  // Every saved key and its text, as one JSON object.
  Json snapshot() const;

 private:
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> entries_;
  std::size_t total_bytes_ = 0;  // of the keys and values in entries_
};

}  // namespace velmara::shell
