// Basic Duplicates: records whose match columns all agree are copies of one another. Groups the
// source's records by the key of `match_criteria`, then marks every group of two or more on the
// data-parallel pool: the Keep Order ranks the copies, the keeper keeps `Keep`, the others get
// their reason, a copy whose file is missing gets `InvalidPath`, and a copy on a drive that is
// not connected is never marked for removal. Never fails; a cancel returns nothing and leaves
// the source's records in place.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/event_sink.h"
#include "platform/disk_spellings.h"
#include "preferences/settings.h"
#include "sources/database.h"

namespace velmara::search {

using preferences::Enabled;
using preferences::Preferences;
using sources::Database;
using sources::FileRecord;
using sources::RecordGroup;
using sources::RecordGroups;

// How one copy stood before marking: where marking put it, its reasons and its Why text (the
// only things marking changes besides the order).
struct Unmarked {
  std::size_t marked_at = 0;
  sources::AlgorithmSet algorithm;
  std::optional<std::string> why;
};

// What a later re-ranking needs: the groups of two or more as they were before marking, kept as
// the marked groups and what marking changed in them, so the copies are held only once.
struct DuplicateSnapshot {
  RecordGroups groups;                          // the marked groups, once taken from the results
  std::vector<std::vector<Unmarked>> unmarked;  // per group, its copies in their order before marking
  std::vector<std::size_t> result_index;        // where each group lies among the search's records
  Enabled enabled;
  bool skip_disk_check = false;
};

// Moves the marked groups out of the records the search left, once nothing else reads them.
void take_marked_groups(DuplicateSnapshot& snapshot, RecordGroups& records);

// Group `g` of a snapshot whose groups were taken, as it stood before marking.
RecordGroup unmarked_group(const DuplicateSnapshot& snapshot, std::size_t g);

// The texts of the match columns, in the order of `match_criteria`, encoded into one string
// (each text length-prefixed) so that equal keys are equal byte strings. Compare leaves the
// duration out and matches durations separately, and takes the Unicode forms of the columns that
// name a file (Filename, FilePath, Pathname) as one, so a record meets its file's other spelling.
struct KeyForm {
  bool with_duration = true;
  bool path_forms_as_one = false;
};
std::string match_key(const FileRecord& record, const std::vector<std::string>& match_criteria, KeyForm form);
inline std::string grouping_key(const FileRecord& record, const std::vector<std::string>& match_criteria) {
  return match_key(record, match_criteria, KeyForm{});
}

// Joins every group into one, group after group.
void join_groups(RecordGroups& groups);

// Replaces the source's records by the marked key groups; none when cancelled. The copies move
// into their groups and are marked there; a cancel puts them back as they were.
// `spellings` (null: its own) are the listings the disk check shares.
std::optional<DuplicateSnapshot> duplicate_search(Database& source, const Preferences& prefs,
                                                  const Enabled& enabled, core::EventSink& events,
                                                  platform::DiskSpellings* spellings = nullptr);

// Ranks and marks one group of two or more copies and returns it in its new order. A copy's file
// is looked up under every spelling of its path before it counts as missing or offline; `spellings`
// (null: the group's own) are the listings shared for that.
RecordGroup mark_duplicate_group(RecordGroup group, const Preferences& prefs, bool filename_switch,
                                 bool audiosuite_switch, bool skip_disk_check,
                                 platform::DiskSpellings* spellings = nullptr);

// Gives each ranked copy its reason and takes `Keep` from all but the first.
void mark_group_members(RecordGroup& records, const std::vector<std::string>& tags, bool filename_switch,
                        bool audiosuite_switch);

}  // namespace velmara::search
