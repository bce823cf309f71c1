// Migration texts (frozen: every store they were applied to keeps their checksums) and the
// runner.
#include "store/migrations.h"

#include <chrono>
#include <map>

#include "platform/crypto_library.h"

namespace velmara::store {

namespace {

// Brings a store's schema up to date by running a fixed list of SQL scripts in order and recording
// each with a checksum of its text. run_migrations creates the bookkeeping table, stops on a row
// marked unsuccessful, loads the recorded checksums and walks the list: a recorded version must
// match its checksum, a missing one goes to apply. apply commits a script together with its
// bookkeeping row, so neither exists without the other. The checksum covers the whole raw string,
// so changing even an SQL comment or a space in a listed script makes run_migrations fail on
// stores that already have it.
constexpr std::string_view kInit =
    R"sql(-- What Velmara learns about audio files, kept out of the Soundminer databases.
-- One row per audio file, keyed by its full path like Soundminer's file path.
-- size and mtime_ns are not part of the key: they tell whether the file is still the one
-- that was analysed, and a result is reused only while both still match.
CREATE TABLE files (
    path TEXT PRIMARY KEY,         -- absolute, Unicode NFC-normalized
    size INTEGER NOT NULL,         -- bytes
    mtime_ns INTEGER NOT NULL,     -- modification time, ns since Unix epoch
    -- 0 = not dual mono, 1 = dual mono, 2 = unable to check, NULL = not checked
    dual_mono INTEGER CHECK (dual_mono IN (0, 1, 2))
);
)sql";

// Existing rows get NULL in both new columns, which already reads as not fingerprinted, so they
// need no update here.
constexpr std::string_view kFingerprint = R"sql(-- Acoustic fingerprint for the Audio Content search.
-- NULL = not fingerprinted; empty = could not be fingerprinted (unreadable, silent or too short).
-- A stored fingerprint whose fingerprint_version differs from the current one is computed again.
ALTER TABLE files ADD COLUMN fingerprint BLOB;
ALTER TABLE files ADD COLUMN fingerprint_version INTEGER;
)sql";

// Only dual_mono is cleared here; the fingerprints of the same files are dealt with by version 6.
// lower() makes the test match .WV as well.
constexpr std::string_view kRecheckWavpack =
    R"sql(-- Earlier versions could not decode WavPack and read the compressed data as PCM, so every
-- .wv file was judged dual mono. Check them again.
UPDATE files SET dual_mono = NULL WHERE lower(path) LIKE '%.wv';
)sql";

constexpr std::string_view kRecheckSilentChannel =
    R"sql(-- Earlier versions judged a file whose channel 1 is digital silence (and another channel is
-- not) dual mono, and converting it would have left a silent file. Check every file recorded
-- as dual mono again (only the positives, so it is quick).
UPDATE files SET dual_mono = NULL WHERE dual_mono = 1;
)sql";

// Rows holding 2 or NULL are untouched too. For example, a file measured at -55 dB failed the -60
// limit but passes at -50, while one at -65 passes both.
constexpr std::string_view kThresholdMinus50 =
    R"sql(-- The dual-mono threshold went from -60 to -50 dB, so some files stored as not dual mono now
-- are. Check those again; the positives stay, since a looser threshold cannot turn a yes into
-- a no.
UPDATE files SET dual_mono = NULL WHERE dual_mono = 0;
)sql";

// The columns are set to NULL and not to an empty blob, because empty means the file could not be
// fingerprinted and would count as a finished result.
constexpr std::string_view kRedoWavpackFingerprints =
    R"sql(-- WavPack fingerprints of earlier versions were made from compressed data misread as PCM, so
-- audio searches compared noise. Make them again from the real audio (decoded with WavPack).
UPDATE files SET fingerprint = NULL, fingerprint_version = NULL WHERE lower(path) LIKE '%.wv';
)sql";

constexpr std::string_view kAudioHash =
    R"sql(-- Checksum of the decoded audio (XXH3 128-bit over the sample rate, the channel count and every
-- sample; 16 bytes), taken during the full read that fingerprinting already does. Metadata edits
-- do not change it and identical audio in another container gives the same value.
-- Empty = could not decode; NULL = not taken yet, so the next Audio Content or Dual Mono search
-- reads the file again, even when its fingerprint is saved.
ALTER TABLE files ADD COLUMN audio_hash BLOB;
)sql";

// size and mtime_ns are repeated here because this table is written by its own statement, so its
// row may describe another state of the file than the row in files. Readers have to compare them
// against this table's own values.
constexpr std::string_view kLevels =
    R"sql(-- Level outline of each file (overall peak, RMS, true length and the loudest level in every
-- 100 ms, deflated), taken during the same full read, for trimming silence at heads and tails
-- and finding mostly silent files without reading the audio again. Its own table, so reading
-- outlines never walks past the fingerprints stored in files. Keyed like files.
-- Empty data = could not decode.
CREATE TABLE levels (
    path TEXT PRIMARY KEY,
    size INTEGER NOT NULL,
    mtime_ns INTEGER NOT NULL,
    data BLOB NOT NULL
);
)sql";

