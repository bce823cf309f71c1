// Replace Metadata: a literal text replaced in one column of the open Soundminer database, in
// the found records the page left checked. The path columns FilePath, Filename and Pathname
// (named exactly so) keep each other, the folder list and the path hashes in step; any other
// column changes alone. Writes the database and nothing else, never the recid or Soundminer's
// "_" columns, and never a row whose values all stay as they were. No cancel, no undo.
//
// Run: find checked -> pattern compiled -> pool -> found rows -> path mode: records and folder
// list (transaction 1), then hashes computed in parallel and written (transaction 2) | column
// mode: one transaction -> done. Every failure ends the run; what is committed stays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/event_sink.h"
#include "core/json.h"
#include "core/result.h"
#include "sources/database.h"

namespace velmara::process {

class LiteralPattern;

// The argument `data` of replace_metadata.
struct Metadata {
  std::string find;
  std::string replace;
  std::string column;
  bool case_sensitive = false;
  bool mark_dirty = false;
  std::optional<std::vector<std::int64_t>> ids;  // none: every found row may change

  // An object by field name (other keys ignored) or an array of five or six values in field
  // order; the reasons are the JSON reader's.
  static Result<Metadata> from_json_value(const Json& value);
};

// FilePath, Filename and Pathname of one found row, as read (NULL read as empty) and as written.
struct PathTexts {
  std::string file_path;
  std::string filename;
  std::string pathname;
  bool operator==(const PathTexts&) const = default;
};

struct PathChange {
  std::int64_t rowid = 0;
  PathTexts before;
  PathTexts after;
};

enum class PathColumn { file_path, filename, pathname };

// The path column named exactly (same case); none for every other name.
std::optional<PathColumn> path_column(std::string_view column);

// The row after the replacement in `column`, the other two following it; none when all three
// texts stay as they were.
std::optional<PathChange> replace_in_row(std::int64_t rowid, const PathTexts& row, PathColumn column,
                                         const LiteralPattern& pattern, std::string_view replace);

struct PathHash {
  std::int64_t rowid = 0;
  std::string hash;
};

// The path hash of every text, on the data-parallel pool, in the order given.
Result<std::vector<PathHash>> path_hashes(const std::vector<std::pair<std::int64_t, std::string>>& paths);

// The run after the application state is locked: status lines to `events`, log lines, and the
// error text of the first failure. Success is "Replace Success" for the page.
Result<void> replace_metadata(const sources::Database& source, const Metadata& data, core::EventSink& events);

}  // namespace velmara::process
