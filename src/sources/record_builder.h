// Building a FileRecord from one row of the metadata table: the stored path (Mac volume paths
// mapped), Always Safe folders left out, and the read-time Cleanup checks (missing or offline
// file, too short, too long, name contains). A file whose state is unknown (offline volume,
// permission refused, I/O error) is never marked missing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/disk_spellings.h"
#include "sources/file_record.h"

namespace velmara::sources {

// What a read needs of the search's switches and the user's preferences.
struct ReadSettings {
  bool invalidpath = false;  // look every file up
  bool duration = false;     // flag files shorter than min_dur
  double min_dur = 0;
  bool longduration = false;  // flag files longer than max_dur
  double max_dur = 0;
  bool filetags = false;    // flag paths holding a word of autoselects
  bool filename = false;    // root names without copy and number suffixes
  bool audiosuite = false;  // root names without render tags
  std::vector<std::string> autoselects;
  std::vector<std::string> safe_folders;
  std::vector<std::string> match_criteria;
  std::vector<std::string> rule_columns;  // the column of each Keep Order rule, in order
  std::vector<std::string> tags;
  bool ignore_filetype = false;
  bool safe_playlists = false;
  // The folder listings the missing-file check shares across the read (and the search's other
  // roads); a check makes its own when none is given.
  std::shared_ptr<platform::DiskSpellings> spellings = nullptr;
};

// One fetched row: columns 0-6 of the record statement, then the extra columns by position in
// their text form (none where the value has none). `unreadable` names the first fixed column
// whose value is outside the record's limits.
struct RecordRow {
  std::uint32_t recid = 0;
  std::string filepath;
  std::string duration;
  std::string description;
  std::uint32_t channels = 0;
  std::uint32_t bitdepth = 0;
  std::uint32_t samplerate = 0;
  std::vector<std::optional<std::string>> extras;
  const char* unreadable = nullptr;
};

// The columns a record keeps of its row's extras: the distinct names of match_criteria, then of
// rule_columns, in that order, each with the positions in `extra_names` that carry it (the first
// with a value gives it). The same for every row of a read, so it is made once per read, and
// the records it builds share its names.
struct ColumnPlan {
  std::vector<std::pair<std::string, std::vector<std::size_t>>> columns;
  std::shared_ptr<const ColumnNames> names;  // the columns' names, in order; null without columns
};
ColumnPlan column_plan(const std::vector<std::string>& extra_names, const ReadSettings& settings);

// Builds the record, moving the row's texts into it. None for a record in an Always Safe
// folder. `extra_names[i]` is the column name of `row.extras[i]`; `plan` was made from them and
// `settings`. The row must be readable.
std::optional<FileRecord> record_from_row(RecordRow&& row, const ColumnPlan& plan,
                                          const ReadSettings& settings);
inline std::optional<FileRecord> record_from_row(RecordRow&& row, const std::vector<std::string>& extra_names,
                                                 const ReadSettings& settings) {
  return record_from_row(std::move(row), column_plan(extra_names, settings), settings);
}

// The SQLite text form of a REAL: shortest round trip, never an exponent, no ".0" on whole
// values (48000.0 gives "48000").
std::string real_column_text(double value);

}  // namespace velmara::sources
