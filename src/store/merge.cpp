// The merge statements by source version and the batched insert-from-select over rowid ranges.
#include "store/merge.h"

#include <sys/stat.h>

#include <algorithm>

#include "sqlite/connection.h"
#include "store/migrations.h"
#include "store/row_access.h"
#include "store/spelling_keys.h"
#include "store/store_files.h"
#include "store/store_log.h"
#include "store/transfer.h"

namespace velmara::store {

namespace fs = std::filesystem;

namespace {

// Copies saved audio data from another database file into the store, where the store's own values
// win. merge_saved_data opens the store, attaches the source as src and calls merge_attached,
// which finds the source's schema version and columns, gets one INSERT from SELECT per table from
// merge_table_sql, and runs them over rowid ranges in one transaction. The version decides which
// old values are read as NULL or left out. After an error or a cancel, merge_saved_data rolls the
// transaction back.
const std::string kAiffTest =
    "(lower(path) LIKE '%.aif' OR lower(path) LIKE '%.aiff' OR lower(path) LIKE '%.aifc')";
const std::string kWavpackTest = "lower(path) LIKE '%.wv'";
// length() counts characters in text but bytes in a blob, so the two differ once a path has a
// non-ASCII character: "é" is 1 character and 2 bytes in UTF-8.
const std::string kNotAsciiTest = "length(path) <> length(CAST(path AS BLOB))";

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

// Gives the tests under which a dual_mono value from a source of version v is dropped; from
// version 10 on there are none. For v = 4 a 0 is dropped, a 1 is kept, and a 2 is dropped for AIFF
// paths alone.
std::vector<std::string> dual_mono_conditions(std::int64_t v) {
  std::string undecided = fmt::format("(dual_mono = 2 AND {})", kAiffTest);
  if (v <= 2) return {kWavpackTest, "dual_mono = 1", "dual_mono = 0", undecided};
  if (v == 3) return {"dual_mono = 1", "dual_mono = 0", undecided};
  if (v == 4) return {"dual_mono = 0", undecided};
  if (v <= 9) return {undecided};
  return {};
}

// Serves both fingerprint and fingerprint_version, so the two are dropped for the same rows. Up to
// version 5 that is any WavPack path; up to version 9 it is also an AIFF path whose fingerprint is
// empty.
std::vector<std::string> fingerprint_conditions(std::int64_t v) {
  std::string empty = fmt::format("(length(fingerprint) = 0 AND {})", kAiffTest);
  if (v <= 5) return {kWavpackTest, empty};
  if (v <= 9) return {empty};
  return {};
}

std::vector<std::string> audio_hash_conditions(std::int64_t v) {
  if (v <= 9) return {fmt::format("(length(audio_hash) = 0 AND {})", kAiffTest)};
  return {};
}

// Runs `sql` and reads one integer; NULL reads as `otherwise`.
Result<std::int64_t> one_int(sqlite::Connection& db, const std::string& sql, std::int64_t otherwise = 0) {
  auto value = db.query_int(sql);
  if (!value) return tl::unexpected(value.error());
  return value->value_or(otherwise);
}

Result<std::vector<std::string>> texts(sqlite::Connection& db, const std::string& sql,
                                       const std::string& parameter = {}) {
  auto stmt = db.prepare(sql);
  if (!stmt) return tl::unexpected(stmt.error());
  if (!parameter.empty()) stmt->bind(1, parameter);
  std::vector<std::string> result;
  for (;;) {
    auto row = stmt->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) break;
    result.push_back(stmt->column_text(0));
  }
  return result;
}

// One table's statement with the highest rowid the source has in that table, which is where its
// ranges end.
struct MergeStep {
  std::string table;
  std::string sql;
  std::int64_t max_rowid = 0;
};

// Everything after a successful attach; the caller rolls back, detaches and closes.
Result<std::uint64_t> merge_attached(const StoreContext& context, sqlite::Connection& db,
                                     const fs::path& source, ProgressWindow window) {
  auto tables = texts(db, "SELECT name FROM src.sqlite_master WHERE type = 'table'");
  if (!tables) return tl::unexpected(tables.error());
  auto has_table = [&](std::string_view name) {
    return std::find(tables->begin(), tables->end(), name) != tables->end();
  };
  if (!has_table("files")) return fail_text("This file isn't Velmara saved audio data.");

  // A source without a migrations table, or with no successful migration in it, counts as version
  // 1, which gets the strictest conditions.
  std::int64_t version = 1;
  if (has_table("_sqlx_migrations")) {
    auto found = one_int(db, "SELECT MAX(version) FROM src._sqlx_migrations WHERE success = 1", 1);
    if (!found) return tl::unexpected(found.error());
    version = *found;
  }
  if (version > kLatestSchemaVersion) {
    store_log().info(
        "Importing saved audio data from a newer version ({}): only what this version knows is read",
        version);
  }

  ColumnSets columns;
  for (const char* table : {"files", "levels", "details"}) {
    // A missing table gets no entry in columns, and merge_table_sql then builds no statement for
    // it.
    if (!has_table(table)) continue;
    auto names = texts(db, "SELECT name FROM pragma_table_info(?, 'src')", table);
    if (!names) return tl::unexpected(names.error());
    columns[table] = std::set<std::string>(names->begin(), names->end());
  }

  std::vector<MergeStep> steps;
  std::uint64_t total = 0;
  for (auto& [table, sql] : merge_table_sql(version, columns)) {
    auto max_rowid = one_int(db, fmt::format("SELECT MAX(rowid) FROM src.{}", table));
    if (!max_rowid) return tl::unexpected(max_rowid.error());
    // An empty table has a NULL maximum, read as 0, and its loop below runs no range. The total
    // adds up highest rowids, not row counts, so gaps left by deleted rows count as progress too.
    std::int64_t largest = std::max<std::int64_t>(*max_rowid, 0);
    total += static_cast<std::uint64_t>(largest);
    steps.push_back(MergeStep{table, sql, largest});
  }
  if (total == 0) total = 1;

  if (auto begun = db.exec("BEGIN"); !begun) return tl::unexpected(begun.error());
  std::int64_t source_files_rowid = 0;
  for (const auto& step : steps) {
    if (step.table == "files") source_files_rowid = step.max_rowid;
  }
  std::string saved_index;
  auto store_rowid = one_int(db, "SELECT COALESCE(MAX(rowid), 0) FROM main.files");
  if (!store_rowid) return tl::unexpected(store_rowid.error());
  // A large import builds the index once at the end instead of updating it row by row. With a
  // highest rowid of 1000000 in the store, a source above 250000 drops the index; an empty store
  // does so for any source with rows.
  if (source_files_rowid > *store_rowid / 4) {
    auto index_sql =
        texts(db, "SELECT sql FROM main.sqlite_master WHERE type = 'index' AND name = ?", kLookupIndexName);
    if (!index_sql) return tl::unexpected(index_sql.error());
    if (!index_sql->empty() && !index_sql->front().empty()) {
      // The index's own SQL is kept to create it again before the commit. The drop is part of the
      // transaction, so a rollback brings the index back.
      saved_index = index_sql->front();
      if (auto dropped = db.exec(fmt::format("DROP INDEX main.{}", kLookupIndexName)); !dropped) {
        return tl::unexpected(dropped.error());
      }
    }
  }

  emit_transfer_progress(context, window.start, 1000);
  // A batch is a hundredth of the total but at least 1000 rowids: a total of 250000 gives 2500,
  // one of 30000 gives 1000.
  std::uint64_t batch = total / 100 > 1000 ? total / 100 : 1000;
  std::uint64_t covered = 0;
  std::optional<std::uint64_t> file_count;
  // The merge's result is the number of files rows in the source, whether or not they added or
  // changed anything in the store.
  auto count_files = [&]() -> Result<void> {
    auto count = one_int(db, "SELECT COUNT(*) FROM src.files");
    if (!count) return tl::unexpected(count.error());
    file_count = static_cast<std::uint64_t>(*count);
    return {};
  };
  for (const auto& step : steps) {
    auto stmt = db.prepare(step.sql);
    if (!stmt) return tl::unexpected(stmt.error());
    for (std::uint64_t lower = 0; lower < static_cast<std::uint64_t>(step.max_rowid);) {
      // Looked at between batches, so a cancel waits for the running batch to end; the error then
      // leads to a rollback of the batches already done.
      if (context.transfer_cancelled.load()) return fail_text("Cancelled");
      std::uint64_t upper = std::min(lower + batch, static_cast<std::uint64_t>(step.max_rowid));
      // run() leaves the statement at its end, where SQLite refuses new binds, so it is reset
      // before the next range is bound.
      stmt->reset();
      stmt->bind(1, static_cast<std::int64_t>(lower));
      stmt->bind(2, static_cast<std::int64_t>(upper));
      if (auto done = stmt->run(); !done) return tl::unexpected(done.error());
      covered += upper - lower;
      // Maps the covered share into the caller's window: with a window from 100 to 900 and 50000
      // of 200000 covered, this gives 100 + 800 * 50000 / 200000 = 300.
      std::uint64_t done = window.start + (window.end - window.start) * std::min(covered, total) / total;
      emit_transfer_progress(context, done, 1000);
      lower = upper;
    }
    if (step.table == "files") {
      if (auto counted = count_files(); !counted) return tl::unexpected(counted.error());
    }
  }
  if (!file_count) {
    if (auto counted = count_files(); !counted) return tl::unexpected(counted.error());
  }
  // Rows keyed before keys followed the disk's spelling wait, like the store's own, for a search to
  // settle whose rows they are.
  std::vector<std::string> unchecked;
  // A source that keeps its own list of unchecked spellings is trusted to name the paths;
  // otherwise each merged table gives its non-ASCII paths. INSERT OR IGNORE passes over paths
  // listed already, as the same path may come from several tables.
  if (has_table(kUncheckedSpellings)) {
    unchecked.push_back(fmt::format("SELECT path FROM src.{}", kUncheckedSpellings));
  } else {
    for (const auto& step : steps)
      unchecked.push_back(fmt::format("SELECT path FROM src.{} WHERE {}", step.table, kNotAsciiTest));
  }
  for (const std::string& select : unchecked) {
    if (auto listed = db.exec(fmt::format("INSERT OR IGNORE INTO main.{} {}", kUncheckedSpellings, select));
        !listed)
      return tl::unexpected(listed.error());
  }
  if (!saved_index.empty()) {
    // Runs inside the transaction, so the merged rows and the index are committed together.
    if (auto rebuilt = db.exec(saved_index); !rebuilt) return tl::unexpected(rebuilt.error());
  }
  if (auto committed = db.exec("COMMIT"); !committed) return tl::unexpected(committed.error());
  return *file_count;
}

}  // namespace

