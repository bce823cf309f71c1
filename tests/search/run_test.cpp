// The search run over generated Soundminer databases: the steps and their cancellation points,
// the drive probe, the offline notice, a failed read, and Compare against another database.
#include "search/run.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/status.h"
#include "search/compare.h"
#include "support/recording_event_sink.h"
#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace velmara::search {
namespace {

using sources::Algorithm;
using sources::AlgorithmSet;
using test_support::SoundminerDatabase;
using test_support::SoundminerRow;

// A path in the /media/<user>/<label> form that no test creates, so its drive counts as not
// connected. The last part, Unplugged, is the label the offline notice shows.
constexpr const char* kOfflineFolder = "/media/velmara-test-nobody/Unplugged";

// The probe fails only when every answer it got was Refused. Opened ends it at once, while Failed
// uses up one of the five tries but still proves that access was not denied.
TEST(ProbeDrives, ProbesAtMostFiveFilesAndNeedsOneThatIsNotRefused) {
  struct Case {
    std::vector<ProbeResult> answers;  // for the files of one drive, in order
    // With seven files the probe stops at five. With fewer files than that it ends when they run
    // out or one opens.
    std::size_t expected_probes;
    bool fails;
  };
  // Seven Failed answers give five probes and no error, while seven Refused give five probes and
  // the error. Refused followed by Failed tries both files and passes, because one answer was
  // something other than a refusal.
  const std::vector<Case> cases{
      {{ProbeResult::Opened, ProbeResult::Opened, ProbeResult::Opened}, 1, false},
      {std::vector<ProbeResult>(7, ProbeResult::Failed), 5, false},
      {{ProbeResult::Refused, ProbeResult::Opened}, 2, false},  // one unreadable file does not block
      {{ProbeResult::Refused, ProbeResult::Failed}, 2, false},
      {std::vector<ProbeResult>(7, ProbeResult::Refused), 5, true},
  };
  for (const auto& c : cases) {
    sources::RecordGroups groups;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      FileRecord r;
      // Every file gets its own folder and its own group, so the limit of five has to hold across
      // groups and not just inside one.
      r.path = fmt::format("/velmara-probe/{}/f{}.wav", i, i);
      groups.push_back({r});
    }
    // An offline drive is never opened.
    FileRecord offline;
    // This record comes last. After Refused and Failed there is still room for a third probe, so
    // that case would reach this file if the offline drive were not left out.
    offline.path = std::string(kOfflineFolder) + "/a.wav";
    groups.push_back({offline});

    std::size_t probes = 0;
    // The callback stands in for opening a file. The running count is also the index into the
    // answers, so they are handed out in the order the files are probed.
    auto result = probe_drives(groups, [&](const std::string& path) {
      EXPECT_FALSE(path.starts_with(kOfflineFolder));
      return c.answers[probes++];
    });
    EXPECT_EQ(probes, c.expected_probes);
    EXPECT_EQ(!result, c.fails);
    if (!result) {
      // The message names the first refused file, f0.wav, by its file name alone and without its
      // folder.
      EXPECT_EQ(
          result.error().message,
          "Permission denied: Velmara cannot read your audio files. Please check that your user account may "
          "read them (the file and folder permissions). (Failed on: f0.wav)");
    }
  }
}

// The notice groups records by drive label and changes the groups it is given: it counts the
// records holding Algorithm::Offline, then takes that marker off them.
TEST(OfflineNotice, CountsPerDriveLabelAndDropsTheMarker) {
  test_support::RecordingEventSink events;
  sources::RecordGroups groups(4);
  for (int i = 0; i < 2; ++i) {
    FileRecord r;
    r.path = fmt::format("/media/velmara-test-nobody/Beta/{}.wav", i);
    // Only Offline is the marker. OfflineFile here and OfflineCopy below are reasons of their own
    // and must survive the call.
    r.algorithm = {Algorithm::Keep, Algorithm::Offline, Algorithm::OfflineFile};
    groups[i].push_back(r);
  }
  FileRecord alpha;
  alpha.path = "/media/velmara-test-nobody/Alpha/a.wav";
  alpha.algorithm = {Algorithm::Offline, Algorithm::OfflineCopy};
  groups[2].push_back(alpha);
  // A record without the marker adds nothing to the counts.
  FileRecord online;
  online.path = "/tmp/a.wav";
  groups[3].push_back(online);

  send_offline_notice(events, groups);
  EXPECT_EQ(groups[0][0].algorithm, (AlgorithmSet{Algorithm::Keep, Algorithm::OfflineFile}));
  EXPECT_EQ(groups[2][0].algorithm, (AlgorithmSet{Algorithm::OfflineCopy}));
  const auto notices = events.payloads("search-reason");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["reason"], "Media Offline");
  // Beta's records come first in the groups, yet Alpha is named first: the labels are listed in
  // alphabetical order, not in the order met.
  EXPECT_EQ(
      notices[0]["detail"],
      "Skipped files whose drive isn't connected: 1 on \u201cAlpha\u201d, 2 on \u201cBeta\u201d. Connect the "
      "drive and search again.");

  send_offline_notice(events, groups);  // nothing holds the marker any more
  EXPECT_EQ(events.payloads("search-reason").size(), 1u);
}

