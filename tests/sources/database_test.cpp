// Opening sources: URL forms, literal file paths, counting, display names.
#include "sources/database.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace velmara::sources {
namespace {

namespace fs = std::filesystem;
using test_support::SoundminerDatabase;
using test_support::TempDir;

// Turns source URLs into open databases and checks what comes back at each stage. sqlite_url
// builds a URL, connect_pool opens the file behind it, and open_source adds the checks on tables
// and columns, the row count and the compare flag; open_search_database does the same into a
// Database the caller already holds. Errors travel back as values whose message is compared as
// text, so rewording one breaks a test here. The files are made on the spot in a temporary folder,
// and a fixture database has to exist before its URL is opened, because opening does not create
// it.
TEST(DatabaseTest, EmptySourceHasNothingOpen) {
  Database database;
  EXPECT_EQ(database.pool, nullptr);
  EXPECT_TRUE(database.url.empty());
  EXPECT_TRUE(database.records.empty());
  ASSERT_NE(database.cancelled, nullptr);
  EXPECT_FALSE(database.cancelled->load());
  EXPECT_EQ(database.size, 0u);
  EXPECT_FALSE(database.is_compare);
}

// "Folder Search" is a fixed word and not a URL, so there is no pool to connect. The open still
// succeeds with size 0, while a direct count_records call on the same source reports the lack of a
// connection as an error.
TEST(DatabaseTest, FolderSearchOpensWithoutPool) {
  auto database = open_source("Folder Search", true);
  ASSERT_TRUE(database);
  EXPECT_EQ(database->pool, nullptr);
  EXPECT_EQ(database->size, 0u);
  EXPECT_TRUE(database->is_compare);
  EXPECT_EQ(database_display_name("Folder Search"), "File System Search");
  EXPECT_EQ(count_records(*database).error().message,
            "error with configuration: No database connection available");
}

TEST(DatabaseTest, OpensAndCountsADatabase) {
  TempDir dir;
  SoundminerDatabase library(dir.path() / "Library.sqlite");
  library.add("/media/user/SFX/a.wav");
  library.add("/media/user/SFX/b.wav");
  auto database = open_source(library.url(), false);
  ASSERT_TRUE(database) << database.error().message;
  EXPECT_NE(database->pool, nullptr);
  EXPECT_EQ(database->size, 2u);
  // Opening sets aside room for as many records as were counted, here 2, so a later load of the
  // rows need not grow the vector.
  EXPECT_EQ(database->records.capacity(), 2u);
}

TEST(DatabaseTest, FileNamesWithUrlCharactersOpenThatVeryFile) {
  TempDir dir;
  for (std::string name : {"My%20Library.sqlite", "100% Sure.sqlite", "What?.sqlite", "Take #2.sqlite",
                           "file:odd.sqlite", " Two  Blanks .sqlite"}) {
    SoundminerDatabase library(dir.path() / name);
    library.add("/a.wav");
    const std::string url = sqlite_url((dir.path() / name).string());
    EXPECT_EQ(url, "sqlite://" + (dir.path() / name).string());
    auto pool = connect_pool(url);
    ASSERT_TRUE(pool) << name << ": " << pool.error().message;
    // The path the pool reports is compared too, since a successful open alone would not show
    // which file was opened.
    EXPECT_EQ((*pool)->path(), (dir.path() / name).string());
  }
  // "%20" is not decoded: the file with a real space is not there.
  EXPECT_FALSE(connect_pool(sqlite_url((dir.path() / "What%3F.sqlite").string())));
}

TEST(DatabaseTest, MissingFileIsNotCreated) {
  TempDir dir;
  auto missing = dir.path() / "Missing.sqlite";
  // SQLite by default creates a file that is missing when it opens one for writing. The pool has
  // to rule that out, or a mistyped path would leave an empty database behind and look like a
  // successful open.
  auto pool = connect_pool("sqlite://" + missing.string());
  ASSERT_FALSE(pool);
  EXPECT_NE(pool.error().message.find("unable to open database file"), std::string::npos)
      << pool.error().message;
  EXPECT_FALSE(fs::exists(missing));
}

// A file that has gone is said in words, naming it; SQLite's own words stay in brackets.
TEST(DatabaseTest, OpeningAFileThatHasGoneSaysSo) {
  TempDir dir;
  // The same failure through connect_pool carries SQLite's bare words; open_source is the layer
  // that adds the file name and the likely causes.
  auto opened = open_source("sqlite://" + (dir.path() / "Gone.sqlite").string(), false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(
      opened.error().message,
      "Gone.sqlite isn't there any more: it was moved, renamed or deleted, or its drive isn't connected "
      "(unable to open database file).");
}

TEST(DatabaseTest, FileThatIsNotADatabaseFailsToOpen) {
  TempDir dir;
  auto file = dir.path() / "notes.sqlite";
  std::FILE* out = std::fopen(file.c_str(), "w");
  std::fputs("this is not a database, just some text that is long enough to be a header", out);
  std::fclose(out);
  // SQLite reads the file header at the first real access and not at the open call, so
  // connect_pool has to touch the content before it returns for this error to show up here.
  auto pool = connect_pool("sqlite://" + file.string());
  ASSERT_FALSE(pool);
  EXPECT_NE(pool.error().message.find("file is not a database"), std::string::npos) << pool.error().message;
}

TEST(DatabaseTest, ASourceKeepsItsJournalModeAndPageSize) {
  TempDir dir;
  for (std::string journal : {"delete", "wal"}) {
    SoundminerDatabase library(dir.path() / (journal + ".sqlite"));
    // The order matters: on an existing database a new page size takes hold at the next VACUUM,
    // and in WAL mode it can't be changed any more, so the journal mode is set last.
    library.exec("PRAGMA page_size = 8192; VACUUM; PRAGMA journal_mode = " + journal);
    library.add("/a.wav");
    {
      auto database = open_source(library.url(), false);
      ASSERT_TRUE(database) << database.error().message;
      ASSERT_TRUE(execute_statement(database->pool, "UPDATE justinmetadata SET Description = 'x'"));
      // VACUUM rebuilds the file and would apply a page size the connection had asked for, so in
      // the "delete" round a setting slipped in at open would show up as something other than
      // 8192.
      ASSERT_TRUE(execute_statement(database->pool, "VACUUM"));
    }
    auto pool = connect_pool(library.url());
    ASSERT_TRUE(pool);
    auto connection = (*pool)->acquire();
    ASSERT_TRUE(connection);
    auto mode = (*connection)->prepare("PRAGMA journal_mode");
    // The statement has no row until step has moved onto one, so this has to come before
    // column_text.
    ASSERT_TRUE(mode && *mode->step());
    EXPECT_EQ(mode->column_text(0), journal);
    EXPECT_EQ((*connection)->query_int("PRAGMA page_size").value(), 8192) << journal;
  }
}

// A file that is not a Soundminer database is refused when it opens, naming the file and what
// it lacks, rather than opening as an empty library whose search fails later.
TEST(DatabaseTest, RefusesFilesThatAreNotSoundminerDatabases) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string message;
  };
  // Writes by length, so an empty view leaves a file of zero bytes.
  auto write = [](const fs::path& file, std::string_view bytes) {
    std::FILE* out = std::fopen(file.c_str(), "w");
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  };
  // The cases fail at different depths. 200 letters are no SQLite header, so that file fails as a
  // format. A file of zero bytes counts as a valid, empty database for SQLite and so gets as far
  // as the table check.
  const std::vector<Case> cases = {
      {"Notes.sqlite", [&](const fs::path& f) { write(f, std::string(200, 'x')); },
       "Notes.sqlite is not a Soundminer database: it is not an SQLite database file."},
      {"Empty.sqlite", [&](const fs::path& f) { write(f, ""); },
       "Empty.sqlite is not a Soundminer database: it has no table justinmetadata."},
      {"Other.sqlite", [](const fs::path& f) { SoundminerDatabase(f).exec("DROP TABLE justinmetadata"); },
       "Other.sqlite is not a Soundminer database: it has no table justinmetadata."},
      {"NoLinks.sqlite", [](const fs::path& f) { SoundminerDatabase(f).exec("DROP TABLE justinlinks"); },
       "NoLinks.sqlite is not a Soundminer database: it has no table justinlinks."},
      {"Thin.sqlite",
       [](const fs::path& f) {
         // Two columns go, and both are named in one message, so the check has to run through all
         // the columns it needs and not stop at the first one missing.
         SoundminerDatabase(f).exec(
             "ALTER TABLE justinmetadata DROP COLUMN FilePath; ALTER TABLE justinmetadata DROP COLUMN "
             "SampleRate");
       },
       "Thin.sqlite is not a Soundminer database: its table justinmetadata has no column FilePath, "
       "SampleRate."},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto file = dir.path() / c.name;
    c.make(file);
    auto database = open_source("sqlite://" + file.string(), false);
    ASSERT_FALSE(database) << c.name;
    EXPECT_EQ(database.error().message, c.message);
    // The kind lets a caller tell a refused file from other failures without reading the message.
    EXPECT_EQ(database.error().kind, ErrorKind::refused) << c.name;
    Database other;
    // The search database goes through the same checks, and an untouched Database is enough to
    // receive the refusal.
    EXPECT_EQ(open_search_database(other, "sqlite://" + file.string(), true).error().message, c.message);
  }
  // Column names match in any letter case, as SQLite's do.
  SoundminerDatabase lower(dir.path() / "Lower.sqlite");
  // The rename changes nothing but the case of the letters, so a comparison by exact bytes would
  // report FilePath as missing.
  lower.exec("ALTER TABLE justinmetadata RENAME COLUMN FilePath TO filepath");
  EXPECT_TRUE(open_source(lower.url(), false));
}