constexpr std::string_view kDetails =
    R"sql(-- What a folder search reads from each file's header (Soundminer databases carry these
-- themselves). Rows are saved as each file is read, so a folder search reads only new or
-- changed files and a cancelled one picks up where it stopped.
-- NULL duration = the header could not be read; not retried until the file changes.
CREATE TABLE details (
    path TEXT PRIMARY KEY,
    size INTEGER NOT NULL,
    mtime_ns INTEGER NOT NULL,
    duration TEXT,
    channels INTEGER,
    bitdepth INTEGER,
    samplerate INTEGER,
    description TEXT
);
)sql";

// length() of NULL is NULL, so the length tests match only empty blobs and skip results not taken
// yet. Each column is tested by itself, so a row with a good fingerprint and an empty checksum
// loses only the checksum. In levels the whole row goes, since data may not be NULL.
constexpr std::string_view kRecheckAiff =
    R"sql(-- AIFF decoding was not enabled in earlier versions, so every AIFF/AIFC file was saved as
-- undecodable: no fingerprint, checksum, level outline or dual-mono result. Forget those
-- failures so that the next search reads the files again; results that were saved fine stay.
UPDATE files SET fingerprint = NULL, fingerprint_version = NULL
    WHERE length(fingerprint) = 0
    AND (lower(path) LIKE '%.aif' OR lower(path) LIKE '%.aiff' OR lower(path) LIKE '%.aifc');
UPDATE files SET audio_hash = NULL
    WHERE length(audio_hash) = 0
    AND (lower(path) LIKE '%.aif' OR lower(path) LIKE '%.aiff' OR lower(path) LIKE '%.aifc');
UPDATE files SET dual_mono = NULL
    WHERE dual_mono = 2
    AND (lower(path) LIKE '%.aif' OR lower(path) LIKE '%.aiff' OR lower(path) LIKE '%.aifc');
DELETE FROM levels
    WHERE length(data) = 0
    AND (lower(path) LIKE '%.aif' OR lower(path) LIKE '%.aiff' OR lower(path) LIKE '%.aifc');
)sql";

// The rows are deleted instead of being left with a NULL bwdate, which would look the same as a
// header that was read and had no date. Rows of other formats stay and get NULL.
constexpr std::string_view kDetailsBwdate =
    R"sql(-- BWF origination date, so that Keep Order rules on BWDate work in folder searches too.
-- WAV headers saved before did not read it: forget their rows so the next folder search reads
-- them again (headers only).
ALTER TABLE details ADD COLUMN bwdate TEXT;
DELETE FROM details WHERE lower(path) LIKE '%.wav' OR lower(path) LIKE '%.bwf';
)sql";

// length(path) counts characters and the cast to BLOB counts bytes, so in UTF-8 the two differ as
// soon as one character is not ASCII: "é.wav" has 5 characters and 6 bytes in NFC, 6 and 7 in NFD.
// OR IGNORE is needed because one path can occur in all three tables.
constexpr std::string_view kSpellingKeys =
    R"sql(-- Saved data is keyed by the path as the disk spells it, so two files whose names differ
-- only in Unicode form (NFC and NFD) keep a row each. Earlier versions keyed every path by its
-- NFC text: such a row may describe a file the disk spells otherwise, or either of two such
-- files. Every stored path that is not plain ASCII is listed here until a search settles whose
-- row it is (moved to the disk's spelling, kept, or forgotten when two files share the form).
CREATE TABLE unchecked_spellings (path TEXT PRIMARY KEY);
INSERT OR IGNORE INTO unchecked_spellings
    SELECT path FROM files WHERE length(path) <> length(CAST(path AS BLOB));
INSERT OR IGNORE INTO unchecked_spellings
    SELECT path FROM levels WHERE length(path) <> length(CAST(path AS BLOB));
INSERT OR IGNORE INTO unchecked_spellings
    SELECT path FROM details WHERE length(path) <> length(CAST(path AS BLOB));
)sql";

// Executed on every run, hence IF NOT EXISTS. It is not in the migration list, so no checksum
// guards its text.
constexpr std::string_view kMigrationTable = R"sql(CREATE TABLE IF NOT EXISTS _sqlx_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
);)sql";