// Compare meets a record's file under the other side's other Unicode spelling of its name and
// path (a Soundminer record in NFC against a folder copied from a Mac), and only there.
TEST(CompareKey, FileNamesAndPathsInEitherUnicodeForm) {
  // Path, root and the FilePath column all come from the one name, so two records built from two
  // spellings differ in each of them. The Pathname column is /lib for both.
  auto record = [](const std::string& name, const std::string& description) {
    sources::FileRecord r;
    r.path = "/lib/" + name;
    r.root = name;
    r.description = description;
    r.data = sources::ColumnMap::of_columns(
        std::make_shared<const sources::ColumnNames>(sources::ColumnNames{"FilePath", "Pathname"}),
        [&](std::size_t i) -> std::optional<std::string_view> {
          return i == 0 ? std::string_view(r.path) : std::string_view("/lib");
        });
    return r;
  };
  const auto nfc = record("Caf\u00e9.wav", "Caf\u00e9");
  const auto nfd = record("Cafe\u0301.wav", "Cafe\u0301");
  // In the last set Pathname and Duration are equal on both sides, so only Filename could make the
  // keys differ.
  for (const std::vector<std::string>& criteria :
       {std::vector<std::string>{"Filename"}, {"FilePath"}, {"Pathname", "Filename", "Duration"}})
    EXPECT_EQ(compare_key(nfc, criteria), compare_key(nfd, criteria)) << criteria[0];
  // Description is compared as written: the folding covers file names and paths, not free text.
  EXPECT_NE(compare_key(nfc, {"Description"}), compare_key(nfd, {"Description"}));
  // The key that groups records within one search keeps the two spellings apart, since on disk
  // they can be two different files.
  EXPECT_NE(grouping_key(nfc, {"FilePath"}), grouping_key(nfd, {"FilePath"}));
}

// A database is named by its file name without the extension, one folder by its last part, and
// several folders by their count.
TEST(CompareSideName, DatabaseOrFolders) {
  struct Case {
    std::string db;
    std::vector<std::string> folders;
    std::string name;
  };
  // A doubled .sqlite ending is removed completely, and a trailing slash does not leave the name
  // empty. The folder written with backslashes has no forward slash to split at, so it is shown
  // whole.
  const std::vector<Case> cases{
      {"sqlite://D:/Libraries/Foley.sqlite", {}, "Foley"},
      {"sqlite:///home/u/Archive.sqlite.sqlite", {}, "Archive"},
      {"", {"D:\\Sounds\\Foley"}, "D:\\Sounds\\Foley"},
      {"", {"/home/u/Foley/"}, "Foley"},
      {"", {"/a", "/b", "/c"}, "3 folders"},
  };
  for (const auto& c : cases) {
    Enabled enabled;
    enabled.compare_db = c.db;
    enabled.compare_folders = c.folders;
    EXPECT_EQ(compare_side_name(enabled), c.name);
  }
}

// Runs the whole search over small generated databases whose records point at files in a temporary
// folder. The event sink belongs to the fixture, so events from several runs inside one test add
// up.
class SearchRunTest : public ::testing::Test {
 protected:
  // The status is shared by the whole process, so each test sets its stages before a run and
  // TearDown clears them for the next test.
  void SetUp() override {
    app::set_status_stages({{"Gathering records", 3},
                            {"Checking drives", 0.5},
                            {"Comparing", 5},
                            {"Grouping records", 2},
                            {"Marking duplicates", 20},
                            {"Finishing", 3}});
  }
  void TearDown() override { app::clear_status(); }

