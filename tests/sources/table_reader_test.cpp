// Reading a whole Soundminer table: the statement, extra columns, playlist protection, row
// limits, progress and what a failed read leaves behind.
#include "sources/table_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/recording_event_sink.h"
#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace velmara::sources {
namespace {

using test_support::RecordingEventSink;
using test_support::SoundminerDatabase;
using test_support::SoundminerRow;
using test_support::TempDir;

std::vector<std::uint64_t> ids(const Database& database) {
  std::vector<std::uint64_t> out;
  for (const auto& group : database.records) {
    EXPECT_EQ(group.size(), 1u);
    out.push_back(group.front().id);
  }
  return out;
}

class TableReaderTest : public ::testing::Test {
 protected:
  Database open(SoundminerDatabase& library) {
    auto database = open_source(library.url(), false);
    EXPECT_TRUE(database) << database.error().message;
    return std::move(*database);
  }
  TempDir dir_;
  RecordingEventSink sink_;
};

TEST_F(TableReaderTest, StatementSelectsTheFixedColumnsThenQuotedExtras) {
  EXPECT_EQ(
      record_statement({}),
      "SELECT recid, filepath, duration, description, channels, bitdepth, samplerate FROM justinmetadata "
      "ORDER BY recid ASC");
  EXPECT_EQ(record_statement({"Filename", "Odd\"Name"}),
            "SELECT recid, filepath, duration, description, channels, bitdepth, samplerate, \"Filename\", "
            "\"Odd\"\"Name\" FROM justinmetadata ORDER BY recid ASC");
  // Extras that name a fixed column are read from it, not fetched twice.
  EXPECT_EQ(record_statement({"Duration", "Filename", "SAMPLERATE"}),
            "SELECT recid, filepath, duration, description, channels, bitdepth, samplerate, \"Filename\" "
            "FROM justinmetadata ORDER BY recid ASC");
  ReadSettings settings;
  settings.match_criteria = {"Filename", "Filename", "Pathname"};
  settings.rule_columns = {"Pathname", "BWDate"};
  EXPECT_EQ(join_unique_columns(settings), "Filename,Pathname,BWDate");
}

TEST_F(TableReaderTest, ReadsRecordsInRecidOrderWithExtraColumnsFoundWithoutCase) {
  SoundminerDatabase library(dir_.path() / "Library.sqlite");
  library.exec("ALTER TABLE justinmetadata ADD COLUMN \"FILENAME2\" TEXT");
  library.exec("ALTER TABLE justinmetadata ADD COLUMN Gain REAL");
  SoundminerRow late;
  late.recid = 30;
  late.filepath = std::string("/lib/b.wav");
  late.duration = std::string("0:02.500");
  late.columns = {{"Gain", 48000.0}, {"Category", std::int64_t{-3}}, {"FILENAME2", std::string("B")}};
  library.add(late);
  SoundminerRow early;
  early.recid = 10;
  early.filepath = std::string("/lib/a.wav");
  early.description = std::monostate{};
  early.samplerate = std::monostate{};
  early.columns = {{"Category", std::monostate{}}, {"FILENAME2", std::string("A")}};
  library.add(early);

  Database database = open(library);
  ReadSettings settings;
  settings.match_criteria = {"Filename2", "category", "gain", "NoSuchColumn", "_Dirty", "SampleRate"};
  settings.rule_columns = {"filename2", "DURATION"};
  ASSERT_TRUE(gather_records(database, settings, sink_));
  EXPECT_EQ(ids(database), (std::vector<std::uint64_t>{10, 30}));
  const FileRecord& a = database.records[0][0];
  EXPECT_EQ(a.description, "");
  EXPECT_EQ(*a.data.find("Filename2"), "A");
  EXPECT_EQ(*a.data.find("filename2"), "A");
  EXPECT_EQ(*a.data.find("category"), "");  // NULL reads as empty text
  EXPECT_FALSE(a.data.contains("NoSuchColumn"));
  EXPECT_FALSE(a.data.contains("_Dirty"));
  EXPECT_EQ(*database.records[1][0].data.find("gain"), "48000");  // a REAL 48000.0
  EXPECT_EQ(*database.records[1][0].data.find("category"), "-3");
  // Fixed columns as extras: their own text form, NULL as empty text while the field reads 0.
  EXPECT_EQ(a.samplerate, 0u);
  EXPECT_EQ(*a.data.find("SampleRate"), "");
  EXPECT_EQ(*database.records[1][0].data.find("SampleRate"), "48000");
  EXPECT_EQ(*database.records[1][0].data.find("DURATION"), "0:02.500");
}

// A worker writes each row of its batch over the one before: what a row lacks (NULL, a blob, text
// that is not UTF-8) is never the value of the row read before it.
TEST_F(TableReaderTest, EachRowKeepsOnlyItsOwnExtraValues) {
  SoundminerDatabase library(dir_.path() / "Library.sqlite");
  library.exec("ALTER TABLE justinmetadata ADD COLUMN Untyped");  // no affinity: values keep their class
  const std::vector<test_support::SqlValue> takes = {
      std::string("a first take, long enough to live on the heap"),
      std::monostate{},
      std::int64_t{7},
      std::string("caf\xC3", 4),
      std::string("last"),
      std::string("blob to be")};
  for (const auto& take : takes) {
    SoundminerRow row;
    row.filepath = std::string("/lib/take.wav");
    row.columns = {{"Untyped", take}};
    library.add(row);
  }
  library.exec("UPDATE justinmetadata SET Untyped = x'00ff' WHERE recid = 6");

  Database database = open(library);
  ReadSettings settings;
  settings.match_criteria = {"Untyped"};
  ASSERT_TRUE(gather_records(database, settings, sink_));
  ASSERT_EQ(ids(database), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  const std::vector<std::optional<std::string>> expected = {
      "a first take, long enough to live on the heap", "", "7", std::nullopt, "last", std::nullopt};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto found = database.records[i][0].data.find("Untyped");
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, expected[i]) << "row " << i + 1;
  }
}