// Wraps a column so that it reads as NULL where a condition holds. With "dual_mono = 0" alone it
// gives "CASE WHEN dual_mono = 0 THEN NULL ELSE dual_mono END"; a condition that is NULL itself
// doesn't match, so the column is kept.
std::string sql_or_join(const std::string& column, const std::vector<std::string>& conditions) {
  if (conditions.empty()) return column;
  return fmt::format("CASE WHEN {} THEN NULL ELSE {} END", join(conditions, " OR "), column);
}

// Statements come in the order files, levels, details. Each takes ?1 as the exclusive lower and ?2
// as the inclusive upper rowid, so ranges that follow one another neither overlap nor leave a row
// out.
std::vector<std::pair<std::string, std::string>> merge_table_sql(std::int64_t v, const ColumnSets& columns) {
  std::vector<std::pair<std::string, std::string>> statements;
  const std::string indent = "\n                 ";
  if (auto files = columns.find("files"); files != columns.end()) {
    const auto& names = files->second;
    std::string dual_mono = sql_or_join("dual_mono", dual_mono_conditions(v));
    std::string fingerprint = "NULL";
    std::string fingerprint_version = "NULL";
    // Both columns must be there, since a fingerprint is stored with its version; a source that
    // lacks either gives NULL for both.
    if (names.contains("fingerprint") && names.contains("fingerprint_version")) {
      fingerprint = sql_or_join("fingerprint", fingerprint_conditions(v));
      fingerprint_version = sql_or_join("fingerprint_version", fingerprint_conditions(v));
    }
    std::string audio_hash =
        names.contains("audio_hash") ? sql_or_join("audio_hash", audio_hash_conditions(v)) : "NULL";
    // For a path already in the store, the source fills in values that are NULL there, and then
    // only when size and modification time agree; otherwise the store's row stays as it is. The
    // version follows the fingerprint: it is taken from the source when the store has no
    // fingerprint, so the pair never mixes.
    std::string conflict = join(
        {"ON CONFLICT(path) DO UPDATE SET", "dual_mono = COALESCE(files.dual_mono, excluded.dual_mono),",
         "fingerprint_version = CASE WHEN files.fingerprint IS NULL THEN excluded.fingerprint_version ELSE "
         "files.fingerprint_version END,",
         "fingerprint = COALESCE(files.fingerprint, excluded.fingerprint),",
         "audio_hash = COALESCE(files.audio_hash, excluded.audio_hash)",
         "WHERE files.size = excluded.size AND files.mtime_ns = excluded.mtime_ns"},
        "\n    ");
    // The WHERE clause does more than pick the range: after a SELECT without one, SQLite would
    // read the ON of ON CONFLICT as a join condition.
    statements.emplace_back(
        "files",
        fmt::format("INSERT INTO main.files (path, size, mtime_ns, dual_mono, fingerprint, "
                    "fingerprint_version, audio_hash){}SELECT path, size, mtime_ns, {}, {}, {}, {} FROM "
                    "src.files WHERE rowid > ?1 AND rowid <= ?2{}{}",
                    indent, dual_mono, fingerprint, fingerprint_version, audio_hash, indent, conflict));
  }
  if (columns.contains("levels")) {
    // Sources before version 10 don't pass on empty levels of AIFF paths. DO NOTHING keeps the
    // store's row for a known path, even when size or time differ.
    std::string filter = v < 10 ? fmt::format(" AND NOT (length(data) = 0 AND {})", kAiffTest) : "";
    statements.emplace_back(
        "levels",
        fmt::format("INSERT INTO main.levels (path, size, mtime_ns, data){}SELECT path, size, mtime_ns, "
                    "data FROM src.levels WHERE rowid > ?1 AND rowid <= ?2{}{}ON CONFLICT(path) DO NOTHING",
                    indent, filter, indent));
  }
  if (auto details = columns.find("details"); details != columns.end()) {
    std::string bwdate = details->second.contains("bwdate") ? "bwdate" : "NULL";
    // Sources before version 11 pass on no details for WAV and BWF paths, whatever the row holds.
    std::string filter = v < 11 ? " AND NOT (lower(path) LIKE '%.wav' OR lower(path) LIKE '%.bwf')" : "";
    statements.emplace_back(
        "details",
        fmt::format(
            "INSERT INTO main.details (path, size, mtime_ns, duration, channels, bitdepth, samplerate, "
            "description, bwdate){}SELECT path, size, mtime_ns, duration, channels, bitdepth, samplerate, "
            "description, {}{}FROM src.details WHERE rowid > ?1 AND rowid <= ?2{}{}ON CONFLICT(path) DO "
            "NOTHING",
            indent, bwdate, indent, filter, indent));
  }
  return statements;
}

