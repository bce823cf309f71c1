// The folder search over generated folders and a real store: saved details read once, content
// failures saved and failures to reach a file not (a file that shrinks while read among them), a
// cancel that keeps what was read, the records and their reasons, and the whole run with Compare
// against folders.
#include "search/folder_search.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "audio/split/split_mono.h"
#include "search/run.h"
#include "store/store_open.h"
#include "support/audio_files.h"
#include "support/log_capture.h"
#include "support/recording_event_sink.h"
#include "support/shrinking_file.h"
#include "support/temp_dir.h"

namespace velmara::search {
namespace {

namespace fs = std::filesystem;
using sources::Algorithm;
using sources::AlgorithmSet;
using sources::Database;
using sources::FileRecord;

test_support::Bytes mono_wav(std::uint32_t frames) {
  std::vector<std::int16_t> samples(frames, 100);
  return test_support::riff_image(
      {{"fmt ", test_support::wav_fmt(1, 1, 48000, 16)}, {"data", test_support::pcm16(samples)}});
}

class FolderSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::open_pool_and_migrate(dir.path() / "velmara.sqlite");
    ASSERT_TRUE(opened) << opened.error().message;
    store = opened->pool;
    fs::create_directory(folder());
  }
  void TearDown() override { store::close_and_wait(store); }

  fs::path folder() const { return dir.path() / "lib"; }
  fs::path wav(const std::string& name, std::uint32_t frames = 48000) {
    test_support::write_file(folder() / name, mono_wav(frames));
    return folder() / name;
  }
  void text_file(const std::string& name) { std::ofstream(folder() / name) << "not audio"; }

  // One scan of the library folder; `reads` counts the files the reader was given.
  Database scan(const HeaderReader& reader = read_header_job, const preferences::Preferences& prefs = {},
                const preferences::Enabled& enabled = {}) {
    Database source;
    FolderSearchContext context{events, store,
                                [&](const FoundFile& file) {
                                  ++reads;
                                  return reader(file);
                                },
                                memory, walked};
    auto scanned = scan_folders(source, enabled, prefs, context, {folder().string()});
    EXPECT_TRUE(scanned) << scanned.error().message;
    return source;
  }
  std::vector<std::string> log_lines(const test_support::LogCapture& log) {
    std::vector<std::string> lines;
    for (const auto& entry : log.entries()) {
      if (entry.target == "velmara_lib::database") lines.push_back(entry.message);
    }
    return lines;
  }
  std::map<std::string, const FileRecord*> by_name(const Database& source) {
    std::map<std::string, const FileRecord*> records;
    for (const auto& group : source.records) {
      for (const auto& record : group) records[fs::path(record.path).filename().string()] = &record;
    }
    return records;
  }

  test_support::TempDir dir;
  sqlite::PoolHandle store;
  test_support::RecordingEventSink events;
  std::atomic<int> reads{0};
  FolderDetailsMemory* memory = nullptr;  // the scans' memory of saved details, when a test gives one
  std::vector<std::optional<sources::FileIdentity>>* walked = nullptr;  // the walk's measure, when asked for
};

// The walk's measure goes on to the saved-data check only when no file was read since, and only
// for files the check would measure alone (no set leader, no channel suffix).
TEST_F(FolderSearchTest, TheWalksMeasureIsHandedOnOnlyWhenNothingWasRead) {
  wav("a.wav");
  wav("Door.L.wav");
  wav("Door.R.wav");
  wav("Solo.R.wav");
  std::vector<std::optional<sources::FileIdentity>> measured{sources::FileIdentity{"stale", 1, 1}};
  walked = &measured;
  Database first = scan();
  EXPECT_EQ(reads, 3);  // the set's partner is read with its leader
  EXPECT_TRUE(measured.empty());

  reads = 0;
  Database second = scan();
  EXPECT_EQ(reads, 0);
  ASSERT_EQ(second.records.size(), 1u);
  ASSERT_EQ(second.records.front().size(), 3u);
  for (const FileRecord& record : second.records.front()) {
    const std::string name = fs::path(record.path).filename().string();
    ASSERT_LT(record.id, measured.size()) << name;
    if (name == "a.wav")
      EXPECT_EQ(measured[record.id], sources::file_size_and_mtime(record.path)) << name;
    else
      EXPECT_FALSE(measured[record.id]) << name;
  }
  for (const auto& [name, record] : by_name(second)) {
    if (record->channels == 2) split::split_mono_set_remove(record->path);
  }
}

