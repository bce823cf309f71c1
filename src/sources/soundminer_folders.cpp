// Finding Soundminer's Databases folder among its version folders.
#include "sources/soundminer_folders.h"

#include <algorithm>
#include <charconv>

#include "platform/folders.h"
#include "text/lower_case.h"
#include "text/utf8.h"

namespace velmara::sources {
using text::is_valid_utf8;
using text::lower_ascii;

// Finds the Databases folder of the newest usable Soundminer version. The roaming folder's entries
// are filtered by name and type, sorted by version from high to low, and searched for a Databases
// folder holding a .sqlite file, with weaker choices as fallbacks. Folder tests and listings use
// error codes, so an unreadable folder is passed over instead of throwing. Nothing is created, and
// a returned path may not exist.
std::optional<std::filesystem::path> roaming_appdata_dir() {
  return platform::roaming_data_dir();
}

std::optional<VersionFolder> soundminer_version_folder(const std::filesystem::directory_entry& entry) {
  constexpr std::string_view kPrefix = "SoundminerV";
  std::string name = entry.path().filename().string();
  if (!is_valid_utf8(name) || !name.starts_with(kPrefix) || name.size() == kPrefix.size())
    return std::nullopt;
  std::string_view number = std::string_view(name).substr(kPrefix.size());
  // The number parser accepts no plus sign, so one is removed first: "SoundminerV+6" is version 6,
  // and "SoundminerV++6" fails the digit test.
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty() ||
      !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t version = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), version);
  // Catches digits too large for 32 bits, such as 4294967296.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  std::error_code status_error;
  if (!std::filesystem::is_directory(entry.path(), status_error)) return std::nullopt;
  return VersionFolder{version, entry.path()};
}

// Returns every match, not just the first, and keeps the candidates' order, on which the choice of
// the highest version depends.
std::vector<std::filesystem::path> first_with_databases_folder(const std::vector<VersionFolder>& candidates) {
  std::vector<std::filesystem::path> folders;
  for (const auto& candidate : candidates) {
    auto databases = candidate.path / "Databases";
    std::error_code error;
    if (std::filesystem::is_directory(databases, error)) folders.push_back(std::move(databases));
  }
  return folders;
}

std::optional<std::filesystem::path> soundminer_databases_folder_in(const std::filesystem::path& roaming) {
  std::vector<VersionFolder> candidates;
  std::error_code error;
  std::filesystem::directory_iterator it(roaming, error), end;
  for (; !error && it != end; it.increment(error)) {
    if (auto candidate = soundminer_version_folder(*it)) candidates.push_back(std::move(*candidate));
  }
  // Compared as numbers, so 10 comes before 9. Equal versions, such as "V6" and "V06", keep their
  // listing order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const VersionFolder& a, const VersionFolder& b) { return a.version > b.version; });
  auto folders = first_with_databases_folder(candidates);
  for (const auto& folder : folders) {
    std::error_code list_error;
    std::filesystem::directory_iterator files(folder, list_error);
    for (; !list_error && files != end; files.increment(list_error)) {
      std::string extension = files->path().extension().string();
      // Lowered first, so "LIB.SQLITE" counts too.
      if (lower_ascii(extension) == ".sqlite") return folder;
    }
  }
  // With no .sqlite file found, an existing Databases folder of a lower version wins over a
  // missing one of the highest.
  if (!folders.empty()) return folders.front();
  if (!candidates.empty()) return candidates.front().path / "Databases";
  return std::nullopt;
}

std::optional<std::filesystem::path> soundminer_databases_folder() {
  auto roaming = roaming_appdata_dir();
  if (!roaming) return std::nullopt;
  return soundminer_databases_folder_in(*roaming);
}

// The fixed version 6 path is used only when no version folder was found; the call fails only when
// the roaming folder is unknown.
Result<std::filesystem::path> soundminer_databases_folder_or_default() {
  if (auto folder = soundminer_databases_folder()) return *folder;
  auto roaming = roaming_appdata_dir();
  if (!roaming) return fail("Could not determine home directory");
  return *roaming / "SoundminerV6" / "Databases";
}

}  // namespace velmara::sources
