// The store's files on disk: the side files beside a store file (-wal, -shm, -migrate), the
// location file naming the store folder, moving a store to the Trash and deleting one for good.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "core/result.h"
#include "store/store_context.h"

namespace velmara::store {

inline constexpr std::string_view kStoreFileName = "velmara.sqlite";
inline constexpr std::string_view kLocationFileName = "velmara-location.txt";

// P + suffix on the path's text ("{}{}").
std::filesystem::path side_file(const std::filesystem::path& store_file, std::string_view suffix);

// Path equality component by component; a trailing separator and repeated ones do not count.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// The entry's metadata can be read (it exists, whatever it is).
bool metadata_readable(const std::filesystem::path& p);

// Records the store folder in the location file, or removes the file for the default folder.
Result<void> set_saved_data_folder(const StoreContext& context, const std::filesystem::path& folder);

// Moves P, P-wal and P-shm (those present) to the Trash in one request, then deletes P-migrate.
Result<void> trash_saved_data_files(const StoreContext& context, const std::filesystem::path& store_file);

// Deletes P, P-wal, P-shm and P-migrate for good, except those `keep` answers true for; what
// cannot be deleted is logged.
void remove_side_files(const std::filesystem::path& store_file,
                       const std::function<bool(const std::filesystem::path&)>& keep = {});

}  // namespace velmara::store
