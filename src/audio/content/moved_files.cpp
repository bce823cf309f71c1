// The moved-file check: new paths by IN lists of 500, stored rows paged by path 50,000 at a time
// through the covering index, the matcher, and the copies in one transaction under a cancel
// limit. Never deletes the rows of a file whose state is not "missing on a connected volume".
#include "audio/content/moved_files.h"

#include <map>
#include <unordered_map>
#include <unordered_set>

#include "app/path_text.h"
#include "platform/disk_spellings.h"
#include "sqlite/work_limit.h"
#include "store/row_access.h"

namespace velmara::content {
namespace {

// Carries stored audio data over to files that turn up at a new path with the same name, size and
// modification time. follow_moved_files drives the steps: stored_among drops the candidates whose
// path the store already holds, the rest are grouped by (size, mtime_ns), stored_rows_of scans the
// table for rows with those keys, match_moved_files checks those rows against the disk, and
// apply_moves writes the result. An empty list of groups or moves ends the run before the next,
// costlier step. One pooled connection serves all statements, under a work limit tied to the
// cancel flag.
constexpr std::size_t kBatchesPerProgress = 20;
constexpr std::size_t kStoredRowsPerPage = 50'000;

using GroupKey = std::pair<std::int64_t, std::int64_t>;

// Whether each candidate's path came back from the store.
Result<std::vector<bool>> stored_among(sqlite::Connection& connection, const std::string& table,
                                       const std::vector<const sources::FileIdentity*>& candidates,
                                       const MoveProgress& progress) {
  // The result runs parallel to the candidates, so a caller can test entry k for candidate k.
  // Duplicate paths get the same answer.
  const std::size_t n = candidates.size();
  std::vector<bool> stored(n, false);
  store::InListStatement statements(connection, [&table](std::size_t count) {
    return fmt::format("SELECT path FROM {} WHERE path IN ({})", table,
                       store::joined_placeholders(count));
  });
  // Path -> the batch's first candidate with that path; `first_of` holds it for each candidate.
  std::unordered_map<std::string_view, std::size_t> batch;
  batch.reserve(store::kPathsPerStatement);
  std::vector<std::size_t> first_of(store::kPathsPerStatement);
  for (std::size_t start = 0, batch_number = 0; start < n;
       start += store::kPathsPerStatement, ++batch_number) {
    // Progress comes once per 20 batches, starting with (0, n), and counts candidates already
    // tested.
    if (batch_number % kBatchesPerProgress == 0 && progress) progress(start, n);
    const std::size_t count = std::min(store::kPathsPerStatement, n - start);
    auto prepared = statements.for_paths(count);
    if (!prepared) return tl::unexpected(prepared.error());
    sqlite::Statement& stmt = **prepared;
    // The keys are views into the candidates' own strings, so the map may only be used while those
    // live.
    batch.clear();
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& path = candidates[start + i]->path;
      // try_emplace leaves an existing entry alone, so a repeated path yields the index of its
      // first occurrence.
      first_of[i] = batch.try_emplace(path, start + i).first->second;
      if (auto bound = stmt.bind(static_cast<int>(i + 1), path); !bound) return tl::unexpected(bound.error());
    }
    for (;;) {
      auto row = stmt.step();
      if (!row) return tl::unexpected(row.error());
      if (!*row) break;
      // A returned row carries no candidate index, so the path text leads back to it. Only the
      // first candidate of that path is marked here.
      auto found = batch.find(stmt.column_text_view(0));
      if (found != batch.end()) stored[found->second] = true;
    }
    // Spreads the mark to repeats. For paths a, b, a from start 0, first_of is 0, 1, 0; a row for
    // a sets stored[0], and this loop copies it to stored[2].
    for (std::size_t i = 0; i < count; ++i) stored[start + i] = stored[first_of[i]];
  }
  if (progress) progress(n, n);
  return stored;
}

// Every stored row whose (size, mtime_ns) is a group's key, in path order.
Result<std::vector<StoredRow>> stored_rows_of(sqlite::Connection& connection, const std::string& table,
                                              const std::map<GroupKey, std::size_t>& keys) {
  std::vector<StoredRow> kept;
  // Pages by key rather than by offset: each run starts after the last path seen, so no page steps
  // over earlier rows again. The ORDER BY is what makes that last path a valid starting point.
  auto stmt = connection.prepare(
      fmt::format("SELECT path, size, mtime_ns FROM {} WHERE path > ? ORDER BY path LIMIT {}", table,
                  kStoredRowsPerPage));
  if (!stmt) return tl::unexpected(stmt.error());
  std::string last;
  for (;;) {
    stmt->reset();
    if (auto bound = stmt->bind(1, last); !bound) return tl::unexpected(bound.error());
    // Counts every row of the page, kept or not, because a full page without a match must not end
    // the scan.
    std::size_t rows = 0;
    for (;;) {
      auto row = stmt->step();
      if (!row) return tl::unexpected(row.error());
      if (!*row) break;
      ++rows;
      last = stmt->column_text(0);
      const GroupKey key{stmt->column_int(1), stmt->column_int(2)};
      // Only the map's keys matter here. Filtering while reading keeps memory down to the rows
      // that could match, not the whole table.
      if (keys.contains(key)) kept.push_back({last, key.first, key.second});
    }
    // Only an empty page ends the scan. With 120,000 rows the pages hold 50,000, 50,000 and
    // 20,000, and a fourth, empty one returns.
    if (rows == 0) return kept;
  }
}

// Runs every copy and delete between one BEGIN and one COMMIT; a failure or a cancel returns
// before the COMMIT is reached.
Result<void> apply_moves(sqlite::Connection& connection, const std::vector<MoveRecord>& moves,
                         const std::atomic<bool>& cancel) {
  if (auto begun = connection.exec("BEGIN"); !begun) return begun;
  // Parameter 1 is the new path and parameter 2 the old one. Where a table has no row for the old
  // path, the SELECT is empty and nothing is inserted; a row already at the new path is replaced.
  static constexpr const char* kCopies[] = {
      "INSERT OR REPLACE INTO files (path, size, mtime_ns, dual_mono, fingerprint, fingerprint_version, "
      "audio_hash)\n"
      "             SELECT ?, size, mtime_ns, dual_mono, fingerprint, fingerprint_version, audio_hash FROM "
      "files "
      "WHERE path = ?",
      "INSERT OR REPLACE INTO levels (path, size, mtime_ns, data) SELECT ?, size, mtime_ns, data FROM levels "
      "WHERE "
      "path = ?",
      // bwdate is left NULL, so the next folder search reads that header again.
      "INSERT OR REPLACE INTO details (path, size, mtime_ns, duration, channels, bitdepth, samplerate, "
      "description)\n"
      "             SELECT ?, size, mtime_ns, duration, channels, bitdepth, samplerate, description FROM "
      "details "
      "WHERE path = ?",
  };
  static constexpr const char* kDeletes[] = {"DELETE FROM files WHERE path = ?",
                                             "DELETE FROM levels WHERE path = ?",
                                             "DELETE FROM details WHERE path = ?"};
  // Each statement is prepared once and reset for every move.
  std::vector<sqlite::Statement> copies;
  std::vector<sqlite::Statement> deletes;
  for (const char* sql : kCopies) {
    auto stmt = connection.prepare(sql);
    if (!stmt) return tl::unexpected(stmt.error());
    copies.push_back(std::move(*stmt));
  }
  for (const char* sql : kDeletes) {
    auto stmt = connection.prepare(sql);
    if (!stmt) return tl::unexpected(stmt.error());
    deletes.push_back(std::move(*stmt));
  }
  for (const MoveRecord& move : moves) {
    if (cancel.load()) return fail_aborted();
    // The copies must come before the deletes, since they read the old path's rows.
    for (auto& copy : copies) {
      copy.reset();
      copy.bind(1, move.new_path);
      copy.bind(2, move.old_path);
      if (auto done = copy.run(); !done) return done;
    }
    if (!move.delete_old) continue;
    for (auto& remove : deletes) {
      remove.reset();
      remove.bind(1, move.old_path);
      if (auto done = remove.run(); !done) return done;
    }
  }
  // Last point at which a cancel still prevents the commit.
  if (cancel.load()) return fail_aborted();
  return connection.exec("COMMIT");
}

}  // namespace

