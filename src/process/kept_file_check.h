// The keeper guard: which audio files of removed records a record that stays still reaches, so the
// run never trashes, deletes or archives a file that the library still uses. It owns a copy of its
// candidates and reads the staying records' paths itself; it never reads a file's bytes, changes a
// file or a record, or looks at every staying record's path on disk.
//
// Its rules, each a file kept or not:
//  - Reached, kept ("in use"): a staying record with the candidate's FilePath text, or with the
//    text a removed record stored for it when the disk spells it otherwise; a staying record whose
//    path reaches the same file (device and inode, links followed on both sides) by another
//    spelling: ASCII case folded as a case-blind volume reads it, either Unicode form, whatever
//    `.`, `..` or doubled separators its folders hold, looked up under the spelling the disk holds;
//    a staying record whose path is a symbolic link that reaches the candidate.
//  - Reaches nothing, keeps none: a look that finds nothing there (no such file, a part that is no
//    folder, a loop of links, a name too long).
//  - Unknown, keeps only what it may be ("could not be told"): a look that fails otherwise keeps
//    the candidates of its file name and those inside its last folder that can be looked at (for a
//    link, of the path it holds); a folder that cannot be listed keeps the candidates inside it.
//    Every other candidate goes.
//  - A split set goes as a whole: one reached member keeps every member, a known use before an
//    unknown one.
//  - The removed rows themselves are not staying records.
// Cost: one read of the staying rows; at most one stat per distinct staying path of a candidate's
// name and per link a staying record names, found by one listing of each other record's folder.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/result.h"
#include "process/path_facts.h"
#include "process/removed_files.h"
#include "sqlite/connection.h"

namespace velmara::process {

// What the staying records reach of the candidates, one entry per candidate.
struct CandidateReach {
  std::set<std::int64_t> records;  // recids known to reach it: its own text, or a probe by another spelling
  std::vector<std::string> links;  // staying records' paths that are links reaching it (their recids unread)
  std::optional<std::string> unknown;  // why a record may reach it and no look could tell
  bool reached() const { return !records.empty() || !links.empty() || unknown.has_value(); }
};

// Used in three steps: read_remaining over recid ranges (at the same time, each on its own
// connection), finish_reading once, then files_still_named or reach (each may be asked again).
class KeptFileCheck {
 public:
  // The expanded files of `files` are the candidates (copied, with their facts and the spellings
  // their records stored); the rows of `removed` (as the deletes bind them) are not staying records.
  KeptFileCheck(const RemovedFiles& files, const std::vector<std::uint64_t>& removed);
  KeptFileCheck(const KeptFileCheck&) = delete;
  KeptFileCheck& operator=(const KeptFileCheck&) = delete;

  // Reads the FilePath of every staying row whose recid is from `first` to `last` (so it may run
  // before the removed rows are deleted); looks at no file. Ranges may be read at the same time,
  // each on its own connection; finish_reading follows the last.
  Result<void> read_remaining(sqlite::Connection& connection, std::int64_t first, std::int64_t last);
  void finish_reading();

  // Asks the file system (off the transaction, on the data-parallel pool) and answers each
  // candidate kept, by path: in use or unknown, split sets widened. Logs what could not be told.
  std::map<std::string, KeptReason> files_still_named() const;
  // The same looks, per candidate in candidate order and without widening to split sets.
  std::vector<CandidateReach> reach() const;

 private:
  struct FoldedHash {
    std::size_t operator()(std::string_view name) const;
  };
  struct FoldedEqual {
    bool operator()(std::string_view a, std::string_view b) const;
  };

  // Filled once before any view below is taken into them.
  const std::vector<std::string> candidates_;
  const std::vector<PathFacts> facts_;                                // of each candidate
  const std::vector<std::pair<std::string, std::string>> respelled_;  // (record's text, path on disk)

  std::vector<std::int64_t> going_;  // the removed recids, sorted
  std::mutex read_lock_;
  std::unordered_map<std::string_view, std::size_t> texts_;              // candidate text -> index
  std::unordered_set<std::string_view, FoldedHash, FoldedEqual> names_;  // candidates' file names
  std::vector<std::pair<std::size_t, std::int64_t>> named_;      // candidate, staying recid with its text
  std::vector<std::pair<std::string, std::int64_t>> same_name_;  // staying records of a candidate's name
  std::vector<std::string> folders_;      // the other staying records' folders, each once
  std::vector<std::size_t> other_paths_;  // hashes of those records' paths, sorted
};

}  // namespace velmara::process