// Schemes compare without regard to case; one that names no source is refused before anything
// is opened or connected.
TEST(DatabaseTest, ReadsTheSchemeCaseBlindAndRefusesUnknownOnes) {
  const std::string server = "Connecting to a Soundminer server comes in a later version of Velmara.";
  for (const char* url : {"mysql://user:pw@host/db", "MYSQL://host/db", "MySql://host"}) {
    // server_url_refusal gives the bare sentence, and connect_pool puts its "error with
    // configuration: " in front of the same text.
    EXPECT_EQ(server_url_refusal(url), server) << url;
    EXPECT_EQ(connect_pool(url).error().message, "error with configuration: " + server) << url;
  }
  for (std::string url :
       {"postgres://x", "x://root@127.0.0.1:1/", "sqlite:/a.sqlite", "/plain/path.sqlite", ""}) {
    // No refusal here does not mean the URL is usable: nullopt says it is no server URL, and
    // connect_pool then turns it down with its own message. "sqlite:/a.sqlite" falls in this group
    // because it has one slash too few.
    EXPECT_EQ(server_url_refusal(url), std::nullopt) << url;
    EXPECT_EQ(connect_pool(url).error().message, "error with configuration: Unsupported database URL") << url;
    EXPECT_FALSE(open_source(url, false)) << url;
  }
  TempDir dir;
  SoundminerDatabase library(dir.path() / "Cased.sqlite");
  library.add("/a.wav");
  for (std::string scheme : {"SQLITE://", "SQLite://"}) {
    auto database = open_source(scheme + library.file().string(), false);
    ASSERT_TRUE(database) << scheme << ": " << database.error().message;
    EXPECT_EQ(database->size, 1u);
  }
  // The system would open the library itself: the name it sees ends at the NUL.
  auto cut = open_source("sqlite://" + library.file().string() + std::string(1, '\0') + ".x", false);
  // The file named before the NUL does exist, so without a check on the whole string this open
  // would succeed under a path that is not the one asked for.
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "error returned from database: (code: 14) The path holds a NUL character");
}

