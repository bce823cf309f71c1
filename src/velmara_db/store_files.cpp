// Side files, the location file, Trash and deletion of a store file.
#include "velmara_db/store_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "text/utf8.h"
#include "velmara_db/store_log.h"

namespace velmara::velmara_db {

namespace fs = std::filesystem;

// Manages the files around a store: it builds side file names by appending a suffix to the whole
// store name, records a chosen data folder, and trashes or deletes a store with its companions.
// The folder choice lives in a small location file, whose absence stands for the app data folder
// itself. That file is replaced through a synced staging file, so a reader finds the old text or
// the new, never half of one. Trashing reports failures to the caller, while plain deletion logs
// them and goes on.
fs::path side_file(const fs::path& store_file, std::string_view suffix) {
  return fs::path(store_file.native() + std::string(suffix));
}

namespace {
fs::path comparable(const fs::path& p) {
  fs::path normal = p.lexically_normal();
  // A trailing slash leaves an empty file name, so "/a/b/" is cut to "/a/b" and equals it. The
  // root has no relative part and stays as it is. The comparison is by text alone and resolves no
  // links.
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

// Writes `text` to `file` through a new file beside it, synced and renamed over the old one.
Result<void> write_file_atomically(const fs::path& file, std::string_view text) {
  fs::path staging = side_file(file, ".new");
  ::unlink(staging.c_str());
  // O_EXCL refuses an existing file, so a staging file left by an interrupted run has to be
  // unlinked first.
  int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail("{}: {}", staging.string(), std::strerror(errno));
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      ::unlink(staging.c_str());
      return fail("{}: {}", staging.string(), std::strerror(saved));
    }
    // write may take only part of the text: if 10 of 30 bytes go out, the next round starts at
    // byte 10.
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int saved = errno;
    ::unlink(staging.c_str());
    return fail("{}: {}", staging.string(), std::strerror(saved));
  }
  if (::rename(staging.c_str(), file.c_str()) != 0) {
    int saved = errno;
    ::unlink(staging.c_str());
    return fail("{}: {}", file.string(), std::strerror(saved));
  }
  // Syncing the folder makes the rename itself durable. It is best effort, because the new file is
  // already in place.
  int dir = ::open(file.parent_path().empty() ? "." : file.parent_path().c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}
}  // namespace

bool metadata_readable(const fs::path& p) {
  struct stat info {};
  // lstat looks at the link itself, so a dangling link counts as present.
  return ::lstat(p.c_str(), &info) == 0;
}

bool paths_equal(const fs::path& a, const fs::path& b) {
  return comparable(a) == comparable(b);
}

Result<void> set_saved_data_folder(const StoreContext& context, const fs::path& folder) {
  fs::path location = context.app_data_dir / kLocationFileName;
  if (paths_equal(folder, context.app_data_dir)) {
    if (!metadata_readable(location)) return {};
    std::error_code ec;
    // remove returns false without an error when the file is already gone, which is the wanted
    // state, so only a set ec counts as failure.
    if (!fs::remove(location, ec) && ec) return fail_text(ec.message());
    return {};
  }
  // The folder is stored as text, so a name that isn't valid UTF-8 is refused before anything is
  // written.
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
    // A cleanly closed store may have no -wal or -shm, so only files that are present go to the
    // Trash.
    if (metadata_readable(candidate)) present.push_back(candidate);
  }
  std::vector<fs::path> absolute;
  for (const auto& p : present) {
    std::error_code ec;
    fs::path full = fs::absolute(p, ec);
    if (ec) return fail("Couldn't move {} to the Trash: {}", store_file.string(), ec.message());
    absolute.push_back(full);
  }
  if (!absolute.empty()) {
    if (auto trashed = context.trash(absolute); !trashed) {
      return fail("Couldn't move {} to the Trash: {}", store_file.string(), trashed.error().message);
    }
  }
  std::error_code ignored;
  // The -migrate file is deleted outright, and only after the Trash step succeeded; a failure here
  // is ignored.
  fs::remove(side_file(store_file, "-migrate"), ignored);
  return {};
}

void remove_side_files(const fs::path& store_file, const std::function<bool(const fs::path&)>& keep) {
  for (std::string_view suffix : {"", "-wal", "-shm", "-migrate"}) {
    fs::path name = side_file(store_file, suffix);
    // An empty keep spares nothing; otherwise a file for which it returns true stays.
    if (!metadata_readable(name) || (keep && keep(name))) continue;
    if (::unlink(name.c_str()) != 0) {
      store_log().warn("Could not delete {}: {}", name.string(), std::strerror(errno));
    }
  }
}

}  // namespace velmara::velmara_db
