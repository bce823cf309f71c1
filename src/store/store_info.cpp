// Store description, counts, network test and the read-only checks of a picked file.
#include "store/store_info.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "sqlite/work_limit.h"
#include "store/migrations.h"
#include "store/store_files.h"
#include "store/store_open.h"

namespace velmara::store {

namespace fs = std::filesystem;

namespace {

// statfs magic numbers of network file systems (linux/magic.h and fs sources).
constexpr long kNetworkMagics[] = {
    0x6969,      // NFS
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x517B,      // SMB
    0x564C,      // NCP
    0x5346414F,  // AFS
    0x6B414653,  // kAFS
    0x01021997,  // V9FS (9p)
    0x73757245,  // CODA
    0x47504653,  // GPFS
    0x00C36400,  // CEPH
    0x65735546,  // FUSE (sshfs, rclone, gvfs mounts)
};

}  // namespace

// The JSON library finds `to_json` by argument-dependent lookup, so it has to stay in the
// namespace of the type it converts.
void to_json(Json& json, const SavedDataInfo& info) {
  json = Json::object();
  json["path"] = info.path;
  json["folder"] = info.folder;
  json["default_folder"] = info.default_folder;
  json["is_default"] = info.is_default;
  // Written as null when there is no problem, so the key is present either way.
  json["problem"] = info.problem ? Json(*info.problem) : Json(nullptr);
  json["network"] = info.network;
  json["bytes"] = info.bytes;
}

void to_json(Json& json, const SavedDataCounts& counts) {
  json = Json::object();
  json["fingerprints"] = counts.fingerprints;
  json["dual_mono"] = counts.dual_mono;
  json["unused_bytes"] = counts.unused_bytes;
}

void to_json(Json& json, const FolderCheck& check) {
  json = Json::object();
  json["same"] = check.same;
  json["has_file"] = check.has_file;
  json["network"] = check.network;
  json["current_unavailable"] = check.current_unavailable;
}

bool is_network_folder(const fs::path& folder) {
  // A folder that does not exist yet lies on the file system of its nearest existing parent.
  fs::path probe = folder.empty() ? fs::path(".") : folder;
  struct statfs info {};
  // Any `statfs` failure moves one level up. For "/mnt/share/new/sub" where only "/mnt/share"
  // exists, two calls fail and the third answers for the share.
  while (::statfs(probe.c_str(), &info) != 0) {
    // The climb ends at the root or at an empty path. With nothing left to ask, the folder counts
    // as local.
    if (!probe.has_relative_path() || probe == probe.parent_path()) return false;
    probe = probe.parent_path();
  }
  // Keeps the low 32 bits, so a magic with its top bit set, such as 0xFF534D42, matches even if
  // the signed field was sign-extended.
  auto magic = static_cast<long>(static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFUL);
  return std::find(std::begin(kNetworkMagics), std::end(kNetworkMagics), magic) != std::end(kNetworkMagics);
}

// The write-ahead log is included because it can hold committed pages that are not in the main
// file yet. A file that cannot be read adds nothing, so a missing store gives 0.
std::uint64_t saved_data_bytes(const fs::path& store_file) {
  std::uint64_t total = 0;
  for (const auto& name : {store_file, side_file(store_file, "-wal")}) {
    struct stat info {};
    if (::stat(name.c_str(), &info) == 0) total += static_cast<std::uint64_t>(info.st_size);
  }
  return total;
}

SavedDataInfo saved_data_info(const StoreContext& context) {
  SavedDataInfo info;
  // A failed open is reported in `problem` and does not end the call, so the page still gets the
  // folder, the path and the size.
  if (auto opened = open_saved_data(context); !opened) info.problem = opened.error().message;
  fs::path folder;
  // Without a path in the state, the folder comes from the location file, so it can be shown even
  // while no store is in use.
  if (auto path = context.state.path(); path && path->has_parent_path()) {
    folder = path->parent_path();
  } else {
    folder = read_location_file(context);
  }
  fs::path file = folder / kStoreFileName;
  info.path = file.string();
  info.folder = folder.string();
  info.default_folder = context.app_data_dir.string();
  info.is_default = paths_equal(folder, context.app_data_dir);
  std::error_code ec;
  // A folder that does not exist is reported as not on a network here, whereas
  // `check_saved_data_folder` answers for its nearest existing parent.
  info.network = fs::is_directory(folder, ec) && is_network_folder(folder);
  info.bytes = saved_data_bytes(file);
  return info;
}

// An empty result means the rows could not be counted, which callers can tell apart from a store
// with zero fingerprints.
std::optional<SavedDataCounts> count_saved_data(const StoreContext& context, const PoolHandle& pool) {
  if (!pool) return std::nullopt;
  auto connection = pool->acquire();
  if (!connection) return std::nullopt;
  SavedDataCounts counts;
  bool counted = false;
  {
    sqlite::WorkLimit limit(**connection, {.cancel = &context.transfer_running});
    // COUNT skips NULL, and a CASE without ELSE gives NULL when its test fails, so one pass yields
    // both numbers. An empty fingerprint (could not be made) and a verdict of 2 (unable to check)
    // are left out.
    if (auto stmt =
            (*connection)
                ->prepare("SELECT COUNT(CASE WHEN length(fingerprint) > 0 THEN 1 END),\n"
                          "                COUNT(CASE WHEN dual_mono IN (0, 1) THEN 1 END) FROM files")) {
      if (auto row = stmt->step(); row && *row) {
        counts.fingerprints = stmt->column_int(0);
        counts.dual_mono = stmt->column_int(1);
        counted = true;
      }
    }
  }
  if (!counted) return std::nullopt;
  // An error or a missing row counts as 0, which makes the product below 0 as well.
  auto pragma = [&](const char* sql) -> std::int64_t {
    auto value = (*connection)->query_int(sql);
    return value && value->has_value() ? **value : 0;
  };
  // Free pages stay inside the file until it is compacted: 250 free pages of 4,096 bytes give
  // 1,024,000 unused bytes.
  counts.unused_bytes = pragma("PRAGMA page_size") * pragma("PRAGMA freelist_count");
  return counts;
}

// Looks only at the state and the disk and does not open a store, so it can be asked about a
// folder the user has merely picked.
FolderCheck check_saved_data_folder(const StoreContext& context, const fs::path& folder) {
  FolderCheck check;
  auto path = context.state.path();
  check.current_unavailable = !path.has_value();
  check.same = path && path->has_parent_path() && paths_equal(path->parent_path(), folder);
  // Any entry of that name counts, even a folder or a dangling link, because the name is taken
  // either way.
  check.has_file = metadata_readable(folder / kStoreFileName);
  check.network = is_network_folder(folder);
  return check;
}

namespace {
// Runs one query on a read-only, one-connection pool over `file` (never created) and hands each
// row to `row`; the pool is closed before returning. The error is the opening error.
Result<void> inspect_file(const fs::path& file, std::string_view sql,
                          const std::function<void(sqlite::Statement&)>& row) {
  auto pool = sqlite::Pool::open(inspect_pool_options(file));
  if (!pool) return tl::unexpected(pool.error());
  {
    // Only a failed open is returned as an error. If no connection is had or the query cannot be
    // prepared, `row` is not called, so callers must treat an empty result as a possible failure.
    auto connection = (*pool)->acquire();
    if (connection) {
      if (auto stmt = (*connection)->prepare(sql)) {
        // A step that fails ends the loop just as the last row does, so `row` may have seen only
        // part of the result.
        for (auto step = stmt->step(); step && *step; step = stmt->step()) row(*stmt);
      }
    }
  }
  (*pool)->close_and_wait();
  return {};
}
}  // namespace

Result<void> check_saved_data_file(const fs::path& file) {
  std::set<std::string> names;
  auto inspected = inspect_file(file, "SELECT name FROM pragma_table_info('files')",
                                [&](sqlite::Statement& stmt) { names.insert(stmt.column_text(0)); });
  if (!inspected) return fail("This file isn't Velmara saved audio data.: {}", inspected.error().message);
  // Only the columns that identify a file are required; a store lacking others, such as
  // `audio_hash`, still passes.
  for (const char* column : {"path", "size", "mtime_ns"}) {
    if (!names.contains(column)) return fail_text("This file isn't Velmara saved audio data.");
  }
  return {};
}

std::uint64_t count_pending_updates(const fs::path& folder) {
  std::set<std::int64_t> applied;
  // Migrations recorded as unsuccessful are filtered out, so they count as pending.
  auto inspected =
      inspect_file(folder / kStoreFileName, "SELECT version FROM _sqlx_migrations WHERE success = 1",
                   [&](sqlite::Statement& stmt) { applied.insert(stmt.column_int(0)); });
  // Zero also stands for a file that cannot be opened or lists no applied migration, so it does
  // not prove that the store is up to date.
  if (!inspected || applied.empty()) return 0;
  // Compares versions one by one, not by the highest: with 1, 2 and 3 known and 1, 3 and 9
  // applied, the answer is 1, for version 2. The unknown 9 has no effect.
  return static_cast<std::uint64_t>(
      std::count_if(migrations().begin(), migrations().end(),
                    [&](const Migration& m) { return !applied.contains(m.version); }));
}

}  // namespace velmara::store
