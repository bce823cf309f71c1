// What a folder search knows of a file's header, and the memory of the last folder search's
// saved details. The memory stands for the store only while it is the same pool with no commit
// through it since the details were taken, other than the search's own saves of them; a file's
// entry stands only while its size and modification time are unchanged. Whatever does not stand
// is looked up in the store again, and what a search found replaces what the one before kept,
// so the memory holds one search's files at most.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "sqlite/pool.h"

namespace velmara::search {

struct FileDetails {
  std::string duration;  // 01:02.500, or "Unknown"
  std::string description;
  std::string bwdate;  // YYYY-MM-DD, or empty
  std::uint32_t channels = 0;
  std::uint32_t bitdepth = 0;
  std::uint32_t samplerate = 0;
  bool operator==(const FileDetails&) const = default;
};

// A file's row of the store's `details` table as a search found it.
struct SavedDetails {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::optional<FileDetails> details;  // none: known and unreadable
};

// Identity path text to the row saved under it.
using DetailsMap = std::unordered_map<std::string, SavedDetails>;

// The store's details as the last folder search had them.
struct KnownDetails {
  std::weak_ptr<sqlite::Pool> store;
  std::uint64_t commits = 0;  // the store's commit count when they were kept
  DetailsMap by_path;
};

class FolderDetailsMemory {
 public:
  FolderDetailsMemory() = default;
  FolderDetailsMemory(const FolderDetailsMemory&) = delete;
  FolderDetailsMemory& operator=(const FolderDetailsMemory&) = delete;

  // The rows kept for `store` when it still stands for them (the same pool, no commit since);
  // otherwise none. The memory lets go of them either way.
  DetailsMap take(const sqlite::PoolHandle& store);
  // Keeps `rows` for the next search, as of the store's commit count `commits`.
  void keep(const sqlite::PoolHandle& store, std::uint64_t commits, DetailsMap rows);

 private:
  std::mutex mutex_;
  KnownDetails known_;
};

}  // namespace velmara::search
