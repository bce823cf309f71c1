// Facts about the store for the preferences page: the description of the store in use, its
// counts and unused space, network folders, and the checks run on a picked velmara.sqlite
// before switching to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "store/store_context.h"

namespace velmara::store {

struct SavedDataInfo {
  std::string path;
  std::string folder;
  std::string default_folder;
  bool is_default = false;
  std::optional<std::string> problem;
  bool network = false;
  std::uint64_t bytes = 0;
};
void to_json(Json& json, const SavedDataInfo& info);

struct SavedDataCounts {
  std::int64_t fingerprints = 0;
  std::int64_t dual_mono = 0;
  std::int64_t unused_bytes = 0;
};
void to_json(Json& json, const SavedDataCounts& counts);

struct FolderCheck {
  bool same = false;
  bool has_file = false;
  bool network = false;
  bool current_unavailable = false;
};
void to_json(Json& json, const FolderCheck& check);

// Opens the store when possible, then describes it. Never fails.
SavedDataInfo saved_data_info(const StoreContext& context);

// The folder lies on a network file system (NFS, SMB/CIFS, sshfs and the like).
bool is_network_folder(const std::filesystem::path& folder);

// Size of the store file plus its "-wal" file; what cannot be read adds 0.
std::uint64_t saved_data_bytes(const std::filesystem::path& store_file);

// None when counting failed or was interrupted by a transfer.
std::optional<SavedDataCounts> count_saved_data(const StoreContext& context, const PoolHandle& pool);

FolderCheck check_saved_data_folder(const StoreContext& context, const std::filesystem::path& folder);

// The file has a `files` table with path, size and mtime_ns.
Result<void> check_saved_data_file(const std::filesystem::path& file);

// Migrations the velmara.sqlite in the folder has not had yet; every failure counts as 0.
std::uint64_t count_pending_updates(const std::filesystem::path& folder);

}  // namespace velmara::store
