// Side files, the location file, Trash and deletion of a store file.
#include "store/store_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/file_writer.h"
#include "text/utf8.h"
#include "store/store_log.h"

namespace velmara::store {

namespace fs = std::filesystem;

// Appends to the text instead of adding a path component: "velmara.sqlite" with "-wal" gives
// "velmara.sqlite-wal" in the same folder. An empty suffix gives the store file itself, which the
// suffix loops below use.
fs::path side_file(const fs::path& store_file, std::string_view suffix) {
  return fs::path(store_file.native() + std::string(suffix));
}

namespace {
// Works on the text alone, without resolving links: "/data/a/../b/" becomes "/data/b/" and then
// "/data/b". The root has no relative part and is left as it is.
fs::path comparable(const fs::path& p) {
  fs::path normal = p.lexically_normal();
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

// Writes `text` to `file` through the platform's file writer (staged, synced, renamed over it).
Result<void> write_file_atomically(const fs::path& file, std::string_view text) {
  auto written =
      platform::write_file(file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // The folder is synced after the rename, so at that step the new text is already in place and
  // the write counts as done.
  if (!written && written.error().step != platform::WriteStep::sync_folder)
    return fail("{}: {}", file.string(), written.error().error.message);
  return {};
}
}  // namespace

// `lstat` does not follow links, so a link whose target is gone still counts as present.
bool metadata_readable(const fs::path& p) {
  struct stat info {};
  return ::lstat(p.c_str(), &info) == 0;
}

bool paths_equal(const fs::path& a, const fs::path& b) {
  return comparable(a) == comparable(b);
}

Result<void> set_saved_data_folder(const StoreContext& context, const fs::path& folder) {
  fs::path location = context.app_data_dir / kLocationFileName;
  // The default folder is expressed by having no location file, so choosing it removes the file
  // instead of writing one.
  if (paths_equal(folder, context.app_data_dir)) {
    if (!metadata_readable(location)) return {};
    std::error_code ec;
    // `remove` also returns false when the file was already gone; only an error code makes this a
    // failure.
    if (!fs::remove(location, ec) && ec) return fail_text(ec.message());
    return {};
  }
  if (!text::is_valid_utf8(folder.native())) {
    return fail("The folder name {} isn't valid UTF-8 text; choose or rename the folder", folder.string());
  }
  std::error_code ec;
  fs::create_directories(context.app_data_dir, ec);
  if (ec) return fail_text(ec.message());
  return write_file_atomically(location, folder.native());
}

Result<void> trash_saved_data_files(const StoreContext& context, const fs::path& store_file) {
  std::vector<fs::path> present;
  for (std::string_view suffix : {"", "-wal", "-shm"}) {
    fs::path candidate = side_file(store_file, suffix);
    if (metadata_readable(candidate)) present.push_back(candidate);
  }
  std::vector<fs::path> absolute;
  for (const auto& p : present) {
    std::error_code ec;
    fs::path full = fs::absolute(p, ec);
    if (ec) return fail("Couldn't move {} to the Trash: {}", store_file.string(), ec.message());
    absolute.push_back(full);
  }
  // With no file present the Trash is not called and the operation succeeds.
  if (!absolute.empty()) {
    if (auto trashed = context.trash(absolute); !trashed) {
      return fail("Couldn't move {} to the Trash: {}", store_file.string(), trashed.error().message);
    }
  }
  std::error_code ignored;
  // Reached only once the Trash has taken the other files. A missing -migrate file is no error.
  fs::remove(side_file(store_file, "-migrate"), ignored);
  return {};
}

// `store_file` may be any base name: the import passes the store's path plus "-import", which also
// covers "-import-wal" and the rest.
void remove_side_files(const fs::path& store_file, const std::function<bool(const fs::path&)>& keep) {
  for (std::string_view suffix : {"", "-wal", "-shm", "-migrate"}) {
    fs::path name = side_file(store_file, suffix);
    if (!metadata_readable(name) || (keep && keep(name))) continue;
    if (::unlink(name.c_str()) != 0) {
      store_log().warn("Could not delete {}: {}", name.string(), std::strerror(errno));
    }
  }
}

}  // namespace velmara::store
