// The trash through GIO's g_file_trash.
#include "platform/trash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "platform/drives.h"
#include "platform/file_open.h"
#include "platform/file_writer.h"
#include "platform/folders.h"
#include "platform/gio_library.h"

namespace velmara::platform {

Result<void> move_to_trash(const std::filesystem::path& path) {
  // GIO would trash the file named by the part before the NUL.
  if (path.native().find('\0') != std::string::npos)
    return fail_as(ErrorKind::refused, "Could not move {} to the trash: {}", path.string(), kNulInPathText);
  const auto& gio = gio_library();
  if (!gio) return fail("Could not move {} to the trash: {}", path.string(), gio.error().message);
  // The deleter is a function pointer from the loaded library's table, so the file object is
  // released on every return below.
  std::unique_ptr<GFile, decltype(gio->g_object_unref)> file(gio->g_file_new_for_path(path.c_str()),
                                                             gio->g_object_unref);
  GError* error = nullptr;
  if (gio->g_file_trash(file.get(), nullptr, &error)) return {};
  // Owns the error until the return, which formats its message first; a null error is not passed
  // to the deleter.
  std::unique_ptr<GError, decltype(gio->g_error_free)> owned(error, gio->g_error_free);
  // GIO words the system's refusal (EACCES, EPERM) as its permission-denied code.
  const bool refused = error != nullptr && error->domain == gio->g_io_error_quark() &&
                       error->code == G_IO_ERROR_PERMISSION_DENIED;
  return tl::unexpected(Error{fmt::format("Could not move {} to the trash: {}", path.string(),
                                          error ? error->message : "unknown error"),
                              ErrorKind::internal,
                              refused ? ErrorCause::permission_denied : ErrorCause::none});
}

// One failure does not stop the rest. The result lists the failed paths in the order given, and an
// empty list means that all were moved.
std::vector<TrashFailure> move_to_trash(const std::vector<std::filesystem::path>& paths) {
  std::vector<TrashFailure> failures;
  for (const auto& path : paths) {
    if (auto trashed = move_to_trash(path); !trashed) failures.push_back({path, std::move(trashed.error())});
  }
  return failures;
}

// Tells three outcomes apart: true when the file was found and moved back, false when no trash
// searched holds it, and an error when it was found but could not be moved. The file is known by
// device and inode, since its name in the trash may differ from the original.
Result<bool> restore_from_trash(const std::filesystem::path& original, std::uint64_t device,
                                std::uint64_t inode) {
  namespace fs = std::filesystem;
  // The user's own trash is searched first, then the two folders at the root of the original's
  // drive: for user 1000, ".Trash/1000" and ".Trash-1000".
  std::vector<fs::path> trashes;
  if (auto local = local_data_dir()) trashes.push_back(*local / "Trash");
  if (auto root = drive_root(original.string())) {
    trashes.push_back(fs::path(*root) / ".Trash" / std::to_string(::getuid()));
    trashes.push_back(fs::path(*root) / fmt::format(".Trash-{}", ::getuid()));
  }
  for (const auto& trash : trashes) {
    std::error_code error;
    // A trash that does not exist sets `error`, which ends this loop and lets the next one be
    // tried.
    for (fs::directory_iterator it(trash / "files", error), end; !error && it != end; it.increment(error)) {
      struct stat facts {};
      // lstat looks at a symbolic link itself and not at its target. Both numbers must agree
      // because an inode number is unique only within its device.
      if (::lstat(it->path().c_str(), &facts) != 0 || facts.st_dev != device || facts.st_ino != inode)
        continue;
      auto moved = move_file(it->path(), original, {.replace = Replace::never});
      // A failure at the folder sync step is not treated as a failed restore, so the clean-up
      // below still runs.
      if (!moved && moved.error().step != WriteStep::sync_folder)
        return fail("Could not restore {} from the trash: {}", original.string(),
                    moved.error().error.message);
      // For "song.wav" this is "info/song.wav.trashinfo". It is removed only after the move, so a
      // failed restore leaves the trash entry complete.
      const fs::path info = trash / "info" / (it->path().filename().string() + ".trashinfo");
      if (::unlink(info.c_str()) == 0) (void)sync_folder(info.parent_path());
      return true;
    }
  }
  return false;
}

}  // namespace velmara::platform
