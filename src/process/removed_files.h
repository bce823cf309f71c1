// The audio files of removed records: the list of `files` with the partners of split-mono sets
// added, each file once (by path text and by the device and inode of its entry); which of them a staying
// record still reaches (a look that cannot be answered keeps the files it may be); and what the run
// does with the rest, and which it left in place and why. Only audio files are ever acted on (a regular file
// that a decoder recognises, never the open database, the store or anything in the application data folder),
// and a link is acted on as a link: never its target.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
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

#include "core/event_sink.h"
#include "core/result.h"
#include "process/arguments.h"
#include "sources/source_pool.h"
#include "store/store_pool.h"

namespace velmara::process {

using Inode = std::pair<dev_t, ino_t>;

// One look at a path: the directory entry it names (lstat) and, links followed, what it reaches.
struct PathFacts {
  std::optional<Inode> entry;
  std::optional<Inode> reached;
  mode_t mode = 0;  // of what it reaches
  int error = 0;    // errno of the look that failed; 0 when both answered
};

// Why the run left a file of a removed record in place; each has one wording in the reply.
enum class KeptReason {
  in_use,        // a record that stays reaches it or a member of its split set
  unknown,       // whether one does could not be told
  not_audio,     // a regular file that no decoder recognises
  not_regular,   // a folder, a FIFO, a device or a socket
  no_file,       // a link that reaches no file (dangling or a loop)
  unchecked,     // its state or its bytes could not be read
  own_file,      // the open database, the store or a file of the application data folder
  not_deleted,   // deleting it failed
  not_archived,  // moving it into the archive failed
};
std::string_view kept_reason_text(KeptReason reason);

struct RemovedFiles {
  std::vector<std::string> expanded;  // files and split partners, each once
  std::vector<PathFacts> facts;       // of each expanded path, looked at once
  std::size_t added_partners = 0;
  std::vector<std::string> forget;  // the files themselves, each once; empty for Keep
  // Record paths found on disk under another spelling: (the record's text, the path on disk).
  std::vector<std::pair<std::string, std::string>> respelled;
  std::vector<KeptFile> kept;  // left out because a staying record reaches them, or may
};

// Looks at each path once (on the data-parallel pool); the facts serve every later check.
RemovedFiles expand_removed_files(const std::vector<std::string>& files, const FileAction& action);
// Each text of `paths` once, with its facts, as candidates of a KeptFileCheck; nothing is added.
RemovedFiles look_at_files(const std::vector<std::string>& paths);

// What the staying records reach of the candidates, one entry per candidate.
struct CandidateReach {
  std::set<std::int64_t> records;  // recids known to reach it: its own text, or a probe by another spelling
  std::vector<std::string> links;  // staying records' paths that are links reaching it (their recids unread)
  std::optional<std::string> unknown;  // why a record may reach it and no look could tell
  bool reached() const { return !records.empty() || !links.empty() || unknown.has_value(); }
};

// Which of `candidates` a record that stays still reaches: the same FilePath text, or the same
// file on disk (device and inode, links followed on both sides) by another spelling. Only records
// that could name a candidate are looked at: those whose file name is a candidate's (ASCII case
// folded, as a case-blind volume reads it, in either Unicode form, and whatever `.`, `..` or
// doubled separators the folders hold), each looked up under the spelling the disk holds, and
// those that name a symbolic link, found by listing each of their folders once.
// A look that finds nothing there (no such file, a part that is no folder, a loop of links, a name
// too long) reaches nothing. A look that fails otherwise may reach the candidates of its name and
// those inside its last folder that can be looked at (for a link, of the path it holds; for a
// folder that cannot be listed, inside that folder): those count as reached, no others. A split set
// goes as a whole: one reached member keeps every member.
class KeptFileCheck {
 public:
  // The expanded files are the candidates, with the files they reach as their facts say; the rows
  // of `removed` (as the deletes bind them) are not staying records.
  KeptFileCheck(const RemovedFiles& files, const std::vector<std::uint64_t>& removed);
  KeptFileCheck(const KeptFileCheck&) = delete;
  KeptFileCheck& operator=(const KeptFileCheck&) = delete;

  // Reads the FilePath of every staying row whose recid is from `first` to `last` (so it may run
  // before the removed rows are deleted); looks at no file. Ranges may be read at the same time,
  // each on its own connection; finish_reading follows the last.
  Result<void> read_remaining(sqlite::Connection& connection, std::int64_t first, std::int64_t last);
  void finish_reading();

  // Asks the file system (off the transaction, on the data-parallel pool): at most one stat per
  // distinct record of a shared name and per link a record names. Logs what could not be told.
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

  std::vector<std::int64_t> going_;  // the removed recids, sorted
  std::mutex read_lock_;
  const std::vector<std::string>& candidates_;
  const std::vector<PathFacts>& facts_;
  std::unordered_map<std::string_view, std::size_t> texts_;              // candidate text -> index
  std::unordered_set<std::string_view, FoldedHash, FoldedEqual> names_;  // candidates' file names
  std::vector<std::pair<std::size_t, std::int64_t>> named_;      // candidate, staying recid with its text
  std::vector<std::pair<std::string, std::int64_t>> same_name_;  // staying records of a candidate's name
  std::vector<std::string> folders_;      // the other staying records' folders, each once
  std::vector<std::size_t> other_paths_;  // hashes of those records' paths, sorted
};

// Drops the kept paths from the lists into `files.kept`, logging each.
void leave_out_kept_files(RemovedFiles& files, const std::map<std::string, KeptReason>& kept);

// Files the file step never acts on: the open database with its journal and WAL files, the store
// with its own, and everything inside the application data folder.
struct ProtectedFiles {
  std::vector<std::filesystem::path> databases;  // each with "-journal", "-wal" and "-shm" beside it
  std::filesystem::path app_data;
};

// What the file step did: the files it acted on, and those it left in place with their reasons.
struct FileStepOutcome {
  std::size_t acted = 0;
  std::vector<KeptFile> kept;
};

// Deals with the expanded files by the action, with the detail lines of "Removing Files". A path
// that is not an audio file (links followed), or is protected, is left as it is with
// "{name} is not an audio file; it was left as it is" (unless the action is Keep); a missing one
// only with its warning. Only a failing trash ends the step, with the first failure's text (every
// path is tried and each failure logged). With Keep nothing is acted on and nothing reported.
Result<FileStepOutcome> manage_removed_files(const RemovedFiles& files, const FileAction& action,
                                             const ProtectedFiles& protect, core::EventSink& sink);

// Forgets the saved audio data of the forget list's files that are gone now; only logs.
void forget_removed_files(const store::PoolHandle& store, const std::vector<std::string>& forget);

}  // namespace velmara::process