TEST_F(FolderSearchTest, SavedDetailsAreReadOnceWhileTheFileIsUnchanged) {
  wav("a.wav", 72000);
  text_file("notes.txt");
  wav("Door.L.wav", 24000);
  const fs::path right = wav("Door.R.wav", 24000);
  for (int i = 0; i < 1231; ++i) text_file(fmt::format("n{}.txt", i));  // three lookups of 500

  {
    test_support::LogCapture log;
    Database first = scan();
    EXPECT_EQ(reads, 1234);
    const auto lines = log_lines(log);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Folder search: 0 saved, 1234 to read"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Folder search: 2 audio files"), lines.end());
    ASSERT_EQ(first.records.size(), 1u);
    auto records = by_name(first);
    ASSERT_EQ(records.size(), 2u);
    const FileRecord& door = *records.at("Door.L.wav");
    EXPECT_EQ(door.channels, 2u);
    EXPECT_EQ(door.data.find("Channels"), "2");
    EXPECT_EQ(door.duration, "00:00.500");
    EXPECT_EQ(door.root, "Door.wav");
    EXPECT_EQ(records.at("a.wav")->duration, "00:01.500");
  }
  const auto progress = events.payloads("search-sub-status");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (Json{{"stage", "Reading Files"},
                                   {"progress", 100},
                                   {"message", "Reading new or changed files: 1234 of 1234"}}));

  reads = 0;
  {
    test_support::LogCapture log;
    Database second = scan();
    EXPECT_EQ(reads, 0);
    const auto lines = log_lines(log);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Folder search: 1234 saved, 0 to read"), lines.end());
    EXPECT_EQ(by_name(second).size(), 2u);
  }

  // A newer time on a partner makes its set one to read again. (An older one need not: a set's
  // time is its newest member's, and both members may carry the same coarse time.)
  const time_t later = ::time(nullptr) + 86400;
  struct timespec times[2] = {{later, 0}, {later, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, right.c_str(), times, 0), 0);
  std::vector<std::string> read;
  scan([&](const FoundFile& file) {
    read.push_back(fs::path(file.path).filename().string());
    return read_header_job(file);
  });
  EXPECT_EQ(read, (std::vector<std::string>{"Door.L.wav"}));
  split::split_mono_set_remove((folder() / "Door.L.wav").native());
}

// The memory of the last search's details stands in for the store's rows only while the file's
// size and time and the store itself are unchanged.
TEST_F(FolderSearchTest, TheLastSearchsDetailsStandOnlyWhileFileAndStoreAreUnchanged) {
  FolderDetailsMemory kept;
  memory = &kept;
  const fs::path grown = wav("grown.wav", 48000);
  wav("kept.wav", 24000);
  text_file("notes.txt");
  auto durations = [this](const Database& source) {
    std::map<std::string, std::string> found;
    for (const auto& [name, record] : by_name(source)) found[name] = record->duration;
    return found;
  };
  std::vector<std::string> read;
  std::mutex reading;  // the reader runs on several workers at once
  auto reader = [&](const FoundFile& file) {
    {
      std::lock_guard lock(reading);
      read.push_back(fs::path(file.path).filename().string());
    }
    return read_header_job(file);
  };
  const auto first = durations(scan(reader));
  EXPECT_EQ(first,
            (std::map<std::string, std::string>{{"grown.wav", "00:01.000"}, {"kept.wav", "00:00.500"}}));
  EXPECT_EQ(read.size(), 3u);

  read.clear();
  EXPECT_EQ(durations(scan(reader)), first);
  EXPECT_TRUE(read.empty());

  // A file rewritten with another length is read again, the memory's entry notwithstanding.
  test_support::write_file(grown, mono_wav(96000));
  const time_t later = ::time(nullptr) + 86400;
  struct timespec times[2] = {{later, 0}, {later, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, grown.c_str(), times, 0), 0);
  read.clear();
  const auto rewritten = durations(scan(reader));
  EXPECT_EQ(read, (std::vector<std::string>{"grown.wav"}));
  EXPECT_EQ(rewritten.at("grown.wav"), "00:02.000");

  // A commit to the store since the last search: its rows are what counts, not the memory.
  {
    auto connection = store->acquire();
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->exec("DELETE FROM details WHERE path LIKE '%kept.wav'"));
  }
  read.clear();
  EXPECT_EQ(durations(scan(reader)), rewritten);
  EXPECT_EQ(read, (std::vector<std::string>{"kept.wav"}));

  // Without a memory, the store's rows give the same records.
  memory = nullptr;
  read.clear();
  EXPECT_EQ(durations(scan(reader)), rewritten);
  EXPECT_TRUE(read.empty());
}

