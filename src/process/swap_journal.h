// The swap journal: before a staged new version is swapped over its original, the swap's intent
// is appended to a journal file and synced; each step is appended and synced as it completes. A
// run owns one journal file in the journal folder, locked (flock) while the run lives and removed
// once every entry is finished, so the journals left in the folder belong to runs that ended
// before their swaps did. Settling them is the swap's business (swap.h); this file owns the
// journal's lines, their parsing and the journal files.
//
// An entry's steps, each a line:
//   intended -> moved (the original is in the Trash, or has its archive name)   [Trash, Archive]
//            -> placed (the new version stands at the original's path)
//            -> finished (its records match the file that stands)
//   intended -> finished, when the original was left as it was and the staged file removed.
//
// Before anything else, a run names the folders it will write in (conversions' staging files, the
// safety copy's hidden file): "folder" lines, so that settling can clear what a killed run left
// there even when no swap had begun.
//
// The journal folder must be a folder of its own (not a link) owned by the user; otherwise
// nothing is journalled or settled there and runs are refused.
//
// A line is "<fields> #<checksum>"; a line that does not read (torn by a crash, damaged) is
// skipped. Reading never trusts a length or a count from the file: everything is bounded by the
// bytes present and by the limits below.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velmara::process {

// Journal files larger than this are left alone (and logged): no run writes one.
inline constexpr std::uint64_t kJournalByteLimit = 64ull << 20;
inline constexpr std::size_t kJournalLineLimit = 64 << 10;

enum class SwapKind { mono, trim, downsample };
enum class OriginalsAction { keep, trash, erase, archive };
enum class EntryStep { intended, moved, placed, finished };

// The file a swap is about, as it was when the intent was written.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct SwapIntent {
  std::string original;
  std::filesystem::path staged;
  OriginalsAction action = OriginalsAction::keep;
  std::filesystem::path target;  // Archive: the archive name chosen for the original
  FileIdentity original_file;
  FileIdentity staged_file;
  SwapKind kind = SwapKind::mono;
  std::filesystem::path database;  // the SQLite file whose records follow the file; empty for none
  std::vector<std::uint64_t> records;
  bool operator==(const SwapIntent&) const = default;
};

struct JournalEntry {
  std::uint64_t id = 0;
  SwapIntent intent;
  EntryStep step = EntryStep::intended;
  std::filesystem::path archived;  // where the moved step gave the original its archive name
};

struct ParsedJournal {
  std::vector<JournalEntry> entries;        // in id order, each with its latest step
  std::set<std::filesystem::path> folders;  // where the run wrote
  std::size_t skipped_lines = 0;
};

// Creates the journal folder when it is missing (0700); refuses one that is a link, not a folder,
// or another user's.
Result<void> check_journal_folder(const std::filesystem::path& folder);

std::string intent_line(std::uint64_t id, const SwapIntent& intent);
std::string folder_line(const std::filesystem::path& folder);
std::string step_line(std::uint64_t id, EntryStep step, const std::filesystem::path& archived = {});
// Never fails: lines that don't read are counted, steps of unknown entries ignored.
ParsedJournal parse_journal(std::string_view text);

// The staged files that unfinished entries of any journal in `folder` name, held or not.
std::set<std::filesystem::path> staged_files_in_journals(const std::filesystem::path& folder);

// One journal file, open for appending. Every append is synced before it returns.
class JournalFile {
 public:
  JournalFile() = default;
  JournalFile(JournalFile&& other) noexcept;
  JournalFile& operator=(JournalFile&& other) noexcept;
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;
  ~JournalFile();  // closes, which releases the lock

  // A new, empty, locked journal in `folder` (created with its parents), durable by name.
  static Result<JournalFile> create(const std::filesystem::path& folder);
  // Every journal in `folder` that no live run holds, each opened and locked; journals being
  // created by a dead process are removed. None from a folder that check_journal_folder refuses.
  static std::vector<JournalFile> take_unheld(const std::filesystem::path& folder);

  Result<ParsedJournal> read() const;
  Result<void> append(std::string_view lines);
  // Unlinks the file and syncs its folder; the descriptor stays open until the object ends.
  void remove();
  const std::filesystem::path& path() const { return path_; }

 private:
  friend std::set<std::filesystem::path> staged_files_in_journals(const std::filesystem::path& folder);
  JournalFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// The swaps of one run. The file is made at the first intent; when the run ends it is removed if
// every entry finished, else left for settling.
class SwapJournal {
 public:
  explicit SwapJournal(std::filesystem::path folder);
  ~SwapJournal();
  SwapJournal(const SwapJournal&) = delete;
  SwapJournal& operator=(const SwapJournal&) = delete;

  // Makes the journal file now and names the folders the run writes in.
  Result<void> name_folders(const std::set<std::filesystem::path>& folders);
  // What the next swaps rewrite, and the records that follow a job's file (its own id first).
  void begin_step(SwapKind kind, std::filesystem::path database,
                  std::function<std::vector<std::uint64_t>(std::uint64_t)> records_of);
  SwapKind kind() const { return kind_; }
  const std::filesystem::path& database() const { return database_; }
  std::vector<std::uint64_t> records_of(std::uint64_t id) const;

  // Appends the intents and syncs; their entry ids, in order.
  Result<std::vector<std::uint64_t>> intend(const std::vector<SwapIntent>& intents);
  // Appends a step; a failure is logged (the files' own state still tells the step).
  void record(std::uint64_t id, EntryStep step, const std::filesystem::path& archived = {});
  // Every placed entry is finished: its records were updated, or it has none to update.
  void finish_placed();

 private:
  std::filesystem::path folder_;
  std::optional<JournalFile> file_;
  Result<void> open_file();
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, EntryStep> steps_;
  SwapKind kind_ = SwapKind::mono;
  std::filesystem::path database_;
  std::function<std::vector<std::uint64_t>(std::uint64_t)> records_of_;
};

// `<app data folder>/swap-journal`.
std::filesystem::path default_journal_folder();

}  // namespace velmara::process
