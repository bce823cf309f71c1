// Expanding, checking and acting on the removed records' audio files.
#include "process/removed_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "app/path_text.h"
#include "app/status.h"
#include "audio/split/split_mono.h"
#include "logging/log.h"
#include "platform/disk_spellings.h"
#include "platform/file_open.h"
#include "platform/path_compare.h"
#include "platform/trash.h"
#include "process/audio_files.h"
#include "process/swap.h"
#include "sources/file_identity.h"
#include "store/forget.h"
#include "text/lower_case.h"
#include "text/utf8.h"

namespace velmara::process {
namespace {

namespace fs = std::filesystem;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The look found nothing there: no such file, or a part of the path that is not a folder. Another
// spelling of the path may still name a file.
bool names_nothing(int error) {
  return error == ENOENT || error == ENOTDIR;
}

// The path reaches no file under any spelling: nothing there, a loop of links, or a name too long.
bool reaches_nothing(int error) {
  return names_nothing(error) || error == ELOOP || error == ENAMETOOLONG;
}

// The file a path reaches, links followed, under whichever spelling the disk holds, or the errno
// of a look that failed.
struct Reached {
  std::optional<Inode> inode;
  int error = 0;
};

Reached reached_inode(const std::string& path, platform::DiskSpellings& spellings) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) == 0) return {Inode{facts.st_dev, facts.st_ino}, 0};
  const int error = errno;
  if (!names_nothing(error)) return {std::nullopt, error};  // a loop or a name too long in any spelling
  const auto found = spellings.find(path);
  if (found.found == platform::DiskSpellings::Found::unknown) return {std::nullopt, EIO};
  if (found.found == platform::DiskSpellings::Found::yes) {
    if (::stat(found.path.c_str(), &facts) == 0) return {Inode{facts.st_dev, facts.st_ino}, 0};
    return {std::nullopt, errno};
  }
  return {std::nullopt, error};
}

std::string ascii_lowered(std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered) c = text::lower_ascii(c);
  return lowered;
}

// A file name as a case-blind volume of either Unicode form compares it: NFC, ASCII case folded.
std::string folded_name(std::string_view name) {
  std::string folded = text::is_ascii(name) ? std::string(name) : text::nfc(name);
  for (char& c : folded) c = text::lower_ascii(c);
  return folded;
}

PathFacts look_at(const std::string& path) {
  PathFacts out;
  struct stat facts {};
  if (::lstat(path.c_str(), &facts) != 0) {
    out.error = errno;
    return out;
  }
  out.entry = Inode{facts.st_dev, facts.st_ino};
  if (S_ISLNK(facts.st_mode) && ::stat(path.c_str(), &facts) != 0) {
    out.error = errno;
    return out;
  }
  out.reached = Inode{facts.st_dev, facts.st_ino};
  out.mode = facts.st_mode;
  return out;
}

// The last part of a path when it could name a file: none for a trailing separator, "." or "..".
std::optional<std::string_view> file_name_part(std::string_view path) {
  const std::string_view name = app::posix_file_name(path);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// The entries of `folder` that are symbolic links (or of a kind the listing doesn't tell) and
// whose path, spelled as `folder` + "/" + name, is among `paths` (sorted hashes of path texts).
// `error` is the errno of a listing that failed for another reason than the folder being absent.
std::vector<std::string> named_links(const std::string& folder, const std::vector<std::size_t>& paths,
                                     int& error) {
  std::vector<std::string> links;
  auto opened =
      platform::open_for_reading(folder.empty() ? "/" : folder, {.kind = platform::FileKind::folder});
  if (!opened) {
    // A refusal (os_error 0) is something that is not a folder: it holds no links.
    if (opened.error().os_error != 0 && !reaches_nothing(opened.error().os_error))
      error = opened.error().os_error;
    return links;
  }
  DIR* dir = ::fdopendir(opened->fd());
  if (dir == nullptr) {
    error = errno;
    return links;
  }
  opened->release();
  std::string path = folder + "/";
  const std::size_t base = path.size();
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) continue;
    path.resize(base);
    path += entry->d_name;
    if (std::binary_search(paths.begin(), paths.end(), std::hash<std::string_view>{}(path)))
      links.push_back(path);
  }
  ::closedir(dir);
  return links;
}

