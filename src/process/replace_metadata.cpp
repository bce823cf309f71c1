// The replacement run on one connection of the source's pool. Column names enter SQL only in the
// table's own spelling, as quoted identifiers; every text is bound. Each phase prepares its
// statements once and writes in one transaction, rolled back on any failure.
#include "process/replace_metadata.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "app/json_scalars.h"
#include "app/status.h"
#include "logging/log.h"
#include "process/arguments.h"
#include "process/literal_pattern.h"
#include "process/path_hash.h"
#include "sources/columns.h"
#include "store/row_access.h"
#include "text/lower_case.h"

namespace velmara::process {
namespace {

using app::invalid_json_type;
using sources::kMetadataTable;
using sources::quote_identifier;

constexpr std::string_view kStage = "Metadata Replacement";
// Hash writes between two progress lines.
constexpr std::size_t kHashProgressInterval = 10'000;
// Folder texts per query of the folders still held (below SQLite's parameter limit).
constexpr std::size_t kFolderQueryChunk = 30'000;

spdlog::logger& log() {
  return logging::logger("velmara_lib::commands");
}

// The unsigned case comes first because the JSON library also counts unsigned numbers as integers,
// and a value above the signed range would wrap. So 9223372036854775808 fails with its own text,
// -5 takes the second branch, and a float such as 3.0 is refused as the wrong type.
Result<std::int64_t> read_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail("invalid value: integer `{}`, expected i64", number);
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return invalid_json_type(value, "i64");
}

// An absent field and a null both give no list, which lets every found row change. An empty array
// gives an empty list, which lets none change. The first item that is no i64 fails the whole list.
Result<std::optional<std::vector<std::int64_t>>> read_ids(const Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::vector<std::int64_t>>();
  if (!value->is_array()) return invalid_json_type(*value, "a sequence");
  std::vector<std::int64_t> ids;
  ids.reserve(value->size());
  for (const Json& item : *value) {
    auto id = read_i64(item);
    if (!id) return tl::unexpected(id.error());
    ids.push_back(*id);
  }
  return std::optional<std::vector<std::int64_t>>(std::move(ids));
}

// The recid (what Soundminer's playlists point at) and the "_" columns (its bookkeeping).
bool is_soundminer_bookkeeping(std::string_view column) {
  return text::lower_ascii(column) == "recid" || column.starts_with('_');
}

// A column value as text: NULL as the empty text, other types as SQLite converts them.
std::string text_of(const sqlite::Statement& statement, int column) {
  // Copied at once, because the text SQLite hands out lasts only until the statement is stepped or
  // reset.
  return std::string(statement.column_text_view(column));
}

// Binds the values to the parameters 1, 2, ... and runs the statement once.
template <class... Values>
Result<void> run_with(sqlite::Statement& statement, const Values&... values) {
  // The fold runs from left to right and stops binding at the first error, which is then returned
  // in place of running the statement.
  int index = 0;
  Result<void> bound;
  ((bound = bound ? statement.bind(++index, values) : bound), ...);
  Result<void> ran = bound ? statement.run() : bound;
  // Done after a failure as well: SQLite refuses new bindings on a statement that has been stepped
  // and not reset, and callers reuse one statement for many rows.
  statement.reset();
  return ran;
}

// A connection with one open transaction; rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite::Connection& db) : db_(db) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    // The result is dropped because a destructor cannot return it; the caller is already returning
    // the error that led here.
    if (open_) (void)db_.exec("ROLLBACK");
  }
  Result<void> begin() {
    // IMMEDIATE takes the write lock now, so a database busy with another writer is reported here
    // and not in the middle of the updates.
    auto begun = db_.exec("BEGIN IMMEDIATE");
    open_ = begun.has_value();
    return begun;
  }
  Result<void> commit() {
    auto committed = db_.exec("COMMIT");
    // A failed COMMIT can leave the transaction open in SQLite, so the flag stays set and the
    // destructor rolls back.
    if (committed) open_ = false;
    return committed;
  }

 private:
  sqlite::Connection& db_;
  bool open_ = false;
};

using IdSet = std::optional<std::unordered_set<std::int64_t>>;

// No set allows every row, while an empty set allows none.
bool allowed(const IdSet& ids, std::int64_t rowid) {
  return !ids || ids->contains(rowid);
}