// Two files whose names differ only in Unicode form are two files: both are searched, each with
// its own saved details, in the first search and in the next, with or without the memory of the
// last search.
TEST_F(FolderSearchTest, NameTwinsInTwoUnicodeFormsAreBothSearched) {
  wav("Caf\u00e9.wav", 4800);   // NFC
  wav("Cafe\u0301.wav", 9600);  // NFD
  wav("plain.wav");
  for (const bool remembered : {false, true}) {
    FolderDetailsMemory kept;
    memory = remembered ? &kept : nullptr;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(fmt::format("remembered {} round {}", remembered, round));
      Database source = scan();
      const auto records = by_name(source);
      ASSERT_EQ(records.size(), 3u);
      EXPECT_EQ(records.at("Caf\u00e9.wav")->duration, "00:00.100");
      EXPECT_EQ(records.at("Cafe\u0301.wav")->duration, "00:00.200");
    }
  }
  EXPECT_EQ(reads, 3);  // every later search found both in the store
}

TEST_F(FolderSearchTest, OnlyContentFailuresAreSavedAndIdsArePositions) {
  wav("a.wav");
  test_support::write_file(folder() / "bad.wav", {'R', 'I', 'F', 'F', 1, 2, 3});
  wav("gone.wav");
  wav("c.wav");
  // gone.wav is lost between the walk and the read (a refused or failing file reads the same).
  auto lose_gone = [](const FoundFile& file) {
    if (fs::path(file.path).filename() == "gone.wav") return HeaderRead{std::nullopt, false};
    return read_header_job(file);
  };
  Database first = scan(lose_gone);
  EXPECT_EQ(reads, 4);
  auto records = by_name(first);
  EXPECT_EQ(records.size(), 2u);
  EXPECT_FALSE(records.contains("bad.wav"));
  EXPECT_FALSE(records.contains("gone.wav"));
  const auto order = collect_folder_files({folder().string()}, {});
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string name = fs::path(order[i].path).filename().string();
    if (records.contains(name)) {
      EXPECT_EQ(records.at(name)->id, i) << name;
    }
  }

  std::vector<std::string> read;
  scan([&](const FoundFile& file) {
    read.push_back(fs::path(file.path).filename().string());
    return read_header_job(file);
  });
  EXPECT_EQ(read, (std::vector<std::string>{"gone.wav"}));
}

// A chosen folder typed in NFC over a folder the disk spells in NFD is searched; one that reaches
// nothing is said in the log and on the page instead of passing for an empty folder.
TEST_F(FolderSearchTest, ChosenFoldersInAnotherFormAreSearchedAndUnreachedOnesAreSaid) {
  const fs::path on_disk = dir.path() / "Cafe\u0301";
  fs::create_directory(on_disk);
  test_support::write_file(on_disk / "a.wav", mono_wav(4800));
  const std::string typed = (dir.path() / "Caf\u00e9").string();
  const std::string nowhere = (dir.path() / "nowhere").string();
  test_support::LogCapture log;
  Database source;
  FolderSearchContext context{events, store};
  ASSERT_TRUE(scan_folders(source, {}, {}, context, {typed, nowhere}));
  ASSERT_EQ(source.records.size(), 1u);
  ASSERT_EQ(source.records[0].size(), 1u);
  EXPECT_EQ(source.records[0][0].path, (on_disk / "a.wav").string());
  EXPECT_EQ(source.records[0][0].duration, "00:00.100");

  const auto notices = events.payloads("search-reason");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["reason"], "Folder Not Found");
  EXPECT_NE(notices[0]["detail"].get<std::string>().find(nowhere), std::string::npos);
  EXPECT_EQ(notices[0]["detail"].get<std::string>().find(typed), std::string::npos);
  bool logged = false;
  for (const auto& entry : log.entries())
    logged = logged || entry.message == "Folder search: folder not found: " + nowhere;
  EXPECT_TRUE(logged);
}