// Keeps the first of each path text and of each directory entry on disk.
class OnceEach {
 public:
  bool first(const std::string& path, const PathFacts& facts) {
    if (!texts_.insert(path).second) return false;
    if (facts.entry && !entries_.insert(*facts.entry).second) return false;
    return true;
  }

 private:
  std::set<std::string> texts_;
  std::set<Inode> entries_;
};

std::vector<std::string> set_of(const std::string& path) {
  std::vector<std::string> members;
  if (auto siblings = split::monoset_siblings(path)) {
    for (const auto& member : *siblings) members.push_back(member.string());
  } else {
    members.push_back(path);
  }
  return members;
}

std::string name_of(std::string_view path) {
  return std::string(app::posix_file_name(path));
}

void detail(core::EventSink& sink, unsigned progress, std::string_view message) {
  app::report_search_progress(sink, "Removing Files", progress, message);
}

std::string not_audio_text(std::string_view path) {
  return fmt::format("{} is not an audio file; it was left as it is", path);
}

// The protected files as the file system holds them now.
struct Guarded {
  std::set<Inode> files;  // the databases and their journal and WAL files
  fs::path app_data;      // canonical; empty when unknown
  explicit Guarded(const ProtectedFiles& protect) {
    platform::DiskSpellings spellings;
    for (const auto& database : protect.databases) {
      for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        if (auto held = reached_inode(database.string() + suffix, spellings).inode) files.insert(*held);
      }
    }
    std::error_code error;
    if (!protect.app_data.empty()) app_data = fs::weakly_canonical(protect.app_data, error);
  }
};

// Why the file step leaves a file as it is, with the system's reason when it could not be checked.
struct Refusal {
  KeptReason reason = KeptReason::not_audio;
  std::optional<std::string> unchecked{};
  // The text about `who`, the file's path or name.
  std::string text(std::string_view who) const {
    if (unchecked) return fmt::format("{} could not be checked ({}); it was left as it is", who, *unchecked);
    return not_audio_text(who);
  }
};

Refusal unchecked(std::string why) {
  return Refusal{KeptReason::unchecked, std::move(why)};
}

// The file step may act on `path`: an audio file that no protected name reaches.
std::optional<Refusal> refusal_of(const std::string& path, const PathFacts& facts, const Guarded& guard) {
  if (!S_ISREG(facts.mode)) return Refusal{KeptReason::not_regular};
  if (facts.reached && guard.files.count(*facts.reached) > 0) return Refusal{KeptReason::own_file};
  if (!guard.app_data.empty()) {
    std::error_code error;
    const fs::path real = fs::canonical(path, error);
    if (error) return unchecked(error.message());
    auto inside = std::mismatch(guard.app_data.begin(), guard.app_data.end(), real.begin(), real.end());
    if (inside.first == guard.app_data.end()) return Refusal{KeptReason::own_file};
  }
  auto audio = is_audio_file(path);
  if (!audio) return unchecked(audio.error().message);
  if (!*audio) return Refusal{KeptReason::not_audio};
  return std::nullopt;
}