// An endless view as the metadata table: the count stops at its limit (or at the cancel), and the
// source still opens, with size 0.
TEST(DatabaseTest, TheCountOfAnEndlessViewStopsAtItsLimit) {
  TempDir dir;
  SoundminerDatabase library(dir.path() / "Endless.sqlite");
  // The recursive query has no end condition, so a count over it can't finish. The view still
  // offers the columns the opening check looks for, which lets the source get as far as the count.
  library.exec(
      "DROP TABLE justinmetadata; CREATE VIEW justinmetadata AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
      "SELECT i + 1 FROM n) SELECT i AS recid, '' AS filename, '' AS filepath, '' AS duration, '' AS "
      "description, 2 AS channels, 24 AS bitdepth, 48000 AS samplerate FROM n");
  // A count that runs out of time is not a failed open: the size stays 0 and the source can be
  // used.
  auto database = open_source(library.url(), false, std::chrono::milliseconds(100));
  ASSERT_TRUE(database) << database.error().message;
  EXPECT_EQ(database->size, 0u);
  EXPECT_EQ(count_records(*database, std::chrono::milliseconds(100)).error().message,
            "The database didn't answer within 0.1 s");
  // The flag is set last because nothing here clears it, and a count that finds it set ends with
  // "Aborted" and not with the time limit's message.
  database->cancelled->store(true);
  EXPECT_EQ(count_records(*database).error().message, "Aborted");
}