Result<std::set<std::string>> folders_still_held(sqlite::Connection& db,
                                                 const std::vector<std::string>& folders) {
  std::set<std::string> held;
  for (std::size_t done = 0; done < folders.size(); done += kFolderQueryChunk) {
    // The last query takes what is left: 70,000 folders are asked for in chunks of 30,000, 30,000
    // and 10,000. The statement is prepared anew for each chunk because the number of placeholders
    // may differ.
    const std::size_t count = std::min(kFolderQueryChunk, folders.size() - done);
    auto statement =
        db.prepare(fmt::format("SELECT Pathname FROM {} WHERE Pathname IN ({}) GROUP BY Pathname",
                               kMetadataTable, store::joined_placeholders(count)));
    if (!statement) return tl::unexpected(statement.error());
    for (std::size_t i = 0; i < count; ++i) {
      if (auto bound = statement->bind(static_cast<int>(i + 1), folders[done + i]); !bound)
        return tl::unexpected(bound.error());
    }
    for (;;) {
      auto row = statement->step();
      if (!row) return tl::unexpected(row.error());
      if (!*row) break;
      held.insert(text_of(*statement, 0));
    }
  }
  return held;
}

// Each changed folder: renamed in the folder list when no record holds the old text any more,
// otherwise listed beside the old one. Pairs in ascending order, repeats dropped; a change that
// the list's constraints refuse is skipped.
Result<void> update_folder_list(sqlite::Connection& db, const std::vector<PathChange>& changes) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const PathChange& change : changes) {
    if (change.before.pathname != change.after.pathname)
      pairs.emplace_back(change.before.pathname, change.after.pathname);
  }
  if (pairs.empty()) return {};
  // Sorting puts the pairs with the same old folder side by side. The list of old texts and the
  // check for an earlier rename both compare only with the last one seen, so they depend on it.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  std::vector<std::string> olds;
  for (const auto& pair : pairs) {
    if (olds.empty() || olds.back() != pair.first) olds.push_back(pair.first);
  }
  // Asked after the records were updated in the same transaction, so the answer already reflects
  // their new folders. Asked earlier, every old folder would still seem to be in use.
  auto held = folders_still_held(db, olds);
  if (!held) return tl::unexpected(held.error());
  auto rename = db.prepare("UPDATE OR IGNORE justinrdb_Pathname SET Pathname = ? WHERE Pathname = ?");
  if (!rename) return tl::unexpected(rename.error());
  auto add = db.prepare("INSERT OR IGNORE INTO justinrdb_Pathname (Pathname) VALUES (?)");
  if (!add) return tl::unexpected(add.error());
  // Points into `pairs`, which must not change during the loop.
  const std::string* renamed = nullptr;  // the old text of the last rename
  for (const auto& [before, after] : pairs) {
    // An old folder is renamed at most once. With the pairs (A, B) and (A, C) and no record left
    // in A, the entry A becomes B and C is inserted; if a record still holds A, both B and C are
    // inserted and A stays.
    const bool rename_it = !held->contains(before) && (renamed == nullptr || *renamed != before);
    auto ran = rename_it ? run_with(*rename, after, before) : run_with(*add, after);
    if (!ran) return ran;
    if (rename_it) renamed = &before;
  }
  return {};
}

// Reads all matching rows before anything is written, so no update runs while the select is still
// walking the same table. `kept` counts the rows that pass the id filter, changed or not: with
// five found, two checked and one altered, it grows by two and one change is returned.
Result<std::vector<PathChange>> find_path_changes(sqlite::Connection& db, const Metadata& data,
                                                  std::string_view condition, PathColumn column,
                                                  const LiteralPattern& pattern, const IdSet& ids,
                                                  std::size_t& kept) {
  auto query = [&]() -> Result<std::vector<PathChange>> {
    auto statement = db.prepare(fmt::format("SELECT rowid, FilePath, Filename, Pathname FROM {} WHERE {}",
                                            kMetadataTable, condition));
    if (!statement) return tl::unexpected(statement.error());
    if (auto bound = statement->bind(1, data.find); !bound) return tl::unexpected(bound.error());
    std::vector<PathChange> changes;
    for (;;) {
      auto row = statement->step();
      if (!row) return tl::unexpected(row.error());
      if (!*row) break;
      const std::int64_t rowid = statement->column_int(0);
      if (!allowed(ids, rowid)) continue;
      ++kept;
      PathTexts texts{text_of(*statement, 1), text_of(*statement, 2), text_of(*statement, 3)};
      if (auto change = replace_in_row(rowid, texts, column, pattern, data.replace))
        changes.push_back(std::move(*change));
    }
    return changes;
  };
  auto changes = query();
  if (!changes) return fail_over(changes.error(), "Database query failed: {}");
  return changes;
}