TEST_F(TableReaderTest, PlaylistProtection) {
  SoundminerDatabase library(dir_.path() / "Library.sqlite");
  for (int i = 1; i <= 4; ++i) library.add(fmt::format("/lib/{}.wav", i));
  library.add_playlist_entry(1, 2);
  library.add_playlist_entry(2, 2);
  library.add_playlist_entry(2, 4);
  Database database = open(library);
  ReadSettings settings;
  ASSERT_TRUE(gather_records(database, settings, sink_));
  EXPECT_EQ(ids(database), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  settings.safe_playlists = true;
  settings.safe_folders = {"/lib/3.wav"};
  ASSERT_TRUE(gather_records(database, settings, sink_));
  EXPECT_EQ(ids(database), (std::vector<std::uint64_t>{1}));
}

TEST_F(TableReaderTest, UnreadableDatabaseEndsTheReadAndKeepsThePreviousRecords) {
  SoundminerDatabase library(dir_.path() / "Library.sqlite");
  library.add("/lib/1.wav");
  Database database = open(library);
  ReadSettings settings;
  ASSERT_TRUE(gather_records(database, settings, sink_));
  ASSERT_EQ(database.records.size(), 1u);

  library.exec("DROP TABLE justinlinks");
  ASSERT_TRUE(gather_records(database, settings, sink_));  // playlists off: justinlinks is never read
  settings.safe_playlists = true;
  auto no_links = gather_records(database, settings, sink_);
  ASSERT_FALSE(no_links);
  EXPECT_NE(no_links.error().message.find("no such table: justinlinks"), std::string::npos);
  EXPECT_EQ(database.records.size(), 1u);

  settings.safe_playlists = false;
  library.exec("DROP TABLE justinmetadata");
  EXPECT_FALSE(gather_records(database, settings, sink_));
  EXPECT_EQ(database.records.size(), 1u);

  Database folders;
  EXPECT_EQ(gather_records(folders, settings, sink_).error().message,
            "error with configuration: No database connection available");
}

TEST_F(TableReaderTest, RowsOutsideTheRecordLimitsAreSkipped) {
  SoundminerDatabase library(dir_.path() / "Library.sqlite");
  // Columns without type affinity keep each value's own storage class.
  library.exec(
      "DROP TABLE justinmetadata; CREATE TABLE justinmetadata (recid INTEGER PRIMARY KEY, FilePath, "
      "Filename, "
      "Pathname, Duration, Description, Channels, BitDepth, SampleRate)");
  auto add = [&](SoundminerRow row) { library.add(row); };
  SoundminerRow good;
  good.filepath = std::string("/lib/good.wav");
  add(good);
  SoundminerRow negative = good;
  negative.channels = std::int64_t{-1};
  add(negative);
  SoundminerRow real_rate = good;
  real_rate.samplerate = 48000.0;
  add(real_rate);
  SoundminerRow number_path = good;
  number_path.filepath = std::int64_t{5};
  add(number_path);
  SoundminerRow bad_text = good;
  bad_text.description = std::string("caf\xC3", 4);
  add(bad_text);
  SoundminerRow big = good;
  big.bitdepth = std::int64_t{4294967296};
  add(big);
  SoundminerRow nulls;
  nulls.filepath = std::monostate{};
  nulls.channels = std::monostate{};
  add(nulls);

  Database database = open(library);
  ASSERT_TRUE(gather_records(database, ReadSettings{}, sink_));
  EXPECT_EQ(ids(database), (std::vector<std::uint64_t>{1, 7}));
  EXPECT_EQ(database.records[1][0].channels, 0u);
  EXPECT_EQ(database.records[1][0].path, "");
}

// Batches are converted in parallel and finish in any order; their progress still goes out in
// row order (a batch finishing early once sent 100 before 50).
TEST_F(TableReaderTest, ReportsProgressEvery1231RowsInOrder) {
  struct Case {
    int rows;
    std::vector<unsigned> percents;
  };
  std::vector<unsigned> many;
  for (int n = 1231; n <= 20000; n += 1231) many.push_back(static_cast<unsigned>(n * 100 / 20000));
  for (const Case& c : {Case{1230, {}}, Case{2462, {50, 100}}, Case{20000, many}}) {
    SoundminerDatabase library(dir_.path() / "Progress.sqlite");
    library.begin();
    for (int i = 0; i < c.rows; ++i) library.add(fmt::format("/lib/{}.wav", i));
    library.commit();
    Database database = open(library);
    sink_.clear();
    ASSERT_TRUE(gather_records(database, ReadSettings{}, sink_));
    auto subs = sink_.payloads("search-sub-status");
    ASSERT_EQ(subs.size(), c.percents.size() + 1) << c.rows;
    for (std::size_t i = 0; i < c.percents.size(); ++i) {
      EXPECT_EQ(subs[i]["stage"], "Gathering File Records");
      EXPECT_EQ(subs[i]["progress"], c.percents[i]);
      EXPECT_EQ(subs[i]["message"],
                fmt::format(" Processing Records into Memory: {}/{}", (i + 1) * 1231 - 1, c.rows));
    }
    EXPECT_EQ(subs.back()["progress"], 100);
    EXPECT_EQ(subs.back()["message"], "Complete");
    EXPECT_EQ(database.records.size(), static_cast<std::size_t>(c.rows));
  }
}

// The count taken at opening can be old: rows added since are read all the same, and the progress
// never passes 100.
TEST_F(TableReaderTest, RowsAddedAfterOpeningAreRead) {
  SoundminerDatabase library(dir_.path() / "Grown.sqlite");
  library.add("/lib/first.wav");
  Database database = open(library);
  library.begin();
  for (int i = 0; i < 2462; ++i) library.add(fmt::format("/lib/{}.wav", i));
  library.commit();
  sink_.clear();
  ASSERT_TRUE(gather_records(database, ReadSettings{}, sink_));
  EXPECT_EQ(database.records.size(), 2463u);
  auto subs = sink_.payloads("search-sub-status");
  ASSERT_EQ(subs.size(), 3u);
  for (const auto& sub : subs) EXPECT_LE(sub["progress"].get<unsigned>(), 100u);
}

TEST_F(TableReaderTest, FetchAllRows) {
  SoundminerDatabase library(dir_.path() / "Library.sqlite");
  library.add("/lib/a.wav");
  library.add("/lib/b.wav");
  Database database = open(library);
  EXPECT_EQ(*fetch_all_rows_int(database, "SELECT recid FROM justinmetadata ORDER BY recid"),
            (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(*fetch_all_rows_text(database, "SELECT FilePath FROM justinmetadata ORDER BY recid"),
            (std::vector<std::string>{"/lib/a.wav", "/lib/b.wav"}));
  EXPECT_FALSE(fetch_all_rows_int(database, "SELECT FilePath FROM justinmetadata"));
}

}  // namespace
}  // namespace velmara::sources
