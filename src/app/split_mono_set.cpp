// The split-mono path set behind one reader-writer lock, and the channel-suffix rules.
#include "app/split_mono_set.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "app/path_text.h"
#include "text/lower_case.h"
#include "text/utf8.h"

namespace velmara::app {
using text::equals_ignoring_ascii_case;
using text::is_valid_utf8;
using text::lower_ascii;

namespace {

// The order here is the order of the members monoset_siblings returns. parse_channel_suffix
// compares the whole last part, so "Ls" never matches as "L".
constexpr std::array<std::string_view, 12> kSuffixes = {"L",   "R",   "C",   "LFE", "Ls", "Rs",
                                                        "Lsr", "Rsr", "Lss", "Rss", "Lw", "Rw"};

struct PathSet {
  std::shared_mutex mutex;
  std::unordered_set<std::string> paths;
};

// Built on the first call, which C++ makes thread-safe, so code that runs during static
// initialization can use the set too.
PathSet& path_set() {
  static PathSet set;
  return set;
}

}  // namespace

std::optional<ChannelSuffix> parse_channel_suffix(std::string_view path) {
  const std::string_view stem = posix_stem(path);
  const auto dot = stem.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view last = stem.substr(dot + 1);
  for (std::string_view suffix : kSuffixes) {
    if (equals_ignoring_ascii_case(last, suffix)) {
      // Checked only once a suffix has matched, because the returned base and suffix must be valid
      // text.
      if (!is_valid_utf8(stem)) return std::nullopt;
      return ChannelSuffix{std::string(stem.substr(0, dot)), std::string(last)};
    }
  }
  return std::nullopt;
}

void split_mono_set_add(const std::string& path) {
  std::unique_lock lock(path_set().mutex);
  path_set().paths.insert(path);
}

void split_mono_set_remove(const std::string& path) {
  std::unique_lock lock(path_set().mutex);
  path_set().paths.erase(path);
}

bool split_mono_set_contains(const std::string& path) {
  std::shared_lock lock(path_set().mutex);
  return path_set().paths.contains(path);
}

// Only the spelling of the name is tested, not whether sibling files exist; monoset_siblings finds
// that out later.
void register_split_mono_path(const std::filesystem::path& path, std::uint32_t channels) {
  if (!parse_channel_suffix(path.native())) return;
  if (channels >= 2) {
    split_mono_set_add(path.string());
  } else {
    split_mono_set_remove(path.string());
  }
}

std::optional<std::vector<std::filesystem::path>> monoset_siblings(const std::filesystem::path& path) {
  // The shared lock ends with this call, so the disk checks below hold up no writer.
  if (!split_mono_set_contains(path.string())) return std::nullopt;
  auto parsed = parse_channel_suffix(path.native());
  if (!parsed) return std::nullopt;
  std::string extension = path.extension().string();
  std::vector<std::filesystem::path> members;
  for (std::string_view suffix : kSuffixes) {
    // Tries the table's spelling, then lower case: "LFE", then "lfe", but not "Lfe". The break
    // after the first hit keeps one member per channel, even where the file system ignores case.
    for (const std::string& spelling : {std::string(suffix), lower_ascii(suffix)}) {
      auto candidate = path.parent_path() / (parsed->base + "." + spelling + extension);
      std::error_code error;
      // symlink_status does not follow links, so a symbolic link is not a member. With `error`
      // passed, a missing candidate gives another file type instead of throwing.
      if (std::filesystem::symlink_status(candidate, error).type() == std::filesystem::file_type::regular) {
        members.push_back(std::move(candidate));
        break;
      }
    }
  }
  if (members.size() < 2) return std::nullopt;
  return members;
}

}  // namespace velmara::app