Result<std::vector<MoveRecord>> match_moved_files(const std::vector<StoredRow>& rows,
                                                  const std::vector<MoveGroup>& groups,
                                                  platform::DriveLayer& drives,
                                                  const std::atomic<bool>& cancel) {
  // Points into `groups`, which must stay unchanged during the call. Of two groups with the same
  // key only the first would be used; follow_moved_files builds one per key.
  std::map<GroupKey, const MoveGroup*> by_key;
  for (const MoveGroup& group : groups) by_key.emplace(GroupKey{group.size, group.mtime_ns}, &group);
  platform::DiskSpellings disk;
  std::unordered_set<std::string_view> claimed;
  std::vector<MoveRecord> moves;
  for (const StoredRow& row : rows) {
    if (cancel.load()) return fail_aborted();
    // The key test comes before the disk lookup, so rows that cannot match cost no file access.
    auto group = by_key.find({row.size, row.mtime_ns});
    if (group == by_key.end()) continue;
    const platform::FilePresence presence = platform::find_stored_file(row.path, disk, drives).presence;
    if (presence == platform::FilePresence::present) continue;
    const auto name = app::file_name_text(row.path);
    if (!name) continue;
    // Any state other than present allows a copy, but only missing allows the old rows to be
    // deleted.
    const bool delete_old = presence == platform::FilePresence::missing;
    const MoveGroup& candidates = *group->second;
    // One row takes every unclaimed path with its name. If old rows x/a.wav and y/a.wav share a
    // key and the new paths are p/a.wav and q/a.wav, the row that comes first in `rows` gets both
    // and the second gets none.
    for (std::size_t i = 0; i < candidates.paths.size(); ++i) {
      // A candidate without a name holds nullopt, which never equals a name. Claiming by path also
      // makes a duplicate candidate yield one move.
      if (candidates.names[i] != *name || claimed.contains(candidates.paths[i])) continue;
      claimed.insert(candidates.paths[i]);
      moves.push_back({row.path, candidates.paths[i], delete_old});
    }
  }
  return moves;
}

