// Expanding the removed records' files into their split sets, each file once and looked at once,
// and dropping the ones a run keeps.
#include "process/removed_files.h"

#include <tbb/parallel_for.h>

#include <set>
#include <string_view>
#include <unordered_set>

#include "audio/split/split_mono.h"
#include "logging/log.h"
#include "platform/disk_spellings.h"

namespace velmara::process {
namespace {

// Keeps the first of each path text and of each directory entry on disk.
class OnceEach {
 public:
  // True only when both the text and the directory entry are new. The text is stored before the
  // entry is tested, so a path refused for its entry, such as a second hard link, is still
  // remembered. Facts without an entry are judged by the text alone.
  bool first(const std::string& path, const PathFacts& facts) {
    if (!texts_.insert(path).second) return false;
    if (facts.entry && !entries_.insert(*facts.entry).second) return false;
    return true;
  }

 private:
  std::set<std::string> texts_;
  std::set<Inode> entries_;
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
  // Reached only by a value outside the enumeration, which gets the empty text.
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
  // Sized before the parallel loop so that each task writes only its own slot, without a lock, and
  // the merge below follows the order of `files`, not that of the tasks.
  std::vector<Expansion> sets(files.size());
  tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) {
    Expansion& set = sets[i];
    on_disk[i] = platform::disk_path(files[i], spellings);
    set.members = split_set_of(on_disk[i]);
    for (const auto& member : set.members) {
      set.looks.push_back(look_at(member));
      // `own` keeps its default facts when no member has exactly this text.
      if (member == on_disk[i]) set.own = set.looks.back();
    }
  });
  RemovedFiles out;
  OnceEach expanded;
  OnceEach forget;
  std::size_t own = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    Expansion& set = sets[i];
    // The forget list has its own filter: a file already expanded as the partner of an earlier one
    // must still be listed here. With files L and R of one set, the first turn expands both, and
    // the second adds R only to `forget`.
    if (!std::holds_alternative<rewrite::KeepFile>(action) && forget.first(on_disk[i], set.own))
      out.forget.push_back(on_disk[i]);
    if (on_disk[i] != files[i]) out.respelled.emplace_back(files[i], on_disk[i]);
    for (std::size_t m = 0; m < set.members.size(); ++m) {
      if (!expanded.first(set.members[m], set.looks[m])) continue;
      // Compared before the move on the next line, which leaves the member's text unspecified.
      if (set.members[m] == on_disk[i]) ++own;
      out.expanded.push_back(std::move(set.members[m]));
      out.facts.push_back(set.looks[m]);
    }
  }
  out.added_partners = out.expanded.size() - own;
  return out;
}

// Repeats are dropped by text alone, so two names of one directory entry both stay, unlike in the
// expansion.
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

std::vector<std::string> split_set_of(const std::string& path) {
  std::vector<std::string> members;
  if (auto siblings = split::monoset_siblings(path)) {
    for (const auto& member : *siblings) members.push_back(member.string());
  } else {
    members.push_back(path);
  }
  return members;
}

void leave_out_kept_files(RemovedFiles& files, const std::map<std::string, KeptReason>& kept) {
  if (kept.empty()) return;
  auto& log = logging::logger("velmara_lib");
  // These views point into the strings of `files.expanded`, so they serve only until the
  // compaction below starts to move those strings.
  const std::unordered_set<std::string_view> expanded(files.expanded.begin(), files.expanded.end());
  for (const auto& [path, reason] : kept) {
    log.info("Kept {}: {}", path, kept_reason_text(reason));
    // A kept path that was never expanded is logged but not listed.
    if (expanded.count(path) > 0) files.kept.push_back({path, std::string(kept_reason_text(reason))});
  }
  // Closes the gaps in place, moving paths and facts together so that equal indexes still belong
  // together. With a, b, c and b kept, c moves to slot 1 and `next` ends at 2. The order of the
  // rest is unchanged.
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
  // A file that stays in place must keep its saved audio data too.
  std::erase_if(files.forget, [&](const std::string& path) { return kept.count(path) > 0; });
}

}  // namespace velmara::process
