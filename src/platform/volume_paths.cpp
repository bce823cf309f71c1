// Volume-name matching lower-cases both sides by the simple Unicode rule.
#include "platform/volume_paths.h"

#include "text/lower_case.h"

namespace velmara::platform {
using text::lower_simple_unicode;

namespace {

// Uses the error-code overload, so a path that cannot be examined counts as absent instead of
// throwing.
bool path_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

std::filesystem::path below(const std::string& mount_point, std::string_view rest) {
  std::filesystem::path mapped(mount_point);
  // Appending an empty path would leave a trailing separator, so a bare "/Volumes/SFX" maps to the
  // mount point itself.
  if (!rest.empty()) mapped /= std::filesystem::path(rest);
  return mapped;
}

}  // namespace

std::optional<std::string> volumes_path_to_drive(std::string_view path, platform::DriveLayer& drives) {
  std::string_view text = path;
  while (text.starts_with('/')) text.remove_prefix(1);
  if (!text.starts_with("Volumes/") && !text.starts_with("volumes/")) return std::nullopt;
  text.remove_prefix(8);
  std::size_t slash = text.find('/');
  std::string_view name = text.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  // "/Volumes//a.wav" has an empty name and maps to nothing.
  if (name.empty()) return std::nullopt;

  std::string wanted = lower_simple_unicode(name);
  for (const platform::Volume& volume : drives.mounted_volumes()) {
    std::string folder_name = std::filesystem::path(volume.mount_point).filename().string();
    bool named = (volume.label && lower_simple_unicode(*volume.label) == wanted) ||
                 lower_simple_unicode(folder_name) == wanted;
    // A matching name alone is not enough. If the mapped path does not exist, the search goes on
    // with the folder test on this volume, then with the next volume.
    if (named) {
      auto mapped = below(volume.mount_point, rest);
      if (path_exists(mapped)) return mapped.string();
    }
    // Both tests run on one volume before the next is tried, so a folder on an earlier volume wins
    // over a label on a later one. The folder is looked up as spelled, not lower-cased.
    auto in_folder = below(volume.mount_point, name);
    if (path_exists(in_folder)) {
      auto mapped = below(in_folder.string(), rest);
      if (path_exists(mapped)) return mapped.string();
    }
  }
  return std::nullopt;
}

std::filesystem::path join_without_drive(const std::filesystem::path& base, std::string_view path) {
  std::string_view text = path;
  if (text.size() >= 3 && text[1] == ':') text.remove_prefix(2);
  while (!text.empty() && (text.front() == '\\' || text.front() == '/')) text.remove_prefix(1);
  // The separators had to go first: joining an absolute path would discard `base`.
  return base / std::filesystem::path(text);
}

}  // namespace velmara::platform
