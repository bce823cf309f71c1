// Reading the staying records' paths in recid ranges and asking the file system which candidates
// they reach: by text, by a stat of the records of a candidate's name, by the links found in the
// other records' folders, and what an unknown may be.
#include "process/kept_file_check.h"

#include <dirent.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>

#include "app/path_text.h"
#include "logging/log.h"
#include "platform/disk_spellings.h"
#include "platform/file_open.h"
#include "platform/path_compare.h"
#include "text/lower_case.h"
#include "text/utf8.h"

namespace velmara::process {
namespace {

namespace fs = std::filesystem;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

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
    : candidates_(files.expanded), facts_(files.facts), respelled_(files.respelled) {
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
  for (const auto& [stored, found] : respelled_) {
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
    auto members = split_set_of(path);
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

}  // namespace velmara::process