  // Makes a real one-byte file, so that a record naming it counts as present. The folders must be
  // created first, because opening the stream does not create them.
  std::string file(const std::string& name) {
    const auto path = temp_.path() / "sfx" / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    return path.string();
  }

  // ASSERT macros cannot be used in a function that returns a value, so a failed open is recorded
  // with EXPECT and an empty Database is returned.
  Database open(const SoundminerDatabase& db) {
    auto source = sources::open_source(db.url(), false);
    EXPECT_TRUE(source) << (source ? "" : source.error().message);
    return source ? std::move(*source) : Database{};
  }

  // Turns on the missing-file check alone; tests add the switches they need.
  static Enabled switches() {
    Enabled e;
    e.invalidpath = true;
    return e;
  }
  // Matching by file name alone makes a/Door.wav and b/Door.wav duplicates, whatever their
  // folders.
  static Preferences prefs() {
    Preferences p;
    p.match_criteria = {"Filename"};
    return p;
  }

  // Passing no folders makes the run take its records from the opened database.
  Result<SearchOutcome> run(Database& source, const Enabled& enabled, const Preferences& p = prefs()) {
    return run_search(events_, source, enabled, p, std::nullopt);
  }

  test_support::TempDir temp_;
  test_support::RecordingEventSink events_;
};

// The two files share a name and would match by Filename, so two separate groups show that no
// grouping took place.
TEST_F(SearchRunTest, EverySwitchOffGivesOneGroupPerRecord) {
  SoundminerDatabase db(temp_.path() / "lib.sqlite");
  db.add(file("a/Door.wav"));
  db.add(file("b/Door.wav"));
  Database source = open(db);
  auto outcome = run(source, Enabled{});
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_TRUE(std::holds_alternative<NoGroups>(*outcome));
  ASSERT_EQ(source.records.size(), 2u);
  EXPECT_EQ(source.records[0][0].algorithm, (AlgorithmSet{Algorithm::Keep}));
  const auto last = events_.payloads("search-sub-status").back();
  EXPECT_EQ(last["progress"], 30);
  EXPECT_EQ(app::status_snapshot()->stages[*app::status_snapshot()->current].name, "Finishing");
}

// Reading audio takes the share of the gauge its files give it (files / 30) from the start, so
// the gauge moves with the files read instead of running ahead of them.
TEST_F(SearchRunTest, ReadingAudioWeighsEveryRecordUntilTheUpkeepCountsItsFiles) {
  app::set_status_stages({{"Gathering records", 3}, {"Reading audio", 1}, {"Finishing", 3}});
  SoundminerDatabase db(temp_.path() / "lib.sqlite");
  // 90 records / 30 gives a weight of 3.0, in place of the 1 set above.
  for (int i = 0; i < 90; ++i) db.add(file(std::to_string(i) + "/Door.wav"));
  Database source = open(db);
  ASSERT_TRUE(run(source, Enabled{}));
  const auto stages = app::status_snapshot()->stages;
  EXPECT_DOUBLE_EQ(stages[1].weight, 3.0);
}

// Three records share the name Door.wav: one present, one whose file was never created, and one on
// a drive that is not connected. Wind.wav has no partner and stays outside their group.
TEST_F(SearchRunTest, DuplicatesWithAMissingAndAnOfflineCopy) {
  SoundminerDatabase db(temp_.path() / "lib.sqlite");
  db.add(file("a/Door.wav"));
  db.add((temp_.path() / "deleted" / "Door.wav").string());
  db.add(std::string(kOfflineFolder) + "/Door.wav");
  db.add(file("b/Wind.wav"));
  Database source = open(db);
  Enabled enabled = switches();
  enabled.basic = true;
  auto outcome = run(source, enabled);
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_TRUE(std::holds_alternative<DuplicateSnapshot>(*outcome));
  EXPECT_TRUE(std::get<DuplicateSnapshot>(*outcome).skip_disk_check);

  // The group is found by its size, so the test does not depend on where it stands among the
  // groups.
  const RecordGroup* door = nullptr;
  for (const auto& group : source.records) {
    if (group.size() == 3) door = &group;
  }
  ASSERT_NE(door, nullptr);
  // The missing copy is marked InvalidPath and loses Keep. The offline copy cannot be checked, so
  // it is kept too, with its own reason.
  EXPECT_EQ((*door)[0].why, "Only copy found on disk");
  EXPECT_EQ((*door)[1].algorithm, (AlgorithmSet{Algorithm::InvalidPath}));
  // The internal marker is gone after the run; the visible reason stays.
  EXPECT_EQ((*door)[2].algorithm, (AlgorithmSet{Algorithm::Keep, Algorithm::OfflineCopy}));
  const auto notices = events_.payloads("search-reason");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(
      notices[0]["detail"],
      "Skipped files whose drive isn't connected: 1 on \u201cUnplugged\u201d. Connect the drive and search "
      "again.");
}

