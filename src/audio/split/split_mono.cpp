// The channel-suffix rules, the split-mono path set and the member resolver.
#include "audio/split/split_mono.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/disk_spellings.h"
#include "text/lower_case.h"
#include "text/utf8.h"

namespace velmara::split {
namespace {

// Recognises names of the form base.suffix.ext and gathers the files that differ only in the
// suffix. register_split_mono_path maintains a process-wide set of paths, and monoset_siblings
// answers only for paths in it: it parses the name, then resolve_member_names tries each other
// suffix against the folder in its possible letter cases, best match first. For names outside
// ASCII it falls back on a listing keyed by NFC form. The set is guarded by a shared mutex:
// lookups share it, changes hold it alone.
struct PathSet {
  std::shared_mutex mutex;
  std::unordered_set<std::string> paths;
};

PathSet& path_set() {
  static PathSet set;
  return set;
}

// The set's key of a path: its NFC form, so a record stored in one Unicode form leads the set
// that the disk spells in another.
std::string set_key(const std::string& path) {
  // ASCII text is already in NFC, and bytes that are not valid UTF-8 cannot be normalised, so both
  // serve as their own key.
  if (text::is_ascii(path) || !text::is_valid_utf8(path)) return path;
  return text::nfc(path);
}

enum class CaseStyle { Upper, Lower, Mixed };

// A character that is not an ASCII letter makes both flags false and gives Mixed, so "A1" is Mixed
// just as "Ab" is. Empty text leaves both true and counts as Upper.
CaseStyle case_style(std::string_view written) {
  bool upper = true;
  bool lower = true;
  for (char c : written) {
    upper = upper && c >= 'A' && c <= 'Z';
    lower = lower && c >= 'a' && c <= 'z';
  }
  return upper ? CaseStyle::Upper : lower ? CaseStyle::Lower : CaseStyle::Mixed;
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Every ASCII-case spelling of `suffix`, in the resolver's order of preference.
std::vector<std::string> spellings(std::string_view given_written, std::string_view suffix) {
  std::vector<std::string> all;
  const std::string lower = text::lower_ascii(suffix);
  const std::string upper = upper_ascii(suffix);
  // Bit i of the mask raises character i: for a suffix "ab" the masks 0 to 3 give ab, Ab, aB and
  // AB. The count doubles with each character, and a character without case yields repeated
  // spellings, which only cost an extra probe.
  for (unsigned mask = 0; mask < (1u << suffix.size()); ++mask) {
    std::string mixed = lower;
    for (std::size_t i = 0; i < mixed.size(); ++i) {
      if (mask & (1u << i)) mixed[i] = upper[i];
    }
    all.push_back(std::move(mixed));
  }
  std::stable_sort(all.begin(), all.end(), [&](const std::string& a, const std::string& b) {
    return spelling_rank(given_written, suffix, a) < spelling_rank(given_written, suffix, b);
  });
  return all;
}

// lstat does not follow links, so a symbolic link to a regular file is refused; so is a path that
// cannot be examined.
bool is_plain_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The regular files of a folder by the NFC form of their names, for names that are not ASCII; of
// several spellings of one form the first in byte order. Empty when the folder cannot be listed.
std::unordered_map<std::string, std::string> names_by_form(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // An error while stepping ends the loop, and the names read up to then are still used.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().native();
    if (text::is_ascii(name) || !text::is_valid_utf8(name)) continue;
    // The listing's own type answers for most entries; a link is never a member.
    std::error_code type_error;
    if (it->is_symlink(type_error) || !it->is_regular_file(type_error)) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  std::unordered_map<std::string, std::string> by_form;
  // try_emplace keeps the first entry of a form, which is why the names are sorted beforehand. The
  // move is only a cast at this point, so nfc still reads the whole name before the map takes it.
  for (std::string& name : names) by_form.try_emplace(text::nfc(name), std::move(name));
  return by_form;
}

}  // namespace

// Lower is better. For a given suffix written "xy" and the table suffix "Ab", ab ranks 0 because
// it matches the lower-case style, Ab 1, AB 2, and aB 4 + 2 = 6, as its upper-case letter sets bit
// 1.
unsigned spelling_rank(std::string_view given_written, std::string_view table_suffix,
                       std::string_view spelling) {
  const std::string upper = upper_ascii(table_suffix);
  const std::string lower = text::lower_ascii(table_suffix);
  const CaseStyle style = case_style(given_written);
  const std::string_view styled = style == CaseStyle::Upper   ? std::string_view(upper)
                                  : style == CaseStyle::Lower ? std::string_view(lower)
                                                              : table_suffix;
  if (spelling == styled) return 0;
  if (spelling == table_suffix) return 1;
  if (spelling == upper) return 2;
  if (spelling == lower) return 3;
  unsigned mask = 0;  // the other mixes, in the order of their upper-case letters
  for (std::size_t i = 0; i < spelling.size() && i < 16; ++i) {
    if (spelling[i] >= 'A' && spelling[i] <= 'Z') mask |= 1u << i;
  }
  return 4 + mask;
}

// Splits at the last two dots of the file name: "song.S.wav", with S a suffix from the table,
// gives base song and ext wav. An empty extension or an empty base means no match. The suffix is
// also kept as written, since resolve_member_names ranks the other spellings by it.
std::optional<ChannelName> parse_channel_suffix(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto ext_dot = name.rfind('.');
  if (ext_dot == std::string_view::npos || ext_dot + 1 == name.size()) return std::nullopt;
  const std::string_view stem = name.substr(0, ext_dot);
  const auto dot = stem.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view last = stem.substr(dot + 1);
  for (std::size_t channel = 0; channel < kChannelSuffixes.size(); ++channel) {
    if (!text::equals_ignoring_ascii_case(last, kChannelSuffixes[channel])) continue;
    if (!text::is_valid_utf8(name)) return std::nullopt;
    return ChannelName{std::string(stem.substr(0, dot)), kChannelSuffixes[channel], std::string(last),
                       std::string(name.substr(ext_dot + 1)), channel};
  }
  return std::nullopt;
}

void split_mono_set_add(const std::string& path) {
  std::string key = set_key(path);
  std::unique_lock lock(path_set().mutex);
  path_set().paths.insert(std::move(key));
}

void split_mono_set_add_all(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  for (const std::string& path : paths) keys.push_back(set_key(path));
  std::unique_lock lock(path_set().mutex);
  path_set().paths.insert(keys.begin(), keys.end());
}

void split_mono_set_remove(const std::string& path) {
  const std::string key = set_key(path);
  std::unique_lock lock(path_set().mutex);
  path_set().paths.erase(key);
}

bool split_mono_set_contains(const std::string& path) {
  const std::string key = set_key(path);
  std::shared_lock lock(path_set().mutex);
  return path_set().paths.contains(key);
}

// A path without a channel suffix leaves the set as it is. With a suffix, fewer than 2 channels
// takes the path out again, so a path can be registered anew when its channel count changes.
void register_split_mono_path(const std::filesystem::path& path, std::uint32_t channels) {
  if (!parse_channel_suffix(path.native())) return;
  if (channels >= 2) {
    split_mono_set_add(path.native());
  } else {
    split_mono_set_remove(path.native());
  }
}

std::vector<std::string> resolve_member_names(const ChannelName& given, std::string_view given_file_name,
                                              const ListingHas& listing_has,
                                              const ListingSpells& listing_spells) {
  std::vector<std::string> members;
  for (std::size_t channel = 0; channel < kChannelSuffixes.size(); ++channel) {
    // The given file takes its own place without being probed. Members follow the order of the
    // suffix table, and a channel without a file is left out rather than marked.
    if (channel == given.channel) {
      members.emplace_back(given_file_name);
      continue;
    }
    const std::vector<std::string> ranked = spellings(given.written, kChannelSuffixes[channel]);
    auto name_of = [&given](const std::string& spelling) {
      std::string name = given.base;
      name.append(".").append(spelling).append(".").append(given.ext);
      return name;
    };
    bool found = false;
    for (const std::string& spelling : ranked) {
      std::string name = name_of(spelling);
      if (listing_has(name)) {
        members.push_back(std::move(name));
        found = true;
        break;
      }
    }
    if (found || !listing_spells) continue;
    // A member spelled exactly like the given name wins; another Unicode form of it comes next.
    for (const std::string& spelling : ranked) {
      if (auto other = listing_spells(name_of(spelling))) {
        members.push_back(std::move(*other));
        break;
      }
    }
  }
  return members;
}

std::optional<std::vector<std::filesystem::path>> monoset_siblings(const std::filesystem::path& path) {
  if (!split_mono_set_contains(path.native())) return std::nullopt;
  // The set is looked for beside the file the path reaches, however the disk spells it.
  std::filesystem::path on_disk = path;
  // An ASCII path has no other Unicode form, so disk_path is asked only when a path outside ASCII
  // does not itself name a regular file.
  if (!text::is_ascii(path.native()) && !is_plain_file(path)) on_disk = platform::disk_path(path.native());
  auto parsed = parse_channel_suffix(on_disk.native());
  if (!parsed) return std::nullopt;
  const std::filesystem::path folder = on_disk.parent_path();
  const std::string own = on_disk.filename().native();
  std::optional<std::unordered_map<std::string, std::string>> forms;  // listed at the first need
  ListingSpells listing_spells;                                       // an ASCII name has no other form
  if (!text::is_ascii(own)) {
    listing_spells = [&](const std::string& name) -> std::optional<std::string> {
      if (!forms) forms = names_by_form(folder);
      auto spelled = forms->find(text::nfc(name));
      // Skipping the given file's own name keeps it from being taken as the member of a second
      // channel.
      if (spelled == forms->end() || spelled->second == own) return std::nullopt;
      return spelled->second;
    };
  }
  auto names = resolve_member_names(
      *parsed, own, [&folder](const std::string& name) { return is_plain_file(folder / name); },
      listing_spells);
  // The given file is itself among the names, so fewer than two means no other member was found
  // and the path is not treated as a set.
  if (names.size() < 2) return std::nullopt;
  std::vector<std::filesystem::path> members;
  members.reserve(names.size());
  for (const auto& name : names) {
    members.push_back(name == own ? on_disk : folder / name);
  }
  return members;
}

}  // namespace velmara::split