Result<std::size_t> follow_moved_files(const store::PoolHandle& pool,
                                       const std::vector<const sources::FileIdentity*>& candidates,
                                       platform::DriveLayer& drives, const std::atomic<bool>& cancel,
                                       const MoveProgress& progress) {
  const std::string table = store::files_table_expr(pool);
  auto connection = pool->acquire();
  if (!connection) return tl::unexpected(connection.error());
  sqlite::WorkLimit limit(**connection, {.cancel = &cancel});
  // Store errors pass through the limit, which knows about the cancel flag; the matcher reports
  // its own abort and needs no such step.
  auto explained = [&limit](Error error) { return tl::unexpected(limit.explain(std::move(error))); };

  auto stored = stored_among(**connection, table, candidates, progress);
  if (!stored) return explained(stored.error());
  std::map<GroupKey, std::size_t> group_of;
  std::vector<MoveGroup> groups;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    if ((*stored)[k]) continue;
    const sources::FileIdentity& candidate = *candidates[k];
    // groups.size() is the index a new group is about to take. Keys A, B, A give indexes 0, 1, 0:
    // the third emplace adds nothing and its slot leads back to group 0.
    auto [slot, added] = group_of.emplace(GroupKey{candidate.size, candidate.mtime_ns}, groups.size());
    if (added) groups.push_back({candidate.size, candidate.mtime_ns, {}, {}});
    MoveGroup& group = groups[slot->second];
    group.paths.push_back(candidate.path);
    const auto name = app::file_name_text(candidate.path);
    // Pushed even when there is no name, because names[i] must belong to paths[i].
    group.names.push_back(name ? std::optional<std::string>(*name) : std::nullopt);
  }
  // With no new paths the full table scan is skipped.
  if (groups.empty()) return 0;

  auto rows = stored_rows_of(**connection, table, group_of);
  if (!rows) return explained(rows.error());
  auto moves = match_moved_files(*rows, groups, drives, cancel);
  if (!moves) return tl::unexpected(moves.error());
  if (moves->empty()) return 0;
  if (auto applied = apply_moves(**connection, *moves, cancel); !applied) return explained(applied.error());
  return moves->size();
}

}  // namespace velmara::content