// A record naming a present file in NFC while the disk spells its folder in NFD (and one the
// other way round) is a present copy, with the missing-file check on or left to the duplicates.
TEST_F(SearchRunTest, DuplicatesSeeFilesSpelledOtherwiseOnDiskAsPresent) {
  const std::string nfd_folder = file("Cre\u0300me/Door.wav");
  const std::string nfc_name = file("Na\u00efve/Door.wav");
  const std::string sfx = (temp_.path() / "sfx").string();
  // Each round gets its own database file, so the second does not find the first round's records.
  for (bool missing_check : {true, false}) {
    SoundminerDatabase db(temp_.path() / (missing_check ? "on.sqlite" : "off.sqlite"));
    // Both records use the opposite form to the disk: the folder created in NFD is named in NFC
    // here, and the NFC one in NFD below.
    db.add(sfx + "/Cr\u00e8me/Door.wav");
    db.add(sfx + "/Nai\u0308ve/Door.wav");
    Database source = open(db);
    Enabled enabled;
    enabled.invalidpath = missing_check;
    enabled.basic = true;
    auto outcome = run(source, enabled);
    ASSERT_TRUE(outcome) << outcome.error().message;
    ASSERT_EQ(source.records.size(), 1u);
    const RecordGroup& door = source.records[0];
    ASSERT_EQ(door.size(), 2u);
    // Exactly one copy is kept and the other is marked as its duplicate. Had either file been
    // taken for missing, the kept one would give the reason "Only copy found on disk".
    EXPECT_EQ(door[0].algorithm, (AlgorithmSet{Algorithm::Basic, Algorithm::Keep})) << missing_check;
    EXPECT_EQ(door[1].algorithm, (AlgorithmSet{Algorithm::Basic})) << missing_check;
    EXPECT_NE(door[0].why, "Only copy found on disk");
    // The records keep the text they were read with.
    EXPECT_TRUE(door[0].path == sfx + "/Cr\u00e8me/Door.wav" || door[1].path == sfx + "/Cr\u00e8me/Door.wav");
  }
  // Both files are still there under the spelling they were created with.
  EXPECT_TRUE(std::filesystem::exists(nfd_folder) && std::filesystem::exists(nfc_name));
}

TEST_F(SearchRunTest, CancelEndsTheRunWithAborted) {
  SoundminerDatabase db(temp_.path() / "lib.sqlite");
  db.add(file("a/Door.wav"));
  db.add(file("b/Door.wav"));
  for (const char* stage : {"Checking drives", "Marking duplicates"}) {
    // A new Database for each round, because the cancel flag set in the round before stays with
    // its own.
    Database source = open(db);
    // The flag goes up while the stage is being announced, which puts the cancel at the start of
    // that step. The hook refers to this round's source, so it is replaced before the next run.
    events_.on_emit = [&](const test_support::RecordedEvent& e) {
      if (e.event == "search-status" && e.payload["stage"] == stage) source.cancelled->store(true);
    };
    Enabled enabled;
    enabled.basic = true;
    auto outcome = run(source, enabled);
    ASSERT_FALSE(outcome) << stage;
    EXPECT_EQ(outcome.error().message, "Aborted");
  }
}

TEST_F(SearchRunTest, AnUnreadableDatabaseEndsTheRunWithItsError) {
  SoundminerDatabase db(temp_.path() / "lib.sqlite");
  db.add(file("a/Door.wav"));
  Database source = open(db);
  // The table is dropped after the open, so opening succeeds and the error comes from reading the
  // records.
  db.exec("DROP TABLE justinmetadata");
  auto outcome = run(source, switches());
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().message.find("justinmetadata"), std::string::npos) << outcome.error().message;
}