// Runs one script and records it. Script and record share a transaction, so a failure up to the
// commit leaves neither and the next run tries the same version again.
Result<void> apply(sqlite::Connection& connection, const platform::Crypto& crypto,
                   const Migration& migration) {
  auto started = std::chrono::steady_clock::now();
  if (auto begun = connection.exec("BEGIN"); !begun) return begun;
  // Takes the error by value and hands it back after the ROLLBACK, whose own result is ignored so
  // that the caller sees the first cause.
  auto rollback = [&](Error error) -> Result<void> {
    connection.exec("ROLLBACK");
    return tl::unexpected(std::move(error));
  };
  if (auto done = connection.exec(migration.sql); !done) return rollback(done.error());
  // execution_time is NOT NULL but not known until the commit is done, so -1 holds its place until
  // the UPDATE further down.
  auto insert = connection.prepare(
      "INSERT INTO _sqlx_migrations (version, description, success, checksum, execution_time) "
      "VALUES (?1, ?2, TRUE, ?3, -1)");
  if (!insert) return rollback(insert.error());
  // Kept in a named string because the span bound below points into its bytes.
  std::string checksum = migration_checksum(crypto, migration);
  insert->bind(1, migration.version);
  insert->bind(2, migration.description);
  insert->bind_blob(3, std::span(reinterpret_cast<const std::uint8_t*>(checksum.data()), checksum.size()));
  if (auto done = insert->run(); !done) return rollback(done.error());
  if (auto committed = connection.exec("COMMIT"); !committed) return rollback(committed.error());
  // Taken after COMMIT so that the time includes it, which is why the value is written outside the
  // transaction. If that write fails, an error is returned although the migration stands; the next
  // run finds its row and does not apply it again.
  auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  if (auto update =
          connection.prepare("UPDATE _sqlx_migrations SET execution_time = ?1 WHERE version = ?2")) {
    update->bind(1, static_cast<std::int64_t>(elapsed.count()));
    update->bind(2, migration.version);
    if (auto done = update->run(); !done) return done;
  } else {
    return tl::unexpected(update.error());
  }
  return {};
}

}  // namespace

// The runner follows the array order and does not sort, so entries must stay in ascending version
// order. A new migration goes at the end, and the array size here and in the header and
// kLatestSchemaVersion have to grow with it.
const std::array<Migration, 12>& migrations() {
  static const std::array<Migration, 12> list = {{
      {1, "init", kInit},
      {2, "fingerprint", kFingerprint},
      {3, "recheck wavpack dual mono", kRecheckWavpack},
      {4, "recheck silent channel dual mono", kRecheckSilentChannel},
      {5, "dual mono threshold minus 50", kThresholdMinus50},
      {6, "redo wavpack fingerprints", kRedoWavpackFingerprints},
      {7, "audio hash", kAudioHash},
      {8, "levels", kLevels},
      {9, "details", kDetails},
      {10, "recheck aiff", kRecheckAiff},
      {11, "details bwdate", kDetailsBwdate},
      {12, "spelling keys", kSpellingKeys},
  }};
  return list;
}

// Hashes the SQL alone: a changed description is not noticed by the runner, a changed script is.
// The result is raw bytes, not hex, and is compared with the stored blob as it is.
std::string migration_checksum(const platform::Crypto& crypto, const Migration& migration) {
  return platform::sha384_digest(crypto, migration.sql);
}

// MAX over no rows yields a single NULL, so a store with an empty bookkeeping table reports 0. The
// table itself must exist, otherwise the query fails and the error is passed on.
Result<std::int64_t> schema_version(sqlite::Connection& connection) {
  auto version = connection.query_int("SELECT MAX(version) FROM _sqlx_migrations WHERE success = 1");
  if (!version) return tl::unexpected(version.error());
  return version->value_or(0);
}

// Can be run on every start, since recorded versions are only compared. Each migration commits
// separately: if version 7 fails, 1 to 6 stay applied and the next run resumes at 7.
Result<void> run_migrations(sqlite::Pool& pool) {
  const auto& crypto = platform::crypto_library();
  if (!crypto) return tl::unexpected(crypto.error());
  auto connection = pool.acquire();
  if (!connection) return tl::unexpected(connection.error());
  sqlite::Connection& db = **connection;
  if (auto created = db.exec(kMigrationTable); !created) return created;

  // Checked before anything is applied, so that no later script runs on a half-changed schema.
  // apply only ever writes TRUE, so a false row was put there by something else.
  auto dirty =
      db.query_int("SELECT version FROM _sqlx_migrations WHERE success = false ORDER BY version LIMIT 1");
  if (!dirty) return tl::unexpected(dirty.error());
  // Two levels of result: the outer one says whether the query worked, the inner one whether it
  // found a row. No row is the normal case.
  if (dirty->has_value()) {
    return fail("migration {} is partially applied; fix and remove row from `_sqlx_migrations` table",
                **dirty);
  }

  // Needs no filter on success, because the check above has already returned if a failed row
  // exists.
  std::map<std::int64_t, std::string> applied;
  auto rows = db.prepare("SELECT version, checksum FROM _sqlx_migrations ORDER BY version");
  if (!rows) return tl::unexpected(rows.error());
  for (;;) {
    auto row = rows->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) break;
    auto blob = rows->column_blob(1);
    applied[rows->column_int(0)] = std::string(blob.begin(), blob.end());
  }

  // Versions this program does not know (a newer program's) are left alone.
  for (const auto& migration : migrations()) {
    // Looks up each version by itself instead of comparing with the highest one, so a gap is
    // filled as well. A store holding 1 to 10 has ten checksums compared and then gets 11 and 12.
    auto found = applied.find(migration.version);
    if (found != applied.end()) {
      if (found->second != migration_checksum(*crypto, migration)) {
        return fail("migration {} was previously applied but has been modified", migration.version);
      }
      continue;
    }
    if (auto done = apply(db, *crypto, migration); !done) return done;
  }
  return {};
}

}  // namespace velmara::store