TEST_F(FolderSearchTest, AReadThatThrowsFailsTheSearchAndLeavesTheRecords) {
  wav("a.wav");
  wav("b.wav");
  wav("c.wav");
  Database source;
  source.records = {{FileRecord{}}};
  FolderSearchContext context{events, store, [](const FoundFile& file) -> HeaderRead {
                                if (fs::path(file.path).filename() == "b.wav")
                                  throw std::runtime_error("the disk went away");
                                return read_header_job(file);
                              }};
  auto scanned = scan_folders(source, {}, {}, context, {folder().string()});
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().message, "the disk went away");
  ASSERT_EQ(source.records.size(), 1u);
  EXPECT_EQ(source.records[0].size(), 1u);
}

TEST_F(FolderSearchTest, ACancelKeepsWhatWasReadAndTheNextSearchReadsTheRest) {
  for (int i = 0; i < 1000; ++i) text_file(fmt::format("f{:04}.wav", i));
  preferences::Preferences prefs;
  prefs.batch_size = 50;
  Database source;
  source.records = {{FileRecord{}}};
  std::atomic<int> calls{0};
  auto reader = [&](const FoundFile&) {
    if (++calls == 200) source.cancelled->store(true);
    return HeaderRead{FileDetails{"00:01.000", "", "", 1, 16, 48000}, true};
  };
  test_support::LogCapture log;
  FolderSearchContext context{events, store, reader};
  ASSERT_TRUE(scan_folders(source, {}, prefs, context, {folder().string()}));
  EXPECT_EQ(source.records, (sources::RecordGroups{{FileRecord{}}}));  // untouched

  int done = -1;
  for (const auto& line : log_lines(log)) {
    if (std::sscanf(line.c_str(), "Folder search cancelled after reading %d of 1000 files (saved)", &done) ==
        1)
      break;
  }
  // Files still being read when the flag went up may arrive after the search stopped: those are
  // neither counted nor saved.
  ASSERT_GT(done, 0);
  ASSERT_LT(done, 1000);
  Database next = scan(reader, prefs);
  EXPECT_EQ(reads, 1000 - done);
  EXPECT_EQ(by_name(next).size(), 1000u);
}

TEST_F(FolderSearchTest, AStoreThatFailsIsLoggedAndTheSearchGoesOn) {
  wav("a.wav");
  auto connection = store->acquire();
  ASSERT_TRUE(connection);
  ASSERT_TRUE((*connection)->exec("DROP TABLE details"));
  test_support::LogCapture log;
  Database source = scan();
  EXPECT_EQ(by_name(source).size(), 1u);
  bool read_failed = false;
  bool save_failed = false;
  for (const auto& entry : log.entries()) {
    read_failed = read_failed || entry.message.starts_with("Couldn't read saved file details: ");
    save_failed = save_failed || entry.message.starts_with("Couldn't save file details: ");
  }
  EXPECT_TRUE(read_failed);
  EXPECT_TRUE(save_failed);
}

TEST_F(FolderSearchTest, HeaderReadsTellContentFailuresFromFilesNotReached) {
  const fs::path good = wav("good.wav", 4800);
  test_support::write_file(folder() / "bad.wav", {'n', 'o', 'p', 'e'});
  text_file("notes.txt");
  fs::create_directory(folder() / "now-a-folder.wav");
  struct Case {
    std::string name;
    bool reached;
    bool details;
  };
  const Case cases[] = {
      {"good.wav", true, true},      {"bad.wav", true, false},           {"notes.txt", true, false},
      {"missing.wav", false, false}, {"now-a-folder.wav", false, false},
  };
  for (const Case& c : cases) {
    FoundFile file{folder() / c.name, {}, 0};
    HeaderRead read = read_header_job(file);
    EXPECT_EQ(read.reached, c.reached) << c.name;
    EXPECT_EQ(read.details.has_value(), c.details) << c.name;
  }
  auto details = read_header_job(FoundFile{good, {}, 0}).details;
  EXPECT_EQ(*details, (FileDetails{"00:00.100", "", "", 1, 16, 48000}));
}