// Records come first and the folder list second, because the list is decided from what the records
// hold afterwards. Both share one transaction, so a failure in either undoes both.
Result<void> write_path_changes(sqlite::Connection& db, const std::vector<PathChange>& changes,
                                bool mark_dirty) {
  Transaction transaction(db);
  if (auto begun = transaction.begin(); !begun) return begun;
  // The lambda gives its errors one common prefix and ends the life of the prepared statement
  // before the transaction is committed or rolled back.
  auto records = [&]() -> Result<void> {
    // The dirty mark is a constant in the SQL and not a parameter, so the rowid is the fourth
    // binding with or without it.
    auto update =
        db.prepare(fmt::format("UPDATE {} SET FilePath = ?, Filename = ?, Pathname = ?{} WHERE rowid = ?",
                               kMetadataTable, mark_dirty ? ", _Dirty = 1" : ""));
    if (!update) return tl::unexpected(update.error());
    for (const PathChange& change : changes) {
      auto ran = run_with(*update, change.after.file_path, change.after.filename, change.after.pathname,
                          change.rowid);
      if (!ran) return ran;
    }
    return {};
  };
  if (auto written = records(); !written) return fail_over(written.error(), "Update failed: {}");
  if (auto folders = update_folder_list(db, changes); !folders)
    return fail_over(folders.error(), "Updating the folder list failed: {}");
  return transaction.commit();
}

Result<void> write_path_hashes(sqlite::Connection& db, const std::vector<PathChange>& changes,
                               core::EventSink& events) {
  std::vector<std::pair<std::int64_t, std::string>> paths;
  for (const PathChange& change : changes) {
    // The hash is taken from FilePath alone, so a row where only Filename or Pathname changed
    // needs no new one.
    if (change.after.file_path != change.before.file_path)
      paths.emplace_back(change.rowid, change.after.file_path);
  }
  if (paths.empty()) return {};
  // Computed before the transaction begins, so the write lock is not held during the hashing.
  auto computed = path_hashes(paths);
  if (!computed) return fail_over(computed.error(), "Failed to update _FilePathHash: {}");
  const std::vector<PathHash>& hashes = *computed;
  Transaction transaction(db);
  if (auto begun = transaction.begin(); !begun) return begun;
  auto writes = [&]() -> Result<void> {
    auto update = db.prepare(fmt::format("UPDATE {} SET _FilePathHash = ? WHERE rowid = ?", kMetadataTable));
    if (!update) return tl::unexpected(update.error());
    const std::size_t n = hashes.size();
    for (std::size_t i = 0; i < n; ++i) {
      // This phase moves the bar from 60 to at most 94: with 20,000 hashes, the line at 10,000
      // shows 60 + 350,000 / 20,000 = 77. `n` is not zero here, since an empty list returned
      // earlier.
      if (i % kHashProgressInterval == 0)
        app::report_search_progress(events, kStage, static_cast<unsigned>(60 + 35 * i / n),
                                    fmt::format("Updating file path hashes: {}/{}", i, n));
      if (auto ran = run_with(*update, hashes[i].hash, hashes[i].rowid); !ran) return ran;
    }
    return {};
  };
  if (auto written = writes(); !written)
    return fail_over(written.error(), "Failed to update _FilePathHash: {}");
  return transaction.commit();
}

// The order matters: the changes carry the texts before and after, from which the folder list and
// the hashes are worked out once the records are written. With no changes, the folder and hash
// steps return at once.
Result<void> run_path_mode(sqlite::Connection& db, const Metadata& data, std::string_view condition,
                           PathColumn column, const LiteralPattern& pattern, const IdSet& ids,
                           core::EventSink& events) {
  std::size_t kept = 0;
  auto changes = find_path_changes(db, data, condition, column, pattern, ids, kept);
  if (!changes) return tl::unexpected(changes.error());
  log().info("Replace: {} of {} found records change", changes->size(), kept);
  app::report_search_progress(events, kStage, 30, fmt::format("Updating {} records...", changes->size()));
  if (auto written = write_path_changes(db, *changes, data.mark_dirty); !written) return written;
  app::report_search_progress(events, kStage, 60, "Updating file path hashes...");
  return write_path_hashes(db, *changes, events);
}