TEST(DatabaseTest, OpenSearchDatabaseKeepsRecordOnFailureAndItsCancelFlag) {
  TempDir dir;
  SoundminerDatabase library(dir.path() / "Other.sqlite");
  library.add("/a.wav");
  Database database;
  // Whoever took the flag before the open must still be able to cancel the work afterwards, so
  // opening has to keep this very object and not put a new one in its place.
  auto flag = database.cancelled;
  // A failed open must leave the Database as it was, with no pool and no URL, so that the next
  // open on it starts from a whole state.
  ASSERT_FALSE(open_search_database(database, "sqlite://" + (dir.path() / "none.sqlite").string(), true));
  EXPECT_EQ(database.pool, nullptr);
  EXPECT_TRUE(database.url.empty());
  ASSERT_TRUE(open_search_database(database, library.url(), true));
  EXPECT_EQ(database.size, 1u);
  EXPECT_TRUE(database.is_compare);
  EXPECT_EQ(database.cancelled, flag);
}

TEST(DatabaseTest, DisplayNames) {
  struct Case {
    std::string url;
    std::optional<std::string> name;
  };
  // The name is what follows the last slash or backslash, less one ".sqlite" in exactly that case:
  // "Library.SQLITE" stays whole and "Archive.sqlite.sqlite" keeps one ending. Text without "://"
  // has no name, apart from the fixed word "Folder Search".
  const std::vector<Case> cases = {
      {"sqlite://D:\\Libraries\\Library.sqlite", "Library"},
      {"sqlite:///home/me/Library.sqlite", "Library"},
      {"sqlite:///home/me/Library.SQLITE", "Library.SQLITE"},
      {"sqlite:///home/me/Archive.sqlite.sqlite", "Archive.sqlite"},
      {"sqlite://Plain", "Plain"},
      {"no scheme here", std::nullopt},
      {"Folder Search", "File System Search"},
  };
  for (const auto& c : cases) EXPECT_EQ(database_display_name(c.url), c.name) << c.url;
  // Unlike the display name, this takes off every ending in a row: "Archive.sqlite.sqlite" becomes
  // "Archive" and not "Archive.sqlite".
  EXPECT_EQ(strip_sqlite_suffix("Archive.sqlite.sqlite"), "Archive");
  EXPECT_EQ(strip_sqlite_suffix(".sqlite"), "");
  // The part ends at a second "://", so "b" is dropped. An empty path is still a path, while text
  // with no "://" gives nullopt.
  EXPECT_EQ(url_path_part("sqlite://a://b"), "a");
  EXPECT_EQ(url_path_part("sqlite://"), "");
  EXPECT_EQ(url_path_part("Folder Search"), std::nullopt);
}

}  // namespace
}  // namespace velmara::sources