TEST(RecordFromScan, ReasonsDurationsAndColumns) {
  struct Case {
    std::string path;
    std::string duration;
    preferences::Enabled enabled;
    std::vector<std::string> autoselects;
    AlgorithmSet reasons;
    std::string record_duration;
  };
  preferences::Enabled short_files;
  short_files.duration = true;
  short_files.min_dur = 1.0;
  preferences::Enabled long_files;
  long_files.longduration = true;
  long_files.max_dur = 60;
  preferences::Enabled tags;
  tags.filetags = true;
  const Case cases[] = {
      {"/lib/a.wav", "1:02.5", {}, {}, {Algorithm::Keep}, "01:02.500"},
      {"/lib/a.wav", "1:02:05", long_files, {}, {Algorithm::LongDuration}, "62:05.000"},
      {"/lib/a.wav", "00:00.999", short_files, {}, {Algorithm::Duration}, "00:00.999"},
      {"/lib/a.wav", "00:01.000", short_files, {}, {Algorithm::Keep}, "00:01.000"},  // strictly shorter
      {"/lib/a.wav", "Unknown", short_files, {}, {Algorithm::Keep}, "Unknown"},
      {"/lib/Temp Renders/a.wav", "00:01.000", tags, {"Renders"}, {Algorithm::FileTags}, "00:01.000"},
      {"/lib/a.wav", "00:01.000", tags, {"", "  "}, {Algorithm::Keep}, "00:01.000"},  // blank words match
                                                                                      // nothing
  };
  for (const Case& c : cases) {
    preferences::Preferences prefs;
    prefs.autoselects = c.autoselects;
    FoundFile file{c.path, {c.path, 1, 1}, 0};
    DetailsMap details{{c.path, {1, 1, FileDetails{c.duration, "Door slam", "", 2, 24, 96000}}}};
    auto record = record_from_scan(file, 7, details, c.enabled, prefs, scan_column_names());
    ASSERT_TRUE(record) << c.path << " " << c.duration;
    EXPECT_EQ(record->algorithm, c.reasons) << c.path << " " << c.duration;
    EXPECT_EQ(record->duration, c.record_duration);
  }

  FoundFile file{"/lib/Door.wav", {"/lib/Door.wav", 1, 1}, 0};
  DetailsMap details{{"/lib/Door.wav", {1, 1, FileDetails{"00:02.000", "Slam", "2019-07-04", 2, 24, 96000}}}};
  auto record = record_from_scan(file, 3, details, {}, {}, scan_column_names());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->id, 3u);
  EXPECT_EQ(record->data.size(), 9u);
  const std::pair<const char*, const char*> columns[] = {
      {"FilePath", "/lib/Door.wav"}, {"Filename", "Door.wav"}, {"Pathname", "/lib"},
      {"Duration", "00:02.000"},     {"Channels", "2"},        {"BitDepth", "24"},
      {"SampleRate", "96000"},       {"Description", "Slam"},  {"BWDate", "2019-07-04"}};
  for (const auto& [key, value] : columns) EXPECT_EQ(record->data.find(key), value) << key;

  // Filename and Pathname split a walked path as std::filesystem::path splits it.
  for (const std::string path :
       {"/Door.wav", "//Door.wav", "/lib//Door.wav", "lib/a//b/Door.wav", "./Door.wav", "Door.wav"}) {
    const FoundFile walked{path, {path, 1, 1}, 0};
    const DetailsMap one{{path, {1, 1, FileDetails{"00:02.000", "", "", 1, 16, 48000}}}};
    auto split = record_from_scan(walked, 0, one, {}, {}, scan_column_names());
    ASSERT_TRUE(split) << path;
    const fs::path expected(path);
    const bool named = expected.has_filename() && expected.has_parent_path();
    const auto held = [&](const char* key) { return std::string(split->data.find(key).value_or("(none)")); };
    EXPECT_EQ(held("Filename"), named ? expected.filename().string() : "(none)") << path;
    EXPECT_EQ(held("Pathname"), named ? expected.parent_path().string() : "(none)") << path;
  }

  details = {{"/lib/Door.wav", {1, 1, FileDetails{"00:02.000", "", "", 1, 16, 48000}}}};
  EXPECT_FALSE(record_from_scan(file, 3, details, {}, {}, scan_column_names())->data.contains("BWDate"));
  details = {{"/lib/Door.wav", {1, 1, std::nullopt}}};
  EXPECT_FALSE(record_from_scan(file, 3, details, {}, {}, scan_column_names()));
  details.clear();
  EXPECT_FALSE(record_from_scan(file, 3, details, {}, {}, scan_column_names()));  // no entry
}

