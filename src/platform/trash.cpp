// The one place that includes GIO.
#include "platform/trash.h"

#include <gio/gio.h>

#include <memory>

namespace velmara::platform {

Result<void> move_to_trash(const std::filesystem::path& path) {
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()), g_object_unref);
  GError* error = nullptr;
  if (g_file_trash(file.get(), nullptr, &error)) return {};
  std::unique_ptr<GError, decltype(&g_error_free)> owned(error, g_error_free);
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
