// Building records from rows: Always Safe folders, the read-time checks with their strictness,
// the column map and split-mono registration.
#include "sources/record_builder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "audio/split/split_mono.h"
#include "support/temp_dir.h"

namespace velmara::sources {
namespace {

using test_support::TempDir;
using A = Algorithm;

RecordRow row_for(std::string path, std::string duration = "0:05.000") {
  RecordRow row;
  row.recid = 7;
  row.filepath = std::move(path);
  row.duration = std::move(duration);
  row.description = "Door slam";
  row.channels = 2;
  row.bitdepth = 24;
  row.samplerate = 48000;
  return row;
}

FileRecord build(RecordRow row, const ReadSettings& settings, const std::vector<std::string>& names = {}) {
  auto record = record_from_row(std::move(row), names, settings);
  EXPECT_TRUE(record.has_value());
  return record.value_or(FileRecord{});
}

void touch(const std::filesystem::path& file) {
  std::ofstream(file) << "x";
}

// A folder chosen from the disk's listing (NFD on a Mac copy) protects records Soundminer stored
// in NFC, and an entry typed in NFC protects records stored in NFD.
TEST(AlwaysSafeTest, ProtectsUnderEitherUnicodeForm) {
  const std::string nfc = "/lib/Caf\u00e9 Masters";
  const std::string nfd = "/lib/Cafe\u0301 Masters";
  for (const auto& [entry, stored] : {std::pair{nfd, nfc}, std::pair{nfc, nfd}}) {
    ReadSettings settings;
    settings.safe_folders = {entry};
    EXPECT_FALSE(record_from_row(row_for(stored + "/Boom.wav"), ColumnPlan{}, settings)) << stored;
    EXPECT_TRUE(record_from_row(row_for("/lib/Other/Boom.wav"), ColumnPlan{}, settings));
  }
}

TEST(AlwaysSafeTest, ProtectedRecordIsLeftOutAndNotRegistered) {
  ReadSettings settings;
  settings.safe_folders = {"/lib/Safe/"};
  RecordRow row = row_for("/lib/Safe/Boom.L.wav");
  EXPECT_FALSE(record_from_row(std::move(row), ColumnPlan{}, settings));
  EXPECT_FALSE(split::split_mono_set_contains("/lib/Safe/Boom.L.wav"));
}

TEST(ReadChecksTest, AllChecksOffGivesKeepOnly) {
  FileRecord record = build(row_for("/nowhere/a.wav"), ReadSettings{});
  EXPECT_EQ(record.algorithm, (AlgorithmSet{A::Keep}));
  EXPECT_EQ(record.id, 7u);
  EXPECT_EQ(record.description, "Door slam");
  EXPECT_EQ(record.root, "a.wav");
}

TEST(ReadChecksTest, MissingOfflineAndPresentFiles) {
  TempDir dir;
  touch(dir.path() / "here.wav");
  std::filesystem::create_directory(dir.path() / "Cre\u0300me");  // decomposed, as a Mac writes it
  touch(dir.path() / "Cre\u0300me" / "Cafe\u0301.wav");
  touch(dir.path() / "Na\u00efve.wav");  // composed
  ReadSettings settings;
  settings.invalidpath = true;
  // A file under a media root whose volume folder is absent is offline, never missing.
  const std::string offline = "/media/velmara-nobody/Unplugged Drive/a.wav";
  struct Case {
    std::string path;
    AlgorithmSet expected;
  };
  const std::vector<Case> cases = {
      {(dir.path() / "here.wav").string(), {A::Keep}},
      {(dir.path() / "gone.wav").string(), {A::InvalidPath}},
      {(dir.path() / "here.wav" / "below.wav").string(), {A::InvalidPath}},  // not a directory
      // A present file under the other Unicode spelling of its names is not missing.
      {(dir.path() / "Cr\u00e8me" / "Caf\u00e9.wav").string(), {A::Keep}},
      {(dir.path() / "Nai\u0308ve.wav").string(), {A::Keep}},
      {(dir.path() / "Cr\u00e8me" / "Caf\u00e9 2.wav").string(), {A::InvalidPath}},
      {offline, {A::Offline, A::OfflineFile, A::Keep}},
      {"X:\\Sounds\\a.wav", {A::Offline, A::OfflineFile, A::Keep}},  // written by Windows
  };
  for (const auto& c : cases) EXPECT_EQ(build(row_for(c.path), settings).algorithm, c.expected) << c.path;
}

TEST(ReadChecksTest, LookUpErrorsOtherThanNotFoundCountLikeOffline) {
  TempDir dir;
  std::filesystem::create_symlink(dir.path() / "loop", dir.path() / "loop");  // ELOOP on every look-up
  ReadSettings settings;
  settings.invalidpath = true;
  auto record = build(row_for((dir.path() / "loop" / "a.wav").string()), settings);
  EXPECT_EQ(record.algorithm, (AlgorithmSet{A::Offline, A::OfflineFile, A::Keep}));
}

TEST(ReadChecksTest, DurationLimitsAreStrict) {
  ReadSettings settings;
  settings.duration = true;
  settings.min_dur = 1.0;
  EXPECT_EQ(build(row_for("/a.wav", "0:01"), settings).algorithm, (AlgorithmSet{A::Keep}));
  EXPECT_EQ(build(row_for("/a.wav", "0:00.999"), settings).algorithm, (AlgorithmSet{A::Duration}));
  EXPECT_EQ(build(row_for("/a.wav", "not a length"), settings).algorithm, (AlgorithmSet{A::Keep}));

  ReadSettings longer;
  longer.longduration = true;
  longer.max_dur = 0;  // not special: flags everything longer than 0 s
  EXPECT_EQ(build(row_for("/a.wav", "0:00.001"), longer).algorithm, (AlgorithmSet{A::LongDuration}));
  EXPECT_EQ(build(row_for("/a.wav", "0:00"), longer).algorithm, (AlgorithmSet{A::Keep}));
}

TEST(ReadChecksTest, MissingAndTooShortTogether) {
  TempDir dir;
  ReadSettings settings;
  settings.invalidpath = true;
  settings.duration = true;
  settings.min_dur = 10;
  auto record = build(row_for((dir.path() / "gone.wav").string(), "0:01"), settings);
  EXPECT_EQ(record.algorithm, (AlgorithmSet{A::InvalidPath, A::Duration}));
}

TEST(ReadChecksTest, NameContainsIsCaseSensitiveAndIgnoresBlankWords) {
  ReadSettings settings;
  settings.filetags = true;
  settings.autoselects = {"copy", "tmp"};
  EXPECT_EQ(build(row_for("/lib/tmp/Boom copy.wav"), settings).algorithm, (AlgorithmSet{A::FileTags}));
  EXPECT_EQ(build(row_for("/lib/Boom Copy.wav"), settings).algorithm, (AlgorithmSet{A::Keep}));
  // A blank word would match every path and queue the whole library for removal.
  settings.autoselects = {"", "  "};
  EXPECT_EQ(build(row_for("/lib/Boom.wav"), settings).algorithm, (AlgorithmSet{A::Keep}));
  settings.autoselects = {};
  EXPECT_EQ(build(row_for("/lib/Boom.wav"), settings).algorithm, (AlgorithmSet{A::Keep}));
}

TEST(RecordColumnsTest, FillsMatchAndRuleColumnsByName) {
  ReadSettings settings;
  settings.match_criteria = {"Filename", "Missing", "SampleRate"};
  settings.rule_columns = {"filename", "Filename"};
  RecordRow row = row_for("/lib/a.wav");
  row.extras = {std::string("A.wav"), std::string("a.wav"), std::string("48000"), std::nullopt};
  auto record = build(std::move(row), settings, {"Filename", "filename", "SampleRate", "Notes"});
  EXPECT_EQ(*record.data.find("Filename"), "A.wav");
  EXPECT_EQ(*record.data.find("filename"), "a.wav");
  EXPECT_EQ(*record.data.find("SampleRate"), "48000");
  EXPECT_FALSE(record.data.contains("Missing"));
  EXPECT_FALSE(record.data.contains("Notes"));
  EXPECT_EQ(record.data.size(), 3u);

  // A name read twice takes the first of its cells that has a value.
  settings.match_criteria = {"Take"};
  settings.rule_columns = {};
  RecordRow twice = row_for("/lib/a.wav");
  twice.extras = {std::nullopt, std::string("second")};
  EXPECT_EQ(*build(std::move(twice), settings, {"Take", "Take"}).data.find("Take"), "second");
}

TEST(RecordColumnsTest, RealValuesReadWithoutExponentOrTrailingZero) {
  EXPECT_EQ(real_column_text(48000.0), "48000");
  EXPECT_EQ(real_column_text(0.5), "0.5");
  EXPECT_EQ(real_column_text(1e-7), "0.0000001");
  EXPECT_EQ(real_column_text(-2.25), "-2.25");
  EXPECT_EQ(real_column_text(1e21), "1000000000000000000000");
}

TEST(SplitMonoTest, RegistersByChannelCount) {
  ReadSettings settings;
  RecordRow stereo = row_for("/lib/sets/Boom.L.wav");
  FileRecord record = build(std::move(stereo), settings);
  EXPECT_TRUE(split::split_mono_set_contains("/lib/sets/Boom.L.wav"));
  EXPECT_EQ(record.root, "Boom.wav");
  RecordRow mono = row_for("/lib/sets/Boom.L.wav");
  mono.channels = 1;
  record = build(std::move(mono), settings);
  EXPECT_FALSE(split::split_mono_set_contains("/lib/sets/Boom.L.wav"));
  EXPECT_EQ(record.root, "Boom.L.wav");
  // No channel suffix: nothing is registered.
  build(row_for("/lib/sets/Boom.X.wav"), settings);
  EXPECT_FALSE(split::split_mono_set_contains("/lib/sets/Boom.X.wav"));
}

TEST(SplitMonoTest, AFileFoundUnderAnotherSpellingLeadsItsSetUnderThatSpellingToo) {
  TempDir dir;
  const std::string on_disk = (dir.path() / "Cafe\u0301.L.wav").string();
  touch(on_disk);
  ReadSettings settings;
  settings.invalidpath = true;
  FileRecord record = build(row_for((dir.path() / "Caf\u00e9.L.wav").string()), settings);
  EXPECT_EQ(record.algorithm, (AlgorithmSet{A::Keep}));
  EXPECT_TRUE(split::split_mono_set_contains(record.path));
  EXPECT_TRUE(split::split_mono_set_contains(on_disk));
}

}  // namespace
}  // namespace velmara::sources
