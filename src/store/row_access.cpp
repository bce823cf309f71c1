// Placeholders, outline reads in batches of 500 paths, index test, the dual-mono upsert and the
// four save steps of the audio reads.
#include "store/row_access.h"

#include <unordered_map>

#include "store/store_log.h"

namespace velmara::store {

namespace {
// Reads and writes the per-file results of the store, where a result counts only for the size and
// mtime_ns it was saved with. Reading outlines drops rows whose key differs; the upserts into
// files keep the columns they do not set only if kSameFile holds, since otherwise those describe
// older content. save_levels_and_hashes runs its saves one after another, each in its own
// transaction. Checksums come after fingerprints and dual-mono results because they are a plain
// UPDATE that needs a row with the current key.
constexpr const char* kSameFile = "files.size = excluded.size AND files.mtime_ns = excluded.mtime_ns";
}

std::vector<std::string> sql_placeholders(std::size_t n) {
  return std::vector<std::string>(n, "?");
}

// For 3 this gives "?, ?, ?", for 0 an empty string.
std::string joined_placeholders(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "?" : ", ?";
  return text;
}

// Keeps the last prepared statement and prepares again only when the number of paths changes. With
// 1200 paths in batches of 500, the second batch reuses the first statement and the last one, of
// 200, gets its own. The returned pointer refers to the member, so a later call resets or replaces
// what it points to.
Result<sqlite::Statement*> InListStatement::for_paths(std::size_t paths) {
  if (paths_ != 0 && paths_ == paths) {
    statement_.reset();
    return &statement_;
  }
  auto prepared = connection_.prepare(sql_of_(paths));
  if (!prepared) return tl::unexpected(prepared.error());
  statement_ = std::move(*prepared);
  paths_ = paths;
  return &statement_;
}

// Returns outlines by path. A path with no row and a path whose row is out of date are both simply
// absent, so the caller cannot tell them apart.
Result<std::map<std::string, std::vector<std::uint8_t>>> load_level_outlines(
    const PoolHandle& pool, const std::vector<FileIdentity>& identities) {
  std::map<std::string, std::vector<std::uint8_t>> outlines;
  if (identities.empty()) return outlines;
  auto connection = pool->acquire();
  if (!connection) return tl::unexpected(connection.error());
  InListStatement statements(**connection, [](std::size_t count) {
    return fmt::format("SELECT path, size, mtime_ns, data FROM levels WHERE path IN ({})",
                       joined_placeholders(count));
  });
  // The keys are views into the paths of identities, which stays unchanged during the call. If a
  // path occurs twice in a batch, the later identity is the one compared.
  std::unordered_map<std::string_view, const FileIdentity*> batch;
  for (std::size_t start = 0; start < identities.size(); start += kPathsPerStatement) {
    std::size_t count = std::min(kPathsPerStatement, identities.size() - start);
    auto prepared = statements.for_paths(count);
    if (!prepared) return tl::unexpected(prepared.error());
    sqlite::Statement* stmt = *prepared;
    batch.clear();
    for (std::size_t i = 0; i < count; ++i) {
      const FileIdentity& identity = identities[start + i];
      batch[identity.path] = &identity;
      if (auto bound = stmt->bind(static_cast<int>(i + 1), identity.path); !bound) {
        return tl::unexpected(bound.error());
      }
    }
    for (;;) {
      auto row = stmt->step();
      if (!row) return tl::unexpected(row.error());
      if (!*row) break;
      std::string path = stmt->column_text(0);
      auto found = batch.find(path);
      if (found == batch.end()) continue;
      // The query selects by path alone, so a row saved for an earlier state of the file is
      // filtered out here.
      if (found->second->size != stmt->column_int(1) || found->second->mtime_ns != stmt->column_int(2))
        continue;
      // An empty blob is passed on as an empty vector: the key is present, which means the file
      // could not be decoded, unlike a missing key.
      outlines[path] = stmt->column_blob(3);
    }
  }
  return outlines;
}

// Every failure, from a missing pool to a failed query, reads as no index, so callers fall back to
// the plain table instead of reporting an error.
bool index_exists(const PoolHandle& pool) {
  if (!pool) return false;
  auto connection = pool->acquire();
  if (!connection) return false;
  auto stmt = (*connection)->prepare("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?");
  if (!stmt || !stmt->bind(1, std::string_view(kLookupIndexName))) return false;
  auto row = stmt->step();
  return row && *row && stmt->column_int(0) > 0;
}

// SQLite refuses to prepare a statement whose INDEXED BY names a missing index, so the hint is
// added only after the index has been found.
std::string files_table_expr(const PoolHandle& pool) {
  return index_exists(pool) ? fmt::format("files INDEXED BY {}", kLookupIndexName) : "files";
}

// Saves all rows or none. The other results of a file survive only if its key is unchanged: if the
// store has size 100 and the new row says 120, fingerprint, version and checksum become NULL along
// with the new dual_mono value.
Result<void> save_dual_mono_results(const PoolHandle& pool, const std::vector<DualMonoRow>& rows) {
  if (rows.empty()) return {};
  auto connection = pool->acquire();
  if (!connection) return tl::unexpected(connection.error());
  if (auto begun = (*connection)->exec("BEGIN"); !begun) return begun;
  // In the upsert, files is the stored row and excluded the new one. SQLite evaluates all
  // right-hand sides against the old row, so setting size in the same statement does not disturb
  // the comparison. A CASE without ELSE gives NULL.
  const std::string sql = fmt::format(
      "INSERT INTO files (path, size, mtime_ns, dual_mono) VALUES (?, ?, ?, ?)\n"
      "             ON CONFLICT (path) DO UPDATE SET\n"
      "                 fingerprint = CASE WHEN {0} THEN files.fingerprint END,\n"
      "                 fingerprint_version = CASE WHEN {0} THEN files.fingerprint_version END,\n"
      "                 audio_hash = CASE WHEN {0} THEN files.audio_hash END,\n"
      "                 size = excluded.size, mtime_ns = excluded.mtime_ns,\n"
      "                 dual_mono = excluded.dual_mono",
      kSameFile);
  auto stmt = (*connection)->prepare(sql);
  if (!stmt) return tl::unexpected(stmt.error());  // the pool rolls back on return
  for (const auto& row : rows) {
    stmt->reset();
    stmt->bind(1, row.path);
    stmt->bind(2, row.size);
    stmt->bind(3, row.mtime_ns);
    stmt->bind(4, row.dual_mono);
    if (auto done = stmt->run(); !done) return done;
  }
  return (*connection)->exec("COMMIT");
}

namespace {

// Runs `bind_row` and the statement for every row inside one transaction; any failure leaves
// the transaction to the pool's rollback.
template <class Row, class Bind>
Result<void> save_rows(const PoolHandle& pool, std::string_view sql, const std::vector<Row>& rows,
                       Bind bind_row) {
  auto connection = pool->acquire();
  if (!connection) return tl::unexpected(connection.error());
  if (auto begun = (*connection)->exec("BEGIN"); !begun) return begun;
  auto stmt = (*connection)->prepare(sql);
  if (!stmt) return tl::unexpected(stmt.error());
  for (const Row& row : rows) {
    // Has to come before binding: SQLite rejects new values on a statement that has been stepped
    // and not reset.
    stmt->reset();
    if (auto bound = bind_row(*stmt, row); !bound) return bound;
    if (auto done = stmt->run(); !done) return done;
  }
  return (*connection)->exec("COMMIT");
}

// Fills three consecutive parameters from first on. The inserts start at 1; the checksum UPDATE
// starts at 2 because its first parameter is the checksum.
Result<void> bind_key(sqlite::Statement& stmt, int first, const FileIdentity& key) {
  if (auto bound = stmt.bind(first, key.path); !bound) return bound;
  if (auto bound = stmt.bind(first + 1, key.size); !bound) return bound;
  return stmt.bind(first + 2, key.mtime_ns);
}

}  // namespace

// A failed step is logged and the next ones still run, so part of a batch can be saved when this
// returns false. An empty batch returns true, a missing pool false.
bool save_levels_and_hashes(const SaveBatch& batch, const PoolHandle& pool,
                            std::int64_t fingerprint_version) {
  if (!pool) return false;
  auto& log = store_log();
  bool all_saved = true;
  if (!batch.fingerprints.empty()) {
    const std::string sql = fmt::format(
        "INSERT INTO files (path, size, mtime_ns, fingerprint, fingerprint_version)\n"
        "         VALUES (?, ?, ?, ?, ?)\n"
        "         ON CONFLICT (path) DO UPDATE SET\n"
        "             dual_mono = CASE WHEN {0} THEN files.dual_mono END,\n"
        "             audio_hash = CASE WHEN {0} THEN files.audio_hash END,\n"
        "             size = excluded.size, mtime_ns = excluded.mtime_ns,\n"
        "             fingerprint = excluded.fingerprint, fingerprint_version = excluded.fingerprint_version",
        kSameFile);
    // Stands in for a missing fingerprint, so that the row records a failed attempt (empty) and
    // not one still to be made (NULL).
    static const std::vector<std::uint8_t> kEmpty;
    auto saved =
        save_rows(pool, sql, batch.fingerprints,
                  [fingerprint_version](sqlite::Statement& stmt, const SaveBatch::FingerprintRow& row) {
                    if (auto bound = bind_key(stmt, 1, row.key); !bound) return bound;
                    if (auto bound = stmt.bind_blob(4, row.blob ? *row.blob : kEmpty); !bound) return bound;
                    return stmt.bind(5, fingerprint_version);
                  });
    if (!saved) log.warn("Could not save fingerprints: {}", saved.error().message);
    all_saved = all_saved && saved;
  }
  // Needs no emptiness test here, since the function returns success for no rows before it takes a
  // connection.
  if (auto saved = save_dual_mono_results(pool, batch.dual_mono); !saved) {
    log.warn("Could not save dual mono results: {}", saved.error().message);
    all_saved = false;
  }
  // Matches on path, size and mtime_ns, so a checksum is never attached to another state of the
  // file. If no row has that key, the UPDATE changes nothing and still counts as saved.
  if (!batch.hashes.empty()) {
    auto saved =
        save_rows(pool, "UPDATE files SET audio_hash = ? WHERE path = ? AND size = ? AND mtime_ns = ?",
                  batch.hashes, [](sqlite::Statement& stmt, const SaveBatch::BytesRow& row) {
                    if (auto bound = stmt.bind_blob(1, row.bytes); !bound) return bound;
                    return bind_key(stmt, 2, row.key);
                  });
    if (!saved) log.warn("Could not save audio checksums: {}", saved.error().message);
    all_saved = all_saved && saved;
  }
  // Overwrites without comparing keys: data is the only result in levels, so there is nothing else
  // in the row to keep or clear.
  if (!batch.outlines.empty()) {
    auto saved = save_rows(pool,
                           "INSERT INTO levels (path, size, mtime_ns, data) VALUES (?, ?, ?, ?)\n"
                           "             ON CONFLICT (path) DO UPDATE SET size = excluded.size, "
                           "mtime_ns = excluded.mtime_ns, data = excluded.data",
                           batch.outlines, [](sqlite::Statement& stmt, const SaveBatch::BytesRow& row) {
                             if (auto bound = bind_key(stmt, 1, row.key); !bound) return bound;
                             return stmt.bind_blob(4, row.bytes);
                           });
    if (!saved) log.warn("Could not save level outlines: {}", saved.error().message);
    all_saved = all_saved && saved;
  }
  return all_saved;
}

}  // namespace velmara::store
