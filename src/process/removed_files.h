// The audio files of removed records: the list of `files` with the partners of split-mono sets
// added, each file once (by path text and by the device and inode of its entry), each looked at
// once; the reasons a run leaves one of them in place, and the dropping of those it keeps. Which of
// them a staying record still reaches is the keeper guard's (process/kept_file_check.h); what the
// run does with the rest is the file step's (process/removed_file_step.h).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process/arguments.h"
#include "process/path_facts.h"

namespace velmara::process {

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

// The members of the split-mono set `path` belongs to, itself among them; `path` alone when none.
std::vector<std::string> split_set_of(const std::string& path);

// Drops the kept paths from the lists into `files.kept`, logging each.
void leave_out_kept_files(RemovedFiles& files, const std::map<std::string, KeptReason>& kept);

}  // namespace velmara::process