// The paths the action may act on, in order, by their facts; the others go to `kept`. A missing
// one is only logged; any other is logged with its path and sent as a detail line with its name.
std::vector<std::string> files_to_act_on(const RemovedFiles& files, const FileAction& action,
                                         const ProtectedFiles& protect, core::EventSink& sink,
                                         std::vector<KeptFile>& kept) {
  auto& log = logging::logger("velmara_lib");
  const bool acting = !std::holds_alternative<rewrite::KeepFile>(action);
  const Guarded guard(protect);
  std::vector<std::optional<Refusal>> refusals(files.expanded.size());
  std::vector<char> missing(files.expanded.size(), 0);
  tbb::parallel_for(std::size_t{0}, files.expanded.size(), [&](std::size_t i) {
    const std::string& path = files.expanded[i];
    const PathFacts& facts = files.facts[i];
    if (reaches_nothing(facts.error)) {
      // A link that stands but leads nowhere stays; a path with nothing there is only missing.
      if (facts.entry) {
        refusals[i] = Refusal{KeptReason::no_file};
      } else {
        missing[i] = 1;
      }
    } else if (facts.error != 0) {
      refusals[i] = unchecked(std::strerror(facts.error));
    } else if (acting) {
      refusals[i] = refusal_of(path, facts, guard);
    } else if (!S_ISREG(facts.mode)) {
      refusals[i] = Refusal{KeptReason::not_regular};
    }
  });
  std::vector<std::string> valid;
  for (std::size_t i = 0; i < files.expanded.size(); ++i) {
    const std::string& path = files.expanded[i];
    if (missing[i]) {
      log.warn("File does not exist: {}", path);
    } else if (refusals[i]) {
      log.warn("{}", refusals[i]->text(path));
      detail(sink, 0, refusals[i]->text(name_of(path)));
      kept.push_back({path, std::string(kept_reason_text(refusals[i]->reason))});
    } else {
      valid.push_back(path);
    }
  }
  return valid;
}

// The folder whose entries a path that can't be looked at may be among: the last folder on its way
// that can be looked at ("/" at the end, "" for a relative path without one).
std::string last_reachable_folder(std::string_view path) {
  std::string_view at = path;
  while (true) {
    const std::string_view parent = app::posix_parent(at);
    if (parent.empty() || parent == at) return std::string(parent);
    struct stat facts {};
    if (::stat(std::string(parent).c_str(), &facts) == 0 && S_ISDIR(facts.st_mode))
      return std::string(parent);
    at = parent;
  }
}

// A folder that can't be listed, or the last one above it that can be looked at.
std::string reachable_folder(const std::string& folder) {
  struct stat facts {};
  if (::stat(folder.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode)) return folder;
  return last_reachable_folder(folder);
}

// What a link holds, as a path from its folder; the link itself when it can't be read.
std::string link_target(const std::string& link) {
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  if (error) return link;
  if (target.is_absolute()) return target.string();
  return (fs::path(std::string(app::posix_parent(link))) / target).string();
}

// Which candidates a path that can't be looked at may be: those of its file name (NFC, ASCII case
// folded, as the keeper check matches names) and those inside its last reachable folder.
class MayBe {
 public:
  explicit MayBe(const std::vector<std::string>& candidates) {
    by_path_.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      std::string folded = folded_name(candidates[i]);
      if (auto name = file_name_part(folded)) by_name_[std::string(*name)].push_back(i);
      by_path_.emplace_back(std::move(folded), i);
    }
    std::sort(by_path_.begin(), by_path_.end());
  }

  std::vector<std::size_t> path(const std::string& path) const {
    std::vector<std::size_t> out = inside(last_reachable_folder(path));
    if (auto name = file_name_part(path)) {
      if (auto found = by_name_.find(folded_name(*name)); found != by_name_.end())
        out.insert(out.end(), found->second.begin(), found->second.end());
    }
    return out;
  }

  std::vector<std::size_t> inside(const std::string& folder) const {
    std::string prefix = folded_name(folder);
    if (!prefix.ends_with('/')) prefix += '/';
    std::vector<std::size_t> out;
    for (auto it = std::lower_bound(by_path_.begin(), by_path_.end(), std::make_pair(prefix, std::size_t{0}));
         it != by_path_.end() && it->first.starts_with(prefix); ++it)
      out.push_back(it->second);
    return out;
  }

 private:
  std::unordered_map<std::string, std::vector<std::size_t>> by_name_;
  std::vector<std::pair<std::string, std::size_t>> by_path_;  // folded paths, sorted
};

}  // namespace

std::string_view kept_reason_text(KeptReason reason) {
  switch (reason) {
    case KeptReason::in_use:
      return "a remaining record still uses it";
    case KeptReason::unknown:
      return "whether a remaining record uses it could not be told";
    case KeptReason::not_audio:
      return "not an audio file";
    case KeptReason::not_regular:
      return "not a regular file";
    case KeptReason::no_file:
      return "a link that reaches no file";
    case KeptReason::unchecked:
      return "it could not be checked";
    case KeptReason::own_file:
      return "the open database, the store or a file of the application";
    case KeptReason::not_deleted:
      return "it could not be deleted";
    case KeptReason::not_archived:
      return "it could not be archived";
  }
  return {};
}