std::string source_uri(const fs::path& source) {
  std::string escaped;
  for (char c : source.native()) {
    // These characters have a meaning in a URI: "?" starts the parameters, "#" a fragment and "%"
    // an escape. "/a#1.db" becomes "file:/a%231.db?mode=ro".
    if (c == '#' || c == '%' || c == '?') {
      escaped += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      escaped += c;
    }
  }
  struct stat info {};
  fs::path wal = side_file(source, "-wal");
  // With immutable=1 SQLite reads the file without locks and without looking at a WAL. Rows that
  // are still in a WAL would be missed, so the flag is left out when a WAL with content lies
  // beside the source.
  bool no_wal_content = ::stat(wal.c_str(), &info) != 0 || info.st_size == 0;
  return fmt::format("file:{}?mode=ro{}", escaped, no_wal_content ? "&immutable=1" : "");
}

Result<std::uint64_t> merge_saved_data(const StoreContext& context, const fs::path& store_file,
                                       const fs::path& source, ProgressWindow window) {
  sqlite::OpenOptions as_uri;
  // Lets the ATTACH below read its "file:" name as a URI; without this SQLite would take it for a
  // plain file name.
  as_uri.uri = true;
  auto opened = sqlite::Connection::open(store_file, as_uri);
  if (!opened) return fail("couldn't open {}: {}", store_file.string(), opened.error().message);
  sqlite::Connection db = std::move(*opened);
  db.set_busy_timeout(5000);
  // Run before the ATTACH, because a journal mode set without a schema name applies to attached
  // databases too, and the source is to stay unchanged.
  for (const char* pragma :
       {"PRAGMA journal_mode = DELETE", "PRAGMA synchronous = NORMAL", "PRAGMA auto_vacuum = INCREMENTAL",
        "PRAGMA cache_size = -262144", "PRAGMA temp_store = memory"}) {
    auto stmt = db.prepare(pragma);
    if (!stmt) return fail("couldn't open {}: {}", store_file.string(), stmt.error().message);
    if (auto done = stmt->run(); !done)
      return fail("couldn't open {}: {}", store_file.string(), done.error().message);
  }

  auto auto_vacuum = one_int(db, "PRAGMA auto_vacuum");
  if (!auto_vacuum) return tl::unexpected(auto_vacuum.error());
  if (*auto_vacuum != 2) {
    auto page_size = one_int(db, "PRAGMA page_size");
    if (!page_size) return tl::unexpected(page_size.error());
    auto page_count = one_int(db, "PRAGMA page_count");
    if (!page_count) return tl::unexpected(page_count.error());
    // Limits the rewrite to files below 1 GB: with 4096-byte pages, 244140 pages (999997440 bytes)
    // are rewritten and 244141 are not. A larger file keeps its mode, and the merge goes on.
    if (*page_size * *page_count <= 999'999'999) {
      if (auto vacuumed = db.exec("VACUUM"); !vacuumed) return tl::unexpected(vacuumed.error());
    }
  }

  auto attach = db.prepare("ATTACH DATABASE ? AS src");
  if (!attach) return fail("couldn't open {}: {}", source.string(), attach.error().message);
  attach->bind(1, source_uri(source));
  if (auto attached = attach->run(); !attached) {
    return fail("couldn't open {}: {}", source.string(), attached.error().message);
  }
  // Finalises the statement now, since the variable itself lives on past db.close() below.
  attach = sqlite::Statement();

  auto merged = merge_attached(context, db, source, window);
  // The rollback comes first because SQLite can't detach a database inside a transaction. When the
  // merge failed before its BEGIN there is nothing to roll back, and the error of this call is
  // ignored.
  if (!merged) db.exec("ROLLBACK");
  db.exec("DETACH DATABASE src");
  // Goes back to WAL from the DELETE journal set above, once the source is detached. The result
  // isn't looked at, so the caller gets the outcome of the merge itself.
  if (auto stmt = db.prepare("PRAGMA journal_mode = WAL")) stmt->run();
  db.close();
  return merged;
}

}  // namespace velmara::store
