// The 1.x column clean-up: finding the columns, scanning a folder read-only, and removal runs
// with their status events and report texts.
#include "sources/legacy_cleanup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/flags.h"
#include "sources/columns.h"
#include "sqlite/connection.h"
#include "support/recording_event_sink.h"
#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace velmara::sources {
namespace {

// Finds and removes the columns that version 1.x left in Soundminer databases, tried out on small
// files in a temporary folder. A removal has two steps: begin_legacy_removal refuses while
// Soundminer runs and otherwise clears an old cancel, then remove_legacy_data cleans the open
// database first and the rest of its folder after it. Progress goes to the event sink as
// "search-status" and "search-sub-status", and the outcome comes back as one text. The cancel flag
// in core is shared by the whole process, so the tests that set it put it back to false.
constexpr std::string_view kQuitSoundminerFirst =
    "Soundminer is running. Please quit Soundminer (and the Zezadavoro "
    "Vuzeded), then try again.";

namespace fs = std::filesystem;
using test_support::RecordingEventSink;
using test_support::SoundminerDatabase;
using test_support::TempDir;

// Adds the old columns one by one, so their order in the table is the order of the list, which the
// expected results rely on. The two rows are there to show later that a clean-up keeps the
// records.
void make_database(const fs::path& file, const std::vector<std::string>& legacy) {
  fs::create_directories(file.parent_path());
  SoundminerDatabase database(file);
  for (const auto& column : legacy)
    database.exec("ALTER TABLE justinmetadata ADD COLUMN \"" + column + "\" BLOB");
  database.add("/lib/a.wav");
  database.add("/lib/b.wav");
}

// Looks through a new pool, so the answer comes from the file itself and not from a connection
// used by the clean-up.
std::vector<std::string> columns_of(const fs::path& file) {
  auto pool = connect_pool("sqlite://" + file.string());
  EXPECT_TRUE(pool);
  return *legacy_columns(*pool);
}

// Changes a file over a connection of its own, apart from any pool, as another program would. It
// returns nothing because ASSERT_TRUE needs a void function.
void run_sql(const fs::path& file, const std::string& sql) {
  auto db = sqlite::Connection::open(file);
  ASSERT_TRUE(db) << db.error().message;
  auto done = db->exec(sql);
  EXPECT_TRUE(done) << done.error().message;
}

// This and its opposite take the place of the real process check, so the result does not depend on
// which programs run on the machine.
bool never_running() {
  return false;
}
bool always_running() {
  return true;
}

class LegacyCleanupTest : public ::testing::Test {
 protected:
  // The URL goes along with the pool because the clean-up needs both: the pool to change the open
  // database, and the URL to find the folder and the name to report.
  OpenSource open(const fs::path& file) {
    std::string url = "sqlite://" + file.string();
    auto pool = connect_pool(url);
    EXPECT_TRUE(pool);
    return OpenSource{url, *pool};
  }
  // Collects the main progress lines alone, in the order sent; the lines for the steps within one
  // database go out under another event name.
  std::vector<std::pair<unsigned, std::string>> main_lines() {
    std::vector<std::pair<unsigned, std::string>> lines;
    for (const auto& payload : sink_.payloads("search-status")) {
      lines.emplace_back(payload["progress"].get<unsigned>(), payload["message"].get<std::string>());
    }
    return lines;
  }
  TempDir dir_;
  RecordingEventSink sink_;
};

TEST_F(LegacyCleanupTest, ColumnsAreMatchedExactlyInTableOrder) {
  auto file = dir_.path() / "Order.sqlite";
  {
    // The inner block closes the fixture's connection before the file is read again.
    SoundminerDatabase database(file);
    database.exec(
        "DROP TABLE justinmetadata; CREATE TABLE justinmetadata (_DualMono, recid, _fingerprint, "
        "_fingerprint2)");
  }
  // The result follows the table and not a fixed list, so "_DualMono" comes first. "_fingerprint2"
  // stays out although it begins with a known name; a match by prefix would drop a column that is
  // not ours.
  EXPECT_EQ(columns_of(file), (std::vector<std::string>{"_DualMono", "_fingerprint"}));
  auto lookalikes = dir_.path() / "Lookalikes.sqlite";
  {
    SoundminerDatabase database(lookalikes);
    database.exec(
        "DROP TABLE justinmetadata; CREATE TABLE justinmetadata (recid, _Fingerprint, _dualmono, "
        "_fingerprint2)");
  }
  // SQLite itself ignores case in column names, but here a different case means a different owner,
  // and such a column must be left alone.
  EXPECT_TRUE(columns_of(lookalikes).empty());
}

TEST_F(LegacyCleanupTest, ScanLooksAtSqliteFilesOnlyAndWritesNothing) {
  make_database(dir_.path() / "b.sqlite", {"_fingerprint"});
  make_database(dir_.path() / "B.sqlite", {"_fingerprint_raw", "_DualMono"});
  make_database(dir_.path() / "Old.SQLITE", {"_fingerprint_exact"});
  make_database(dir_.path() / "Clean.sqlite", {});
  // This and the ".bak" file are real databases with an old column, so nothing but the ending of
  // the name keeps them out of the result.
  make_database(dir_.path() / "Old.sqlite-wal", {"_fingerprint"});
  make_database(dir_.path() / "Old.sqlite.bak", {"_fingerprint"});
  // A folder can bear the ending too and must be passed over, not opened.
  fs::create_directories(dir_.path() / "Folder.sqlite");
  make_database(dir_.path() / "Sub" / "Deep.sqlite", {"_fingerprint"});
  std::ofstream(dir_.path() / "Junk.sqlite") << "not a database at all, only text";
  auto before = fs::last_write_time(dir_.path() / "b.sqlite");

  auto found = scan_legacy_databases(dir_.path());
  // The ending counts in any case, the display name loses it, and the list is sorted by bytes,
  // which puts "B" and "Old" before "b". The clean database, the one in the subfolder and the text
  // file are left out without an error.
  std::vector<LegacyDatabase> expected = {
      {(dir_.path() / "B.sqlite").string(), "B", {"_fingerprint_raw", "_DualMono"}},
      {(dir_.path() / "Old.SQLITE").string(), "Old", {"_fingerprint_exact"}},
      {(dir_.path() / "b.sqlite").string(), "b", {"_fingerprint"}},
  };
  EXPECT_EQ(found, expected);
  EXPECT_EQ(fs::last_write_time(dir_.path() / "b.sqlite"), before);
  // SQLite puts a journal beside the file when it writes, so together with the unchanged time this
  // shows that the scan only read.
  EXPECT_FALSE(fs::exists(dir_.path() / "b.sqlite-journal"));
  EXPECT_TRUE(scan_legacy_databases(dir_.path() / "missing").empty());
}

TEST_F(LegacyCleanupTest, FolderLookedAtFollowsTheOpenDatabase) {
  const char* saved = getenv("XDG_CONFIG_HOME");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv has
  // run.
  std::string restore = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
  auto soundminer = dir_.path() / "config" / "SoundminerV6" / "Databases";
  EXPECT_EQ(legacy_database_paths("sqlite:///data/Libraries/Main.sqlite"), fs::path("/data/Libraries"));
  // On Linux a backslash is an ordinary character to fs::path, so the folder of a Windows path has
  // to be cut from the text and not asked of the path.
  EXPECT_EQ(legacy_database_paths("sqlite://D:\\Libraries\\Main.sqlite"), fs::path("D:\\Libraries"));
  // The ending must be exactly ".sqlite" here, unlike in the scan; any other URL falls back to
  // Soundminer's own folder under the configuration directory.
  EXPECT_EQ(legacy_database_paths("sqlite:///data/Libraries/Main.SQLITE"), soundminer);
  EXPECT_EQ(legacy_database_paths("Folder Search"), soundminer);
  EXPECT_EQ(legacy_database_paths(""), soundminer);
  // A variable that was not set is removed again and not left empty, since the environment lasts
  // for the rest of the process.
  if (saved) {
    setenv("XDG_CONFIG_HOME", restore.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

TEST_F(LegacyCleanupTest, CheckAndFindReportWhatIsThere) {
  make_database(dir_.path() / "Main.sqlite", {"_DualMono"});
  make_database(dir_.path() / "Other.sqlite", {"_fingerprint"});
  auto database = open_source("sqlite://" + (dir_.path() / "Main.sqlite").string(), false);
  ASSERT_TRUE(database);
  EXPECT_EQ(*check_legacy_data(*database), (std::vector<std::string>{"_DualMono"}));
  // A source without a pool has nothing to look through, which gives an empty list and not an
  // error.
  EXPECT_EQ(*check_legacy_data(Database{}), (std::vector<std::string>{}));
  auto found = find_legacy_databases(database->url);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);  // the open database is in the list
  EXPECT_EQ((*found)[0].name, "Main");
}

TEST_F(LegacyCleanupTest, RemovesFromTheOpenDatabaseFirstThenTheFolder) {
  make_database(dir_.path() / "Main.sqlite", {"_fingerprint", "_DualMono"});
  make_database(dir_.path() / "A.sqlite", {"_fingerprint_raw"});
  make_database(dir_.path() / "C.sqlite", {"_fingerprint_exact"});
  make_database(dir_.path() / "Clean.sqlite", {});
  // With true the other databases in the folder are cleaned as well. Main goes first because it is
  // the open one, although A would come before it by name.
  auto report = remove_legacy_data(true, open(dir_.path() / "Main.sqlite"), sink_);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(*report, "Removed Velmara 1.x data from 3 databases:\nMain\nA\nC");
  // The progress is the share of databases already done, in whole percent: 0 of 3 gives 0, 1 of 3
  // gives 33 and 2 of 3 gives 66. 100 is sent with "Done" alone.
  EXPECT_EQ(main_lines(), (std::vector<std::pair<unsigned, std::string>>{{0, "Cleaning Main... (1 of 3)"},
                                                                         {33, "Cleaning A... (2 of 3)"},
                                                                         {66, "Cleaning C... (3 of 3)"},
                                                                         {100, "Done"}}));
  for (const char* name : {"Main.sqlite", "A.sqlite", "C.sqlite"}) {
    EXPECT_TRUE(columns_of(dir_.path() / name).empty()) << name;
    auto database = open_source("sqlite://" + (dir_.path() / name).string(), false);
    EXPECT_EQ(database->size, 2u) << name;  // the records stay
  }
  auto subs = sink_.payloads("search-sub-status");
  EXPECT_EQ(subs.back()["message"], "Done");
  // The line says beforehand that a cancel takes effect after the current database, because the
  // compacting is not broken off halfway.
  EXPECT_EQ(subs.front()["message"],
            "Removing old columns and compacting the database (Cancel stops after this database)");
}

TEST_F(LegacyCleanupTest, NothingToCleanAndSoundminerRunning) {
  make_database(dir_.path() / "Main.sqlite", {});
  make_database(dir_.path() / "Other.sqlite", {"_fingerprint"});
  auto before = fs::last_write_time(dir_.path() / "Other.sqlite");
  // With false the folder is not looked at, so the old column in Other goes unreported and the
  // answer is that nothing was found.
  auto report = remove_legacy_data(false, open(dir_.path() / "Main.sqlite"), sink_);
  EXPECT_EQ(*report, "No Velmara 1.x data was found.");
  EXPECT_EQ(main_lines(), (std::vector<std::pair<unsigned, std::string>>{{100, "Done"}}));
  sink_.clear();
  // Set before the call to show that a refused start leaves even this flag alone; a start that is
  // allowed would clear it.
  core::cancel_requested = true;
  auto refused = begin_legacy_removal(always_running);
  EXPECT_EQ(refused.error().message, kQuitSoundminerFirst);
  EXPECT_TRUE(core::cancel_requested);  // nothing at all happens
  core::cancel_requested = false;
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_EQ(fs::last_write_time(dir_.path() / "Other.sqlite"), before);
}

TEST_F(LegacyCleanupTest, CancelStopsBeforeTheNextFolderDatabase) {
  make_database(dir_.path() / "Main.sqlite", {"_fingerprint"});
  make_database(dir_.path() / "A.sqlite", {"_fingerprint"});
  make_database(dir_.path() / "B.sqlite", {"_fingerprint"});
  core::cancel_requested = true;  // a cancel from before the run has no effect
  ASSERT_TRUE(begin_legacy_removal(never_running));
  // The sink calls this while the event is being sent, so the cancel arrives just before the work
  // on Main begins. Main is still cleaned in full, and the flag is looked at again before A.
  sink_.on_emit = [](const test_support::RecordedEvent& event) {
    if (event.event == "search-status" && event.payload["message"] == "Cleaning Main... (1 of 3)") {
      core::cancel_requested = true;
    }
  };
  auto report = remove_legacy_data(true, open(dir_.path() / "Main.sqlite"), sink_);
  sink_.on_emit = nullptr;
  core::cancel_requested = false;
  // A and B are the 2 left over. The report names what was done and how to go on, because a cancel
  // is not an error.
  EXPECT_EQ(
      *report,
      "Removed Velmara 1.x data from Main.\n\nCancelled: 2 database(s) were not cleaned. Run File > Remove "
      "Velmara 1.x Data to finish.");
  EXPECT_TRUE(columns_of(dir_.path() / "Main.sqlite").empty());
  EXPECT_EQ(columns_of(dir_.path() / "A.sqlite"), (std::vector<std::string>{"_fingerprint"}));
}

TEST_F(LegacyCleanupTest, FailuresAndDatabasesAlreadyCleanAreNotCountedAsCleaned) {
  make_database(dir_.path() / "Main.sqlite", {});
  make_database(dir_.path() / "Indexed.sqlite", {"_fingerprint"});
  // SQLite refuses to drop a column that an index uses, which gives a failure that comes back on
  // every run.
  run_sql(dir_.path() / "Indexed.sqlite",
          "CREATE INDEX fp ON justinmetadata(_fingerprint)");  // blocks the drop
  make_database(dir_.path() / "Gone.sqlite", {"_DualMono"});
  // The list of databases is made before the first event goes out, so dropping the column here
  // leaves Gone on the list with nothing to remove. It must then be reported as already clean and
  // not as cleaned. Main has no old columns and is not counted, hence "1 of 2".
  sink_.on_emit = [&](const test_support::RecordedEvent& event) {
    if (event.event == "search-status" && event.payload["message"] == "Cleaning Gone... (1 of 2)") {
      run_sql(dir_.path() / "Gone.sqlite", "ALTER TABLE justinmetadata DROP COLUMN _DualMono");
    }
  };
  auto report = remove_legacy_data(true, open(dir_.path() / "Main.sqlite"), sink_);
  sink_.on_emit = nullptr;
  ASSERT_TRUE(report);
  // Nothing was really cleaned, so the heading speaks of failure. The text is compared up to the
  // point where SQLite's own message begins.
  EXPECT_TRUE(
      report->starts_with("Could not remove Velmara 1.x data\n\nAlready clean:\nGone\n\nCould not clean:\n"
                          "Indexed: could not remove _fingerprint: error returned from database: "))
      << *report;
  EXPECT_EQ(columns_of(dir_.path() / "Indexed.sqlite"), (std::vector<std::string>{"_fingerprint"}));
}

TEST_F(LegacyCleanupTest, SoundminerRunningLooksAtProgramNames) {
  auto proc = dir_.path() / "proc";
  // Lays out one process as Linux shows it under /proc: the short name with a line end in "comm",
  // and the arguments in "cmdline" with a NUL after each. The lengths are passed in below because
  // a plain literal would stop at the first NUL.
  auto process = [&](int pid, const std::string& comm, const std::string& cmdline) {
    fs::create_directories(proc / std::to_string(pid));
    std::ofstream(proc / std::to_string(pid) / "comm") << comm << "\n";
    std::ofstream(proc / std::to_string(pid) / "cmdline") << cmdline;
  };
  // The word appears in an argument and not in the name of the program, so someone editing a file
  // about Soundminer does not block the clean-up.
  process(10, "bash", std::string("/bin/bash\0-c\0vim soundminer-notes.txt", 36));
  EXPECT_FALSE(soundminer_running(proc));
  // Under Wine the short name is that of the loader, so the program has to be read from the
  // command line, with backslashes in its path and in any letter case.
  process(11, "wine64-preload", std::string("C:\\Program Files\\SOUNDMINERV6.EXE\0", 34));
  EXPECT_TRUE(soundminer_running(proc));
}

}  // namespace
}  // namespace velmara::sources
