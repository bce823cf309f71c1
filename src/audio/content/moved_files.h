// Following moved files: stored rows whose file vanished from its path while a file of the same
// name, size and modification time appeared at a new path are copied to the new path. The old
// rows are removed only when the old file is missing from a connected volume; on an unplugged
// volume or in an unknown state they stay and every new copy gets the rows. All copies of one
// check commit together or not at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "sources/file_identity.h"
#include "platform/drives.h"
#include "store/store_pool.h"

namespace velmara::content {

struct MoveRecord {
  std::string old_path;
  std::string new_path;
  bool delete_old = false;  // the old file is missing from a connected volume
  bool operator==(const MoveRecord&) const = default;
};

struct StoredRow {
  std::string path;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// New paths of one (size, mtime_ns), in candidate order.
struct MoveGroup {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::vector<std::string> paths;
  std::vector<std::optional<std::string>> names;  // final component of each path
};

// The moves for the stored rows whose file is gone: each new path of the row's group with the
// same file name, not yet claimed. An old path whose folder holds its name in another Unicode
// form (the stored key is NFC) is still there. Fails with "Aborted" once `cancel` is set.
Result<std::vector<MoveRecord>> match_moved_files(const std::vector<StoredRow>& rows,
                                                  const std::vector<MoveGroup>& groups,
                                                  platform::DriveLayer& drives,
                                                  const std::atomic<bool>& cancel);

// (done, total) of the new-path test.
using MoveProgress = std::function<void(std::size_t done, std::size_t total)>;

// Finds the new paths among `candidates`, the stored rows that may have moved, matches them and
// applies every move in one transaction. Returns the number of moves, "Aborted" after a cancel
// (nothing committed) or the store's error (nothing committed).
Result<std::size_t> follow_moved_files(const store::PoolHandle& pool,
                                       const std::vector<const sources::FileIdentity*>& candidates,
                                       platform::DriveLayer& drives, const std::atomic<bool>& cancel,
                                       const MoveProgress& progress);

}  // namespace velmara::content