RemovedFiles expand_removed_files(const std::vector<std::string>& files, const FileAction& action) {
  struct Expansion {
    std::vector<std::string> members;  // the file's split set, the file itself among them
    std::vector<PathFacts> looks;
    PathFacts own;
  };
  // What is acted on is the file the disk holds, under whichever spelling of the record's path.
  std::vector<std::string> on_disk(files.size());
  platform::DiskSpellings spellings;
  std::vector<Expansion> sets(files.size());
  tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) {
    Expansion& set = sets[i];
    on_disk[i] = platform::disk_path(files[i], spellings);
    set.members = set_of(on_disk[i]);
    for (const auto& member : set.members) {
      set.looks.push_back(look_at(member));
      if (member == on_disk[i]) set.own = set.looks.back();
    }
  });
  RemovedFiles out;
  OnceEach expanded;
  OnceEach forget;
  std::size_t own = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    Expansion& set = sets[i];
    if (!std::holds_alternative<rewrite::KeepFile>(action) && forget.first(on_disk[i], set.own))
      out.forget.push_back(on_disk[i]);
    if (on_disk[i] != files[i]) out.respelled.emplace_back(files[i], on_disk[i]);
    for (std::size_t m = 0; m < set.members.size(); ++m) {
      if (!expanded.first(set.members[m], set.looks[m])) continue;
      if (set.members[m] == on_disk[i]) ++own;
      out.expanded.push_back(std::move(set.members[m]));
      out.facts.push_back(set.looks[m]);
    }
  }
  out.added_partners = out.expanded.size() - own;
  return out;
}

RemovedFiles look_at_files(const std::vector<std::string>& paths) {
  RemovedFiles out;
  std::set<std::string_view> seen;
  for (const auto& path : paths)
    if (seen.insert(path).second) out.expanded.push_back(path);
  out.facts.resize(out.expanded.size());
  tbb::parallel_for(std::size_t{0}, out.expanded.size(),
                    [&](std::size_t i) { out.facts[i] = look_at(out.expanded[i]); });
  return out;
}

std::size_t KeptFileCheck::FoldedHash::operator()(std::string_view name) const {
  std::size_t hash = 14695981039346656037ULL;
  const std::string normal = text::is_ascii(name) ? std::string() : text::nfc(name);
  for (char c : normal.empty() ? name : std::string_view(normal))
    hash = (hash ^ static_cast<unsigned char>(text::lower_ascii(c))) * 1099511628211ULL;
  return hash;
}

bool KeptFileCheck::FoldedEqual::operator()(std::string_view a, std::string_view b) const {
  if (text::is_ascii(a) && text::is_ascii(b)) return text::equals_ignoring_ascii_case(a, b);
  // The Unicode forms as every path rule takes them, the ASCII case as a case-blind volume reads it.
  return platform::same_component(ascii_lowered(a), ascii_lowered(b), false);
}

KeptFileCheck::KeptFileCheck(const RemovedFiles& files, const std::vector<std::uint64_t>& removed)
    : candidates_(files.expanded), facts_(files.facts) {
  going_.reserve(removed.size());
  for (auto id : removed) going_.push_back(static_cast<std::int64_t>(id));
  std::sort(going_.begin(), going_.end());
  texts_.reserve(candidates_.size());
  names_.reserve(candidates_.size());
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    texts_.try_emplace(candidates_[i], i);
    if (auto name = file_name_part(candidates_[i])) names_.insert(*name);
  }
  // A staying record with a removed record's own text names its file, whatever the disk spells.
  for (const auto& [stored, found] : files.respelled) {
    auto candidate = texts_.find(found);
    if (candidate == texts_.end()) continue;
    texts_.try_emplace(stored, candidate->second);
    if (auto name = file_name_part(stored)) names_.insert(*name);
  }
}