TEST_F(SearchRunTest, CompareMarksRecordsFoundInTheOtherDatabase) {
  SoundminerDatabase db(temp_.path() / "lib.sqlite");
  SoundminerDatabase other(temp_.path() / "other.sqlite");
  // The /elsewhere files do not exist: Compare goes by the other side's records, not by its files.
  auto add = [](SoundminerDatabase& to, const std::string& path, const char* duration) {
    SoundminerRow row;
    row.filepath = path;
    row.duration = std::string(duration);
    to.add(row);
  };
  add(db, file("a/Door.wav"), "0:01.000");
  add(db, file("a/Wind.wav"), "0:02.000");
  add(db, file("a/Rain.wav"), "0:03.000");
  add(db, file("a/Fire.wav"), "n/a");
  add(other, "/elsewhere/Door.wav", "0:01.001");  // 1 ms apart: the same
  add(other, "/elsewhere/Wind.wav", "0:02.002");  // 2 ms apart: different
  add(other, "/elsewhere/Fire.wav", "n/a");       // unreadable texts match exactly

  Preferences p;
  p.match_criteria = {"Filename", "Duration"};
  // The second round turns the question round and marks the records that the other database lacks.
  for (bool missing : {false, true}) {
    Database source = open(db);
    Enabled enabled;
    enabled.dbcompare = true;
    enabled.compare_db = other.url();
    enabled.compare_missing = missing;
    auto outcome = run(source, enabled, p);
    ASSERT_TRUE(outcome) << outcome.error().message;
    ASSERT_EQ(source.records.size(), 4u);
    std::vector<bool> marked;
    for (const auto& group : source.records) {
      marked.push_back(group[0].algorithm.contains(Algorithm::Compare));
      // For two booleans, not equal means exactly one is true: a record holds either Compare or
      // Keep, never both or neither.
      EXPECT_NE(group[0].algorithm.contains(Algorithm::Keep), marked.back());
    }
    if (missing) {
      EXPECT_EQ(marked, (std::vector<bool>{false, true, true, false}));
    } else {
      // In the order Door, Wind, Rain, Fire: Door is within 1 ms and Fire's text is identical, so
      // both are marked. Wind is 2 ms off and Rain has no counterpart. With compare_missing each
      // answer flips.
      EXPECT_EQ(marked, (std::vector<bool>{true, false, false, true}));
    }
  }
  EXPECT_EQ(events_.payloads("search-status")[0].is_object(), true);
}

// An other side that cannot be opened, or is not a Soundminer database, stops the search with
// the reason instead of ending as "no results".
TEST_F(SearchRunTest, CompareThatCannotOpenTheOtherSideStopsWithTheReason) {
  SoundminerDatabase db(temp_.path() / "lib.sqlite");
  db.add(file("a/Door.wav"));
  SoundminerDatabase broken(temp_.path() / "broken.sqlite");
  broken.exec("DROP TABLE justinmetadata");
  // The first file was never created, so it cannot be opened. The second opens but lacks the
  // table, and the message names the file and what it misses.
  const std::vector<std::pair<std::string, std::string>> cases{
      {std::string("sqlite://") + (temp_.path() / "none.sqlite").string(), "unable to open database file"},
      {broken.url(), "broken.sqlite is not a Soundminer database: it has no table justinmetadata."},
  };
  for (const auto& [url, reason] : cases) {
    Database source = open(db);
    Enabled enabled;
    enabled.dbcompare = true;
    enabled.compare_db = url;
    auto outcome = run(source, enabled);
    ASSERT_FALSE(outcome) << url;
    EXPECT_NE(outcome.error().message.find(reason), std::string::npos) << outcome.error().message;
  }
}

// Compared with itself, every record would find its own match and be marked, so the run stops with
// an error instead.
TEST_F(SearchRunTest, ComparingTheSearchedDatabaseWithItselfIsRefused) {
  SoundminerDatabase db(temp_.path() / "lib.sqlite");
  db.add(file("a/Door.wav"));
  Database source = open(db);
  Enabled enabled;
  enabled.dbcompare = true;
  enabled.compare_db = db.url();
  auto outcome = run(source, enabled);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message,
            "The Compare database is the database being searched. Choose another database to compare with.");
}

}  // namespace
}  // namespace velmara::search
