// The trash through GIO's g_file_trash.
#include "platform/trash.h"

#include <memory>

#include "platform/file_open.h"
#include "platform/gio_library.h"

namespace velmara::platform {

Result<void> move_to_trash(const std::filesystem::path& path) {
  // GIO would trash the file named by the part before the NUL.
  if (path.native().find('\0') != std::string::npos)
    return fail_as(ErrorKind::refused, "Could not move {} to the trash: {}", path.string(), kNulInPathText);
  const auto& gio = gio_library();
  if (!gio) return fail("Could not move {} to the trash: {}", path.string(), gio.error().message);
  std::unique_ptr<GFile, decltype(gio->g_object_unref)> file(gio->g_file_new_for_path(path.c_str()),
                                                             gio->g_object_unref);
  GError* error = nullptr;
  if (gio->g_file_trash(file.get(), nullptr, &error)) return {};
  std::unique_ptr<GError, decltype(gio->g_error_free)> owned(error, gio->g_error_free);
  return fail("Could not move {} to the trash: {}", path.string(), error ? error->message : "unknown error");
}

std::vector<TrashFailure> move_to_trash(const std::vector<std::filesystem::path>& paths) {
  std::vector<TrashFailure> failures;
  for (const auto& path : paths) {
    if (auto trashed = move_to_trash(path); !trashed) failures.push_back({path, std::move(trashed.error())});
  }
  return failures;
}

}  // namespace velmara::platform