Result<void> run_column_mode(sqlite::Connection& db, const Metadata& data, const std::string& name,
                             std::string_view condition, const LiteralPattern& pattern, const IdSet& ids) {
  // The cast lets numbers and other types be searched as text; a replaced value is then bound as
  // text.
  auto select = db.prepare(fmt::format("SELECT rowid, CAST({} AS TEXT) FROM {} WHERE {}",
                                       quote_identifier(name), kMetadataTable, condition));
  if (!select) return fail_over(select.error(), "Database query failed: {}");
  if (auto bound = select->bind(1, data.find); !bound)
    return fail_over(bound.error(), "Database query failed: {}");
  std::vector<std::pair<std::int64_t, std::string>> rows;
  for (;;) {
    auto row = select->step();
    if (!row) return fail_over(row.error(), "Database query failed: {}");
    if (!*row) break;
    const std::int64_t rowid = select->column_int(0);
    if (allowed(ids, rowid)) rows.emplace_back(rowid, text_of(*select, 1));
  }
  // Lets go of the finished select before the write transaction starts. The rows hold copies, so
  // nothing refers to it any more.
  select = sqlite::Statement();

  Transaction transaction(db);
  if (auto begun = transaction.begin(); !begun) return begun;
  std::size_t written = 0;
  auto writes = [&]() -> Result<void> {
    auto update = db.prepare(
        fmt::format("UPDATE {} SET {} = ? WHERE rowid = ?", kMetadataTable, quote_identifier(name)));
    if (!update) return tl::unexpected(update.error());
    for (const auto& [rowid, value] : rows) {
      std::string replaced = pattern.replace_all(value, data.replace);
      // A found row can still come out the same, for instance when the replacement equals the text
      // found. It is not written and not counted.
      if (replaced == value) continue;
      if (auto ran = run_with(*update, replaced, rowid); !ran) return ran;
      ++written;
    }
    return {};
  };
  if (auto done = writes(); !done) return fail_over(done.error(), "Update failed: {}");
  if (auto committed = transaction.commit(); !committed) return committed;
  log().info("Replace: {} of {} found records change", written, rows.size());
  return {};
}

// Everything after the last slash or backslash, and everything before it.
std::pair<std::string, std::string> split_at_last_separator(const std::string& path) {
  // The name comes first in the pair. "/snd/a.wav" gives "a.wav" and "/snd"; both "/a.wav" and
  // "a.wav" give an empty folder, so a caller has to compare lengths to tell them apart.
  const auto at = path.find_last_of("/\\");
  if (at == std::string::npos) return {path, std::string()};
  return {path.substr(at + 1), path.substr(0, at)};
}

bool ends_with_separator(std::string_view text) {
  return !text.empty() && (text.back() == '/' || text.back() == '\\');
}

}  // namespace

Result<Metadata> Metadata::from_json_value(const Json& value) {
  // The values come back in the order of the names listed. The first five are dereferenced and so
  // must be present; `ids` is passed on as a pointer because it may be missing. The first field
  // that cannot be read decides the error.
  auto fields = struct_fields(value, "Metadata",
                              {"find", "replace", "column", "case_sensitive", "mark_dirty", "ids"}, 5);
  if (!fields) return tl::unexpected(fields.error());
  const auto& field = *fields;
  Metadata out;
  auto find = app::read_json_string(*field[0]);
  if (!find) return tl::unexpected(find.error());
  auto replace = app::read_json_string(*field[1]);
  if (!replace) return tl::unexpected(replace.error());
  auto column = app::read_json_string(*field[2]);
  if (!column) return tl::unexpected(column.error());
  auto case_sensitive = app::read_json_bool(*field[3]);
  if (!case_sensitive) return tl::unexpected(case_sensitive.error());
  auto mark_dirty = app::read_json_bool(*field[4]);
  if (!mark_dirty) return tl::unexpected(mark_dirty.error());
  auto ids = read_ids(field[5]);
  if (!ids) return tl::unexpected(ids.error());
  out.find = std::move(*find);
  out.replace = std::move(*replace);
  out.column = std::move(*column);
  out.case_sensitive = *case_sensitive;
  out.mark_dirty = *mark_dirty;
  out.ids = std::move(*ids);
  return out;
}

// Another spelling, such as "filepath", gives none and sends the run to column mode.
std::optional<PathColumn> path_column(std::string_view column) {
  if (column == "FilePath") return PathColumn::file_path;
  if (column == "Filename") return PathColumn::filename;
  if (column == "Pathname") return PathColumn::pathname;
  return std::nullopt;
}