Result<void> KeptFileCheck::read_remaining(sqlite::Connection& connection, std::int64_t first,
                                           std::int64_t last) {
  if (candidates_.empty()) return {};
  // In recid order, so one walk along the sorted removed ids finds them.
  auto statement = connection.prepare(
      "SELECT recid, FilePath FROM justinmetadata WHERE recid BETWEEN ?1 AND ?2 ORDER BY recid");
  if (!statement) return tl::unexpected(statement.error());
  if (auto bound = statement->bind(1, first); !bound) return tl::unexpected(bound.error());
  if (auto bound = statement->bind(2, last); !bound) return tl::unexpected(bound.error());
  auto next_going = std::lower_bound(going_.begin(), going_.end(), first);
  std::vector<std::pair<std::size_t, std::int64_t>> named;
  std::vector<std::pair<std::string, std::int64_t>> same_name;
  std::vector<std::size_t> other_paths;
  std::unordered_set<std::string, TextHash, std::equal_to<>> folders;
  std::string last_folder;
  bool any_folder = false;
  while (true) {
    auto row = statement->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) break;
    const std::int64_t recid = statement->column_int(0);
    while (next_going != going_.end() && *next_going < recid) ++next_going;
    if (next_going != going_.end() && *next_going == recid) continue;
    if (statement->is_null(1)) continue;
    const std::string_view path = statement->column_text_view(1);
    // The same text has the same name, so most rows need no text lookup.
    const auto name = file_name_part(path);
    if (!name || names_.count(*name) > 0) {
      if (auto found = texts_.find(path); found != texts_.end()) {
        named.emplace_back(found->second, recid);
      } else if (name) {
        same_name.emplace_back(std::string(path), recid);
      }
      continue;
    }
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) continue;
    other_paths.push_back(std::hash<std::string_view>{}(path));
    const std::string_view folder = path.substr(0, slash);
    if (any_folder && folder == last_folder) continue;
    last_folder.assign(folder);
    any_folder = true;
    if (folders.find(folder) == folders.end()) folders.emplace(folder);
  }
  std::lock_guard lock(read_lock_);
  named_.insert(named_.end(), named.begin(), named.end());
  std::move(same_name.begin(), same_name.end(), std::back_inserter(same_name_));
  other_paths_.insert(other_paths_.end(), other_paths.begin(), other_paths.end());
  folders_.insert(folders_.end(), folders.begin(), folders.end());
  return {};
}

void KeptFileCheck::finish_reading() {
  auto once_each = [](auto& list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  };
  once_each(same_name_);
  once_each(other_paths_);
  once_each(folders_);
}

