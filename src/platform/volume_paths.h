// Path helpers shared by the record readers and record processing: mapping a Mac volume path
// ("/Volumes/<name>/rest") onto the volume mounted here, and placing a path below another folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/drives.h"

namespace velmara::platform {

// For "/Volumes/<name>/rest" (or "volumes"; leading slashes ignored): the same file on the mounted
// volume whose label or mount folder name equals <name> ignoring case ("<mount>/rest"), else on a
// mounted volume that holds a folder <name> ("<mount>/<name>/rest"). A mapping counts only when
// the mapped path exists; none otherwise. Volumes are tried in mount-point order, every call.
std::optional<std::string> volumes_path_to_drive(std::string_view path,
                                                 platform::DriveLayer& drives = platform::system_drives());

// `base` joined with `path` less a leading drive prefix ("X:") and leading separators, so the
// file keeps its folders below `base` ("D:\SFX\a.wav" or "/SFX/a.wav" under base give base/SFX/a.wav).
std::filesystem::path join_without_drive(const std::filesystem::path& base, std::string_view path);

}  // namespace velmara::platform