std::optional<PathChange> replace_in_row(std::int64_t rowid, const PathTexts& row, PathColumn column,
                                         const LiteralPattern& pattern, std::string_view replace) {
  PathTexts after = row;
  switch (column) {
    case PathColumn::filename:
      after.filename = pattern.replace_all(row.filename, replace);
      // FilePath follows only if it ends with the old name, and only that end is exchanged.
      // Replacing "door" with "gate" turns "/door/door.wav" into "/door/gate.wav"; the folder is
      // left alone.
      if (row.file_path.ends_with(row.filename))
        after.file_path =
            row.file_path.substr(0, row.file_path.size() - row.filename.size()) + after.filename;
      break;
    case PathColumn::pathname:
      after.pathname = pattern.replace_all(row.pathname, replace);
      // The same from the front: when Pathname goes from "/snd/" to "/fx/", "/snd/a.wav" becomes
      // "/fx/a.wav". A FilePath that does not begin with the old folder stays as it was.
      if (row.file_path.starts_with(row.pathname))
        after.file_path = after.pathname + row.file_path.substr(row.pathname.size());
      break;
    case PathColumn::file_path: {
      after.file_path = pattern.replace_all(row.file_path, replace);
      // Filename and Pathname are both derived again from the new path, whatever they held before.
      auto [name, folder] = split_at_last_separator(after.file_path);
      // True if a separator was found, even for "/a.wav", whose folder part is empty.
      const bool has_separator = name.size() != after.file_path.size();
      // Keeps the row's own habit of ending Pathname with a separator. If it was "/snd/" and the
      // new path is "/fx/a.wav", the folder "/fx" is extended by one character to "/fx/".
      if (has_separator && ends_with_separator(row.pathname))
        folder = after.file_path.substr(0, folder.size() + 1);
      after.filename = std::move(name);
      after.pathname = std::move(folder);
      break;
    }
  }
  if (after == row) return std::nullopt;
  return PathChange{rowid, row, std::move(after)};
}

Result<std::vector<PathHash>> path_hashes(const std::vector<std::pair<std::int64_t, std::string>>& paths) {
  // Fetched once before the tasks start, so a library that cannot be loaded is reported as a plain
  // error and not from inside the parallel loop.
  const auto& crypto = platform::crypto_library();
  if (!crypto) return tl::unexpected(crypto.error());
  // Each task fills only the slots of its own range, so no lock is needed and the hashes keep the
  // order of `paths`.
  std::vector<PathHash> out(paths.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, paths.size()),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i)
                        out[i] = {paths[i].first, path_hash(*crypto, paths[i].second)};
                    });
  return out;
}

Result<void> replace_metadata(const sources::Database& source, const Metadata& data,
                              core::EventSink& events) {
  // The refusals and the pattern come before the pool is opened and before the first status line,
  // so a request that fails here has touched nothing.
  if (data.find.empty()) return fail_text("Nothing to find", ErrorKind::refused);
  if (is_soundminer_bookkeeping(data.column))
    return fail_as(ErrorKind::refused, "The column {} is Soundminer's own and can't be replaced",
                   data.column);
  auto pattern = LiteralPattern::compile(data.find, data.case_sensitive);
  if (!pattern) return tl::unexpected(pattern.error());
  auto pool = sources::sqlite_pool(source);
  if (!pool) return tl::unexpected(pool.error());
  app::emit_status(events, kStage, 0,
                   fmt::format("Replacing '{}' with '{}' in {}", data.find, data.replace, data.column));
  const std::optional<PathColumn> mode = path_column(data.column);
  IdSet ids;
  // Repeated ids collapse in the set. A missing list leaves `ids` without a set, while an empty
  // one gives an empty set, and the two mean opposite things to the row filter.
  if (data.ids) ids.emplace(data.ids->begin(), data.ids->end());
  app::report_search_progress(events, kStage, 10, "Finding records...");
  auto name = sources::metadata_column_name(*pool, data.column);
  if (!name) return fail_over(name.error(), "Database query failed: {}");
  // The search gets the same case flag as the compiled pattern, so finding and replacing follow
  // one setting.
  const std::string condition = sources::text_match_condition(*name, data.case_sensitive);

  auto connection = (*pool)->acquire();
  if (!connection) return tl::unexpected(connection.error());
  // A reference into `connection`, which therefore has to stay alive until the run returns.
  sqlite::Connection& db = **connection;
  auto ran = mode ? run_path_mode(db, data, condition, *mode, *pattern, ids, events)
                  : run_column_mode(db, data, *name, condition, *pattern, ids);
  // A failure leaves here without the 100 percent lines, which are sent only after everything was
  // committed.
  if (!ran) return ran;

  app::report_search_progress(events, kStage, 100, "Replacement completed successfully");
  app::emit_status(events, "Final Checks", 100,
                   fmt::format("Replaced '{}' with '{}' in {}", data.find, data.replace, data.column));
  log().info("Replace Ended");
  return {};
}

}  // namespace velmara::process