// Another program cuts the file while its header is read: the file is not reached, so it is not
// saved as unreadable, and made whole again with its old size and time it reads as before.
TEST_F(FolderSearchTest, AFileThatShrinksWhileItsHeaderIsReadIsNotReached) {
  const fs::path path = folder() / "cut.wav";
  // The junk chunk puts the data chunk's header past the first 64 KiB the header walk reads at once.
  const test_support::Bytes whole =
      test_support::stereo_wav(4800, {{"JUNK", test_support::Bytes(100'000, 0)}});
  test_support::write_file(path, whole);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  struct Case {
    const char* cut;
    std::uint64_t from;
    std::uint64_t to;
  };
  for (const Case& c :
       {Case{"to nothing at the first read", 0, 0}, Case{"into the header at the first read", 0, 30},
        Case{"within the header walk", 70'000, 50'000}}) {
    SCOPED_TRACE(c.cut);
    {
      test_support::ShrinkWhileRead shrink(path, c.from, c.to);
      HeaderRead read = read_header_job(FoundFile{path, {}, 0});
      EXPECT_TRUE(shrink.happened());
      EXPECT_FALSE(read.reached);
      EXPECT_FALSE(read.details);
    }
    test_support::write_file(path, whole);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    HeaderRead again = read_header_job(FoundFile{path, {}, 0});
    EXPECT_TRUE(again.reached);
    EXPECT_EQ(again.details, (FileDetails{"00:00.100", "", "", 2, 16, 48000}));
  }
}

TEST_F(FolderSearchTest, RunAndCompareOverFolders) {
  wav("Door.wav");
  wav("Wind.wav");
  const fs::path other = dir.path() / "other";
  fs::create_directory(other);
  test_support::write_file(other / "Door.wav", mono_wav(48000));

  preferences::Preferences prefs;
  prefs.match_criteria = {"Filename", "Duration"};
  const std::optional<std::vector<std::string>> folders{{folder().string()}};

  Database source;
  auto outcome = run_search(events, source, {}, prefs, folders);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(source.records.size(), 2u);  // one group per file
  const auto status = events.payloads("search-status");
  EXPECT_NE(std::find_if(status.begin(), status.end(),
                         [](const Json& s) {
                           return s["stage"] == "Reading Folders" &&
                                  s["message"] == "Finding the audio files in your folders...";
                         }),
            status.end());
  const auto sub = events.payloads("search-sub-status");
  EXPECT_NE(std::find_if(sub.begin(), sub.end(), [](const Json& s) { return s["stage"] == "Finding Files"; }),
            sub.end());

  preferences::Enabled compare;
  compare.dbcompare = true;
  compare.compare_folders = {other.string()};
  Database again;
  outcome = run_search(events, again, compare, prefs, folders);
  ASSERT_TRUE(outcome) << outcome.error().message;
  auto records = by_name(again);
  EXPECT_EQ(records.at("Door.wav")->algorithm, (AlgorithmSet{Algorithm::Compare}));
  EXPECT_EQ(records.at("Wind.wav")->algorithm, (AlgorithmSet{Algorithm::Keep}));

  preferences::Enabled basic;
  basic.basic = true;
  fs::create_directory(folder() / "copy");
  wav("copy/Door.wav");
  Database grouped;
  outcome =
      run_search(events, grouped, basic, prefs, std::optional<std::vector<std::string>>{{folder().string()}});
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<DuplicateSnapshot>(*outcome));
}

}  // namespace
}  // namespace velmara::search