std::vector<CandidateReach> KeptFileCheck::reach() const {
  std::vector<CandidateReach> out(candidates_.size());
  for (const auto& [index, recid] : named_) out[index].records.insert(recid);
  // The links among the other staying records: one listing per folder, a stat only for an entry
  // that is (or may be) a link and whose path a record holds.
  std::vector<std::vector<std::string>> links(folders_.size());
  std::vector<int> listing_errors(folders_.size(), 0);
  tbb::parallel_for(std::size_t{0}, folders_.size(), [&](std::size_t i) {
    links[i] = named_links(folders_[i], other_paths_, listing_errors[i]);
  });
  std::optional<MayBe> may_be;  // made at the first unknown
  const auto candidates = [&]() -> const MayBe& {
    if (!may_be) may_be.emplace(candidates_);
    return *may_be;
  };
  const auto unknown_to = [&](const std::vector<std::size_t>& which, const std::string& why) {
    for (std::size_t i : which)
      if (!out[i].unknown) out[i].unknown = why;
  };
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    if (listing_errors[i] != 0)
      unknown_to(candidates().inside(reachable_folder(folders_[i])),
                 fmt::format("the folder {} of a staying record can't be listed ({})", folders_[i],
                             std::strerror(listing_errors[i])));
  }
  // Probes: the records of a candidate's name (each path once), then the links.
  std::vector<std::string> probes;
  for (std::size_t i = 0; i < same_name_.size(); ++i)
    if (i == 0 || same_name_[i].first != same_name_[i - 1].first) probes.push_back(same_name_[i].first);
  const std::size_t named_probes = probes.size();
  for (auto& found : links) std::move(found.begin(), found.end(), std::back_inserter(probes));

  std::vector<Reached> reached(probes.size());
  platform::DiskSpellings spellings;
  tbb::parallel_for(std::size_t{0}, probes.size(),
                    [&](std::size_t i) { reached[i] = reached_inode(probes[i], spellings); });
  std::map<Inode, std::vector<std::size_t>> by_inode;  // candidate indexes by the file they reach
  for (std::size_t i = 0; i < candidates_.size(); ++i)
    if (facts_[i].reached) by_inode[*facts_[i].reached].push_back(i);
  for (std::size_t p = 0; p < probes.size(); ++p) {
    const std::string& probe = probes[p];
    if (!reached[p].inode) {
      if (reaches_nothing(reached[p].error)) continue;
      const std::string why = fmt::format("{} of a staying record can't be looked at ({})", probe,
                                          std::strerror(reached[p].error));
      // A link may be what it holds; a path of a candidate's name may be that candidate.
      unknown_to(candidates().path(p >= named_probes ? link_target(probe) : probe), why);
      continue;
    }
    auto found = by_inode.find(*reached[p].inode);
    if (found == by_inode.end()) continue;
    for (std::size_t i : found->second) {
      if (p >= named_probes) {
        out[i].links.push_back(probe);
        continue;
      }
      auto first = std::lower_bound(same_name_.begin(), same_name_.end(),
                                    std::make_pair(probe, std::numeric_limits<std::int64_t>::min()));
      for (; first != same_name_.end() && first->first == probe; ++first)
        out[i].records.insert(first->second);
    }
  }
  return out;
}

std::map<std::string, KeptReason> KeptFileCheck::files_still_named() const {
  const std::vector<CandidateReach> reached = reach();
  std::map<std::string, KeptReason> kept;
  auto& log = logging::logger("velmara_lib");
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    if (!reached[i].reached()) continue;
    const bool known = !reached[i].records.empty() || !reached[i].links.empty();
    if (!known) log.warn("Kept {}: {}", candidates_[i], *reached[i].unknown);
    kept[candidates_[i]] = known ? KeptReason::in_use : KeptReason::unknown;
  }
  // One reached member of a split set keeps the whole set, a known use before an unknown one.
  const std::map<std::string, KeptReason> members_of_reached = kept;
  for (const auto& path : candidates_) {
    auto members = set_of(path);
    std::optional<KeptReason> reason;
    for (const auto& member : members) {
      auto found = members_of_reached.find(member);
      if (found != members_of_reached.end() && (!reason || found->second == KeptReason::in_use))
        reason = found->second;
    }
    if (!reason) continue;
    for (const auto& member : members) {
      auto [at, added] = kept.try_emplace(member, *reason);
      if (!added && *reason == KeptReason::in_use) at->second = KeptReason::in_use;
    }
  }
  return kept;
}

void leave_out_kept_files(RemovedFiles& files, const std::map<std::string, KeptReason>& kept) {
  if (kept.empty()) return;
  auto& log = logging::logger("velmara_lib");
  const std::unordered_set<std::string_view> expanded(files.expanded.begin(), files.expanded.end());
  for (const auto& [path, reason] : kept) {
    log.info("Kept {}: {}", path, kept_reason_text(reason));
    if (expanded.count(path) > 0) files.kept.push_back({path, std::string(kept_reason_text(reason))});
  }
  std::size_t next = 0;
  for (std::size_t i = 0; i < files.expanded.size(); ++i) {
    if (kept.count(files.expanded[i]) > 0) continue;
    if (next != i) {
      files.expanded[next] = std::move(files.expanded[i]);
      files.facts[next] = files.facts[i];
    }
    ++next;
  }
  files.expanded.resize(next);
  files.facts.resize(next);
  std::erase_if(files.forget, [&](const std::string& path) { return kept.count(path) > 0; });
}

