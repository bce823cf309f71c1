// Soundminer's folders: the "Databases" folder inside its version folder ("SoundminerV6" and the
// like) in the roaming application data folder ($XDG_CONFIG_HOME here). Looks afresh on every
// call and keeps no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/result.h"

namespace velmara::sources {

struct VersionFolder {
  std::uint32_t version = 0;
  std::filesystem::path path;
};

// The roaming application data folder; none when the home folder is unknown.
std::optional<std::filesystem::path> roaming_appdata_dir();

// A "SoundminerV<number>" folder entry, or none.
std::optional<VersionFolder> soundminer_version_folder(const std::filesystem::directory_entry& entry);

// The "Databases" folders of the candidates, in order, that exist as folders.
std::vector<std::filesystem::path> first_with_databases_folder(const std::vector<VersionFolder>& candidates);

// Soundminer's Databases folder below `roaming`: the highest version's that holds a .sqlite file,
// else the first that exists, else the highest version's (not existing); none without candidates.
std::optional<std::filesystem::path> soundminer_databases_folder_in(const std::filesystem::path& roaming);
std::optional<std::filesystem::path> soundminer_databases_folder();

// The folder above, or <roaming>/SoundminerV6/Databases; "Could not determine home directory".
Result<std::filesystem::path> soundminer_databases_folder_or_default();

}  // namespace velmara::sources