Result<FileStepOutcome> manage_removed_files(const RemovedFiles& files, const FileAction& action,
                                             const ProtectedFiles& protect, core::EventSink& sink) {
  auto& log = logging::logger("velmara_lib");
  log.info("Removing Files");
  detail(sink, 0, "Preparing to remove files... Checking Validity");
  if (files.added_partners > 0)
    log.info("Removing Files: {} split partner files go with their records", files.added_partners);
  FileStepOutcome outcome;
  const std::vector<std::string> valid = files_to_act_on(files, action, protect, sink, outcome.kept);
  // With Keep every file stays by the user's choice: none is reported.
  if (std::holds_alternative<rewrite::KeepFile>(action)) outcome.kept.clear();
  log.info("Valid files to process: {}/{}", valid.size(), files.expanded.size());
  detail(sink, 10, fmt::format("Processing {} valid files", valid.size()));
  if (valid.empty()) {
    detail(sink, 100, "No files to process");
    return outcome;
  }
  const std::size_t n = valid.size();
  auto progress = [n](std::size_t i) { return static_cast<unsigned>(i * 90 / n + 10); };

  if (std::holds_alternative<rewrite::KeepFile>(action)) {
    detail(sink, 100, "File removal complete");
    return outcome;
  }
  if (std::holds_alternative<rewrite::TrashFile>(action)) {
    std::vector<fs::path> paths(valid.begin(), valid.end());
    const auto failures = platform::move_to_trash(paths);
    if (failures.empty()) {
      log.info("Successfully moved all files to trash");
      detail(sink, 100, "All files moved to trash");
      outcome.acted = n;
      return outcome;
    }
    for (const auto& failure : failures)
      log.error("Failed to move files to trash: {}", failure.error.message);
    const std::string& first = failures.front().error.message;
    detail(sink, 100, fmt::format("Error moving files to trash: {}", first));
    return fail_text(first);
  }
  if (std::holds_alternative<rewrite::DeleteFile>(action)) {
    for (std::size_t i = 0; i < n; ++i) {
      detail(sink, progress(i), fmt::format("Permanently deleting: {}/{}", i + 1, n));
      if (::unlink(valid[i].c_str()) != 0) {
        log.error("Failed to remove file {}: {}", valid[i], std::strerror(errno));
        detail(sink, progress(i), fmt::format("Warning: Failed to delete: {}", valid[i]));
        outcome.kept.push_back({valid[i], std::string(kept_reason_text(KeptReason::not_deleted))});
      } else {
        log.debug("Successfully deleted file: {}", valid[i]);
        ++outcome.acted;
      }
    }
    detail(sink, 100, "File removal complete");
    return outcome;
  }
  const auto& folder = std::get<rewrite::ArchiveFile>(action).folder;
  log.info("Archiving files to: {}", folder.string());
  detail(sink, 10, fmt::format("Archiving {} files to: {}", n, folder.string()));
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& path = valid[i];
    const std::string name = name_of(path);
    detail(sink, progress(i), fmt::format("Archiving file {}/{}", i + 1, n));
    auto archived = archive_move(folder, path);
    if (!archived) {
      log.error("Failed to archive file {}: {}", path, archived.error().message);
      detail(sink, progress(i), fmt::format("Error archiving: {}", name));
      outcome.kept.push_back({path, std::string(kept_reason_text(KeptReason::not_archived))});
      continue;
    }
    log.debug("Successfully archived: {} -> {}", path, archived->string());
    detail(sink, progress(i), fmt::format("Archived: {}", name));
    ++outcome.acted;
  }
  detail(sink, 100, "File removal complete");
  return outcome;
}

void forget_removed_files(const store::PoolHandle& store, const std::vector<std::string>& forget) {
  if (!store) return;
  std::vector<std::string> gone;
  for (const auto& path : forget) {
    struct stat facts {};
    if (::stat(path.c_str(), &facts) != 0 && errno == ENOENT)
      gone.push_back(sources::normalize_path_text(path));
  }
  auto& log = logging::logger("velmara_lib::commands");
  auto forgotten = store::forget_saved_data(store, gone);
  if (forgotten) {
    log.info("Forgot saved audio data for {} removed files", *forgotten);
  } else {
    log.warn("Could not forget saved audio data for removed files: {}", forgotten.error().message);
  }
}

}  // namespace velmara::process
