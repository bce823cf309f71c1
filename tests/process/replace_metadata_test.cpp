// Replace Metadata on real Soundminer databases, read back with plain SQL: the argument record,
// the literal replacement, the path columns following each other, the folder list and the
// path hashes, the column mode, the status lines and the failures with what each leaves.
#include "process/replace_metadata.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/json_parse.h"
#include "process/literal_pattern.h"
#include "sqlite/connection.h"
#include "support/log_capture.h"
#include "support/recording_event_sink.h"
#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace velmara::process {
namespace {

using test_support::SoundminerDatabase;
using test_support::SoundminerRow;

// Builds the arguments for a run. Leaving `ids` out means every record may change, while an empty
// vector selects none: EmptyIdsGoesThroughEveryStepAndChangesNothing depends on that difference.
Metadata metadata(std::string find, std::string replace, std::string column, bool case_sensitive = true,
                  bool mark_dirty = false, std::optional<std::vector<std::int64_t>> ids = std::nullopt) {
  // The braces fill Metadata by position, in the same order as the array form of the JSON.
  // Swapping the two booleans or two of the strings would still compile.
  return {std::move(find), std::move(replace), std::move(column), case_sensitive, mark_dirty, std::move(ids)};
}

// Arguments come as an object or as an array in field order. An unknown key such as "x" is
// ignored, and `ids` may be absent or null. The messages are compared whole, so their wording is
// part of what callers get.
TEST(ReplaceMetadataArgs, ObjectsAndArraysAreReadAndBadFieldsRefused) {
  struct Case {
    std::string json;
    std::string error;  // empty: read
  } cases[] = {
      {R"({"find":"a","replace":"b","column":"Description","case_sensitive":true,"mark_dirty":false,"x":1})",
       ""},
      {R"(["a","b","Description",true,false])", ""},
      {R"(["a","b","Description",true,false,[1,-2]])", ""},
      {R"({"find":"a","replace":"b","column":"Description","case_sensitive":true,"mark_dirty":false,"ids":null})",
       ""},
      {R"({"find":"a","replace":"b","column":"Description","case_sensitive":true})",
       "missing field `mark_dirty`"},
      {R"({"find":"a","find":"b","replace":"b","column":"C","case_sensitive":true,"mark_dirty":false})",
       "duplicate field `find`"},
      {R"(["a","b","Description",true])", "invalid length 4, expected struct Metadata with 6 elements"},
      {R"({"find":"a","replace":"b","column":"C","case_sensitive":1,"mark_dirty":false})",
       "invalid type: integer `1`, expected a boolean"},
      {R"(["a","b","C",true,false,[9223372036854775808]])",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"(["a","b","C",true,false,[1.5]])", "invalid type: floating point `1.5`, expected i64"},
      {R"(["a",null,"C",true,false])", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    // The parser has to keep both "find" keys. A plain nlohmann parse holds one value per key, so
    // the reader would never see the duplicate it must refuse.
    auto read = Metadata::from_json_value(*app::parse_json_keeping_duplicates(c.json));
    if (c.error.empty()) {
      // gtest evaluates the streamed text only when the check fails, so error() is not touched on
      // a successful read.
      EXPECT_TRUE(read) << c.json << ": " << read.error().message;
    } else {
      // ASSERT, since the next line reads the error and there is none when the read succeeded.
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error().message, c.error) << c.json;
    }
  }
  // The booleans are the reverse of those in the table above, where only success is checked. Here
  // the values count, so two swapped fields would show.
  auto six = Metadata::from_json_value(Json::parse(R"(["a","b","C",false,true,[1,-2]])"));
  ASSERT_TRUE(six);
  EXPECT_EQ(six->ids, (std::vector<std::int64_t>{1, -2}));
  EXPECT_FALSE(six->case_sensitive);
  EXPECT_TRUE(six->mark_dirty);
  // Five elements leave `ids` without a value, which is not the same as an empty list.
  EXPECT_FALSE(Metadata::from_json_value(Json::parse(R"(["a","b","C",true,false])"))->ids);
}

// Neither text has any special meaning: ". * ( \" matches only itself, and "$1\1$0" is inserted
// unexpanded. Occurrences are taken from the left without overlap, so "aaaaa" with "aa" to "b"
// gives b, b and the leftover a. Ignoring case also covers letters outside ASCII, and bytes that
// are not valid UTF-8 pass through unchanged.
TEST(LiteralPattern, ReplacesExactlyTheFindTextAndInsertsTheReplacementAsItIs) {
  struct Case {
    std::string find;
    bool case_sensitive;
    std::string text;
    std::string replace;
    std::string expected;
  } cases[] = {
      {". * ( \\", true, "a. * ( \\b ab", "X", "aXb ab"},
      {".", true, "no stop", "X", "no stop"},
      {"Rain", true, "Rain rain RAIN", "$1\\1$0", "$1\\1$0 rain RAIN"},
      {"wav", false, "Rain.WAV", "wav", "Rain.wav"},
      {"aa", true, "aaaaa", "b", "bba"},
      {"heavy", true, "Heavy rain", "light", "Heavy rain"},
      {"éclair", false, "ÉCLAIR Éclair éclair", "x", "x x x"},
      {"Rain", true,
       "\xff"
       "Rain\xfe"
       "Rain\xc3",
       "", "\xff\xfe\xc3"},
  };
  for (const auto& c : cases) {
    // The pattern holds only the find text and the case rule. The replacement is given on each
    // call, so one compiled pattern can serve many rows.
    auto pattern = LiteralPattern::compile(c.find, c.case_sensitive);
    ASSERT_TRUE(pattern) << c.find;
    EXPECT_EQ(pattern->replace_all(c.text, c.replace), c.expected) << c.find << " in " << c.text;
  }
  // Two million letters are fewer bytes than the limit in the message, so it is the compiled form
  // that is measured. The refusal comes from compile(), before any text is searched.
  auto huge = LiteralPattern::compile(std::string(2'000'000, 'a'), true);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "Compiled regex exceeds size limit of 8388608 bytes.");
}

// A new Filename reaches FilePath only if FilePath ends with the old name, case included: "rain
// heavy.wav" does not end with "Rain Heavy.wav" and stays. A new Pathname reaches FilePath only if
// FilePath starts with the old folder. A new FilePath sets both others, and the folder keeps its
// trailing separator only if it had one before: "D:\SFX\Rain" becomes "D:\SFX\Storm", while
// "D:\SFX\Rain\" becomes "D:\SFX\Storm\".
TEST(ReplaceInRow, TheOtherPathColumnsFollow) {
  struct Case {
    PathColumn column;
    std::string find, replace;
    // The texts stand in the order file path, file name, folder.
    PathTexts before;
    std::optional<PathTexts> after;  // none: the row stays
  } cases[] = {
      {PathColumn::filename,
       "Heavy",
       "Light",
       {"D:\\SFX\\Rain Heavy.wav", "Rain Heavy.wav", "D:\\SFX\\"},
       PathTexts{"D:\\SFX\\Rain Light.wav", "Rain Light.wav", "D:\\SFX\\"}},
      {PathColumn::filename,
       "Heavy",
       "Light",
       {"D:\\SFX\\rain heavy.wav", "Rain Heavy.wav", "D:\\SFX\\"},
       PathTexts{"D:\\SFX\\rain heavy.wav", "Rain Light.wav", "D:\\SFX\\"}},
      {PathColumn::pathname,
       "Rain",
       "Weather",
       {"D:\\SFX\\Rain\\Drops.wav", "Drops.wav", "D:\\SFX\\Rain\\"},
       PathTexts{"D:\\SFX\\Weather\\Drops.wav", "Drops.wav", "D:\\SFX\\Weather\\"}},
      {PathColumn::pathname,
       "Rain",
       "Weather",
       {"E:\\Other\\Drops.wav", "Drops.wav", "D:\\SFX\\Rain\\"},
       PathTexts{"E:\\Other\\Drops.wav", "Drops.wav", "D:\\SFX\\Weather\\"}},
      {PathColumn::file_path,
       "Rain",
       "Storm",
       {"D:\\SFX\\Rain\\Drops.wav", "Drops.wav", "D:\\SFX\\Rain"},
       PathTexts{"D:\\SFX\\Storm\\Drops.wav", "Drops.wav", "D:\\SFX\\Storm"}},
      {PathColumn::file_path,
       "Rain",
       "Storm",
       {"D:\\SFX\\Rain\\Drops.wav", "Drops.wav", "D:\\SFX\\Rain\\"},
       PathTexts{"D:\\SFX\\Storm\\Drops.wav", "Drops.wav", "D:\\SFX\\Storm\\"}},
      {PathColumn::file_path,
       "Rain",
       "Storm",
       {"/SFX/Rain/Drops.wav", "Drops.wav", "/SFX/Rain/"},
       PathTexts{"/SFX/Storm/Drops.wav", "Drops.wav", "/SFX/Storm/"}},
      {PathColumn::file_path,
       "/",
       "",
       {"/Drops.wav", "Drops.wav", "/"},
       PathTexts{"Drops.wav", "Drops.wav", ""}},
      {PathColumn::file_path, "x", "y", {"/a/x.wav", "", ""}, PathTexts{"/a/y.wav", "y.wav", "/a"}},
      {PathColumn::filename, "Heavy", "Heavy", {"/a/Heavy.wav", "Heavy.wav", "/a/"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto pattern = LiteralPattern::compile(c.find, true);
    // The rowid 7 plays no part in the replacement. It is handed back so that the caller knows
    // which row to write.
    auto change = replace_in_row(7, c.before, c.column, *pattern, c.replace);
    // A replacement that gives the same text yields no change at all, as in the Heavy to Heavy
    // case, so such a row is neither written nor counted as changed.
    ASSERT_EQ(change.has_value(), c.after.has_value()) << c.before.file_path;
    if (!change) continue;
    EXPECT_EQ(change->rowid, 7);
    EXPECT_EQ(change->before, c.before);
    EXPECT_EQ(change->after, *c.after) << c.before.file_path;
  }
}

// The results are matched to their rows by position. The last id, -1, is the smallest, so a result
// sorted by rowid would already fail at index 0.
TEST(PathHashes, KeepTheOrderOfTheInput) {
  std::vector<std::pair<std::int64_t, std::string>> paths;
  for (int i = 0; i < 5000; ++i) paths.emplace_back(i, "/SFX/" + std::to_string(i));
  paths.emplace_back(-1, "/SFX/Weather/Drops.wav");
  auto hashes = path_hashes(paths);
  ASSERT_TRUE(hashes);
  ASSERT_EQ(hashes->size(), paths.size());
  // Only the ids are compared here. A hash value is checked for the last path alone.
  for (std::size_t i = 0; i < paths.size(); ++i) ASSERT_EQ((*hashes)[i].rowid, paths[i].first);
  // sha1sum of the same bytes.
  EXPECT_EQ(hashes->back().hash, "e045adad13bebc644577433dba1b17b849e7ed23");
}

// Runs a replacement on a library file and reads the file back. add() fills the library, run()
// opens it as a source and sends its events to `sink_`, and query() looks at the result through a
// connection of its own. Each test gets a new folder, library and sink.
class ReplaceMetadataRun : public ::testing::Test {
 protected:
  ReplaceMetadataRun() : library_(dir_.path() / "Library.sqlite") {}

  // Returns the recid, which the tests pass as one of the `ids` or use to find the row again. Only
  // the path and description are set here; the expected rows show Filename and Pathname filled to
  // match the path.
  std::int64_t add(std::string path, std::string description = "") {
    SoundminerRow row;
    row.filepath = std::move(path);
    row.description = std::move(description);
    return library_.add(row);
  }
  // Opens the source anew for each run and hands the result back unjudged, so that a test can
  // expect success or examine the error.
  Result<void> run(const Metadata& data) {
    auto opened = sources::open_source(library_.url(), false);
    EXPECT_TRUE(opened) << opened.error().message;
    return replace_metadata(*opened, data, sink_);
  }
  // One line per row: the columns asked for, joined by "|" (NULL as "NULL").
  std::vector<std::string> query(const std::string& sql) {
    // A separate read-only connection sees only what the run committed, which is what the failure
    // test relies on.
    auto db = sqlite::Connection::open(library_.file(), {.read_only = true});
    auto statement = db->prepare(sql);
    EXPECT_TRUE(statement) << statement.error().message;
    std::vector<std::string> out;
    // step() gives a result holding whether there is a row; false ends the loop. Most callers give
    // no ORDER BY and expect the rows in the order they were added.
    while (*statement->step()) {
      std::string line;
      for (int i = 0; i < statement->column_count(); ++i)
        line += (i ? "|" : "") + (statement->is_null(i) ? std::string("NULL") : statement->column_text(i));
      out.push_back(line);
    }
    return out;
  }
  // The order is by bytes: "/SFX/Weather Old/" precedes "/SFX/Weather/" because a space sorts
  // before a slash, and "/SFX/rain/" comes last because capitals sort before small letters.
  std::vector<std::string> folders() {
    return query("SELECT Pathname FROM justinrdb_Pathname ORDER BY Pathname");
  }

  // Must stay above `library_`: members are constructed in this order, and the library's file lies
  // in this folder. Destruction runs in reverse, so the library goes first.
  test_support::TempDir dir_;
  SoundminerDatabase library_;
  // Events pile up over several runs, so a test that looks at one run among several calls clear()
  // before it.
  test_support::RecordingEventSink sink_;
};

// Four rows, four outcomes: a name whose path follows, a matching row left out of `ids`, a name
// its path doesn't end with, and a listed row without the find text. Changed rows become dirty,
// but only one whose FilePath changed gets a new hash.
TEST_F(ReplaceMetadataRun, FilenameChangeCarriesOverToFilePathHashAndDirtyFlag) {
  const auto heavy = add("/SFX/Rain Heavy.wav");
  const auto unchecked = add("/SFX/Wind Heavy.wav");
  const auto odd = add("/SFX/other.wav");
  // Makes Filename disagree with the end of FilePath, so the replacement changes the name alone.
  library_.exec(
      fmt::format("UPDATE justinmetadata SET Filename = 'Thunder Heavy.wav' WHERE recid = {}", odd));
  const auto untouched = add("/SFX/Calm.wav");
  test_support::LogCapture log;
  ASSERT_TRUE(run(metadata("Heavy", "Light", "Filename", true, true, std::vector{heavy, odd, untouched})));
  EXPECT_EQ(query("SELECT recid, FilePath, Filename, Pathname, _Dirty, _FilePathHash FROM justinmetadata"),
            (std::vector<std::string>{
                fmt::format(
                    "{}|/SFX/Rain Light.wav|Rain Light.wav|/SFX/|1|46a5b85754181f5a30e90a7a13fe900f4ce2d8f4",
                    heavy),
                fmt::format("{}|/SFX/Wind Heavy.wav|Wind Heavy.wav|/SFX/|0|NULL", unchecked),
                fmt::format("{}|/SFX/other.wav|Thunder Light.wav|/SFX/|1|NULL", odd),
                fmt::format("{}|/SFX/Calm.wav|Calm.wav|/SFX/|0|NULL", untouched),
            }));
  EXPECT_EQ(sink_.status_lines("search-status"), (std::vector<std::string>{
                                        "Metadata Replacement 0 Replacing 'Heavy' with 'Light' in Filename",
                                        "Final Checks 100 Replaced 'Heavy' with 'Light' in Filename",
                                    }));
  // Two records are updated but the hash count is 0/1, since the path of the `odd` row stays as it
  // was.
  EXPECT_EQ(sink_.status_lines("search-sub-status"), (std::vector<std::string>{
                                            "Metadata Replacement 10 Finding records...",
                                            "Metadata Replacement 30 Updating 2 records...",
                                            "Metadata Replacement 60 Updating file path hashes...",
                                            "Metadata Replacement 60 Updating file path hashes: 0/1",
                                            "Metadata Replacement 100 Replacement completed successfully",
                                        }));
  // Other parts may log during the run, so only this target is compared. The listed row without
  // "Heavy" is not among the found ones, hence 2 of 2 and not 2 of 3.
  std::vector<std::string> logged;
  for (const auto& entry : log.entries())
    if (entry.target == "velmara_lib::commands") logged.push_back(entry.message);
  EXPECT_EQ(logged, (std::vector<std::string>{"Replace: 2 of 2 found records change", "Replace Ended"}));
}

// Find and replacement are equal here, yet "WAV" becomes "wav". Skipping a run because the two
// texts match would lose this change; what counts is whether the row's text differs afterwards.
TEST_F(ReplaceMetadataRun, CaseBlindReplacementThatOnlyChangesCaseStillWritesAndMarksDirty) {
  add("/SFX/Rain.WAV");
  ASSERT_TRUE(run(metadata("wav", "wav", "Filename", false, true)));
  EXPECT_EQ(query("SELECT FilePath, Filename, _Dirty, _FilePathHash IS NOT NULL FROM justinmetadata"),
            (std::vector<std::string>{"/SFX/Rain.wav|Rain.wav|1|1"}));
}

TEST_F(ReplaceMetadataRun, FolderListRenamesOnlyFoldersNoRecordStillHolds) {
  add("/SFX/Rain/a.wav");
  add("/SFX/Rain/b.wav");
  const auto partial = add("/SFX/Rain Old/a.wav");
  const auto stays = add("/SFX/Rain Old/b.wav");
  add("/SFX/rain/c.wav");
  add("/SFX/Dry/d.wav");
  // Every recid but one, so that "/SFX/Rain Old/" loses one record and keeps the other.
  std::vector<std::int64_t> checked;
  for (const auto& line : query("SELECT recid FROM justinmetadata")) checked.push_back(std::stoll(line));
  std::erase(checked, stays);
  ASSERT_TRUE(run(metadata("rain", "Weather", "Pathname", false, false, checked)));
  // "/SFX/Rain/" emptied: renamed. "/SFX/Rain Old/" still holds a record: the new folder is added
  // beside it. "/SFX/rain/" emptied too, but its new text is listed already: the rename is skipped.
  EXPECT_EQ(folders(), (std::vector<std::string>{"/SFX/Dry/", "/SFX/Rain Old/", "/SFX/Weather Old/",
                                                 "/SFX/Weather/", "/SFX/rain/"}));
  EXPECT_EQ(query(fmt::format("SELECT FilePath, Pathname FROM justinmetadata WHERE recid IN ({}, {})",
                              partial, stays)),
            (std::vector<std::string>{"/SFX/Weather Old/a.wav|/SFX/Weather Old/",
                                      "/SFX/Rain Old/b.wav|/SFX/Rain Old/"}));
  // The four are a.wav and b.wav from "/SFX/Rain/", the checked one from "/SFX/Rain Old/" and
  // c.wav from "/SFX/rain/". The unchecked record and the one in "/SFX/Dry/" keep no hash.
  EXPECT_EQ(query("SELECT COUNT(*) FROM justinmetadata WHERE _FilePathHash IS NOT NULL"),
            (std::vector<std::string>{"4"}));
}

// The spelling of the column chooses the mode: "FilePath" carries the other path columns along,
// while "filepath" is treated like any other column. In that mode the hash, the dirty flag and the
// folder list stay untouched, even with `mark_dirty` set.
TEST_F(ReplaceMetadataRun, ColumnModeChangesThatColumnAloneWhateverMarkDirtySays) {
  add("/SFX/Rain/a.wav", "Rain on a roof, rain");
  add("/SFX/Dry/b.wav", "dry");
  ASSERT_TRUE(run(metadata("Rain", "$1\\1", "filepath", true, true)));
  ASSERT_TRUE(run(metadata("rain", "Storm", "Description", false, true)));
  EXPECT_EQ(
      query("SELECT FilePath, Filename, Pathname, Description, _Dirty, _FilePathHash FROM justinmetadata"),
      (std::vector<std::string>{"/SFX/$1\\1/a.wav|a.wav|/SFX/Rain/|Storm on a roof, Storm|0|NULL",
                                "/SFX/Dry/b.wav|b.wav|/SFX/Dry/|dry|0|NULL"}));
  EXPECT_EQ(folders(), (std::vector<std::string>{"/SFX/Dry/", "/SFX/Rain/"}));
}

// Rows are found in SQL first and rewritten by the pattern afterwards, and the two fold case
// differently. "ÉCLAIR only" is not found, because É and é differ to the search. The second row is
// found through its "éclair", and then the pattern replaces both spellings.
TEST_F(ReplaceMetadataRun, SqlFindsByAsciiCaseOnlyYetFoundRowsChangeInAnyCase) {
  add("/a.wav", "ÉCLAIR only");
  add("/b.wav", "éclair and ÉCLAIR");
  ASSERT_TRUE(run(metadata("éclair", "x", "Description", false)));
  EXPECT_EQ(query("SELECT Description FROM justinmetadata"),
            (std::vector<std::string>{"ÉCLAIR only", "x and x"}));
}

TEST_F(ReplaceMetadataRun, InvalidUtf8KeepsEveryByteOutsideTheOccurrences) {
  add("/a.wav");
  // The cast stores the bytes as text without checking them, which a normal string insert through
  // JSON or similar would not allow to be relied on.
  library_.exec("UPDATE justinmetadata SET Description = CAST(X'FF5261696EFE' AS TEXT)");  // \xff Rain \xfe
  ASSERT_TRUE(run(metadata("Rain", "Snow", "Description")));
  // hex() shows the stored bytes themselves: 52 61 69 6E (Rain) became 53 6E 6F 77 (Snow), with FF
  // and FE still around it.
  EXPECT_EQ(query("SELECT hex(Description) FROM justinmetadata"), (std::vector<std::string>{"FF536E6F77FE"}));
}

TEST_F(ReplaceMetadataRun, EmptyIdsGoesThroughEveryStepAndChangesNothing) {
  add("/SFX/Rain/a.wav");
  // One column for each mode: Pathname carries the other path columns along, Description stands
  // alone.
  for (const char* column : {"Pathname", "Description"}) {
    sink_.clear();
    // "/SFX/Rain/" contains an "a", so in the Pathname run only the empty list keeps the row from
    // changing.
    ASSERT_TRUE(run(metadata("a", "b", column, true, true, std::vector<std::int64_t>{})));
    EXPECT_EQ(sink_.status_lines("search-status").back(),
              fmt::format("Final Checks 100 Replaced 'a' with 'b' in {}", column));
  }
  EXPECT_EQ(query("SELECT FilePath, Pathname, _Dirty FROM justinmetadata"),
            (std::vector<std::string>{"/SFX/Rain/a.wav|/SFX/Rain/|0"}));
  EXPECT_EQ(folders(), (std::vector<std::string>{"/SFX/Rain/"}));
}

TEST_F(ReplaceMetadataRun, HashWritesReportEveryTenThousand) {
  // The recursion starts at 1 and adds rows while i is below 25000, so it ends with exactly 25000
  // rows, all without a hash.
  library_.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25000) "
      "INSERT INTO justinmetadata (FilePath, Filename, Pathname) SELECT '/SFX/Rain/' || i || '.wav', i || "
      "'.wav', "
      "'/SFX/Rain/' FROM n");
  ASSERT_TRUE(run(metadata("Rain", "Snow", "FilePath")));
  std::vector<std::string> hash_lines;
  // The colon tells the counting lines from the "Updating file path hashes..." line sent before
  // them.
  for (const auto& line : sink_.status_lines("search-sub-status"))
    if (line.find("hashes:") != std::string::npos) hash_lines.push_back(line);
  // The percentages fit 60 + 35 × done / total: 10000 of 25000 gives 74 and 20000 gives 88. The
  // end brings no line of its own, as 25000 is not a multiple of 10000.
  EXPECT_EQ(hash_lines,
            (std::vector<std::string>{"Metadata Replacement 60 Updating file path hashes: 0/25000",
                                      "Metadata Replacement 74 Updating file path hashes: 10000/25000",
                                      "Metadata Replacement 88 Updating file path hashes: 20000/25000"}));
  EXPECT_EQ(
      query(
          "SELECT COUNT(*) FROM justinmetadata WHERE _FilePathHash IS NOT NULL AND Pathname = '/SFX/Snow/'"),
      (std::vector<std::string>{"25000"}));
}

// The paths and the folder list are committed together, so a refused folder update also takes back
// the new FilePath. Hashes are written after that commit: when they are refused, the new path and
// folder stay beside the old hash.
TEST_F(ReplaceMetadataRun, FailuresEndTheRunAndKeepOnlyWhatWasCommitted) {
  struct Case {
    std::string setup;  // SQL run before
    Metadata data;
    std::string error;
    // False for arguments refused before the run starts. A column that only the database finds to
    // be missing fails later, after the first status was sent.
    bool events;           // any status event sent
    std::string filepath;  // FilePath afterwards
    std::string hash;      // _FilePathHash afterwards
    std::string folder;    // the folder list afterwards
  } cases[] = {
      {"", metadata("", "x", "FilePath"), "Nothing to find", false, "/SFX/Rain/a.wav", "old", "/SFX/Rain/"},
      {"", metadata("Rain", "x", "recid"), "The column recid is Soundminer's own and can't be replaced",
       false, "/SFX/Rain/a.wav", "old", "/SFX/Rain/"},
      {"", metadata("old", "x", "_FilePathHash"),
       "The column _FilePathHash is Soundminer's own and can't be replaced", false, "/SFX/Rain/a.wav", "old",
       "/SFX/Rain/"},
      {"", metadata("Rain", "x", "'FilePath'"), "Database query failed: no such column: 'FilePath'", true,
       "/SFX/Rain/a.wav", "old", "/SFX/Rain/"},
      {"CREATE TRIGGER refuse BEFORE UPDATE OF _FilePathHash ON justinmetadata BEGIN SELECT RAISE(ABORT, 'no "
       "hash'); END",
       metadata("Rain", "Snow", "FilePath"),
       "Failed to update _FilePathHash: error returned from database: (code: 1811) no hash", true,
       "/SFX/Snow/a.wav", "old", "/SFX/Snow/"},
      {"CREATE TRIGGER refuse BEFORE UPDATE ON justinrdb_Pathname BEGIN SELECT RAISE(ABORT, 'no folder'); "
       "END",
       metadata("Rain", "Snow", "FilePath"),
       "Updating the folder list failed: error returned from database: (code: 1811) no folder", true,
       "/SFX/Rain/a.wav", "old", "/SFX/Rain/"},
      {"CREATE TRIGGER refuse BEFORE UPDATE OF FilePath ON justinmetadata BEGIN SELECT RAISE(ABORT, 'no "
       "path'); END",
       metadata("Rain", "Snow", "FilePath"),
       "Update failed: error returned from database: (code: 1811) no path", true, "/SFX/Rain/a.wav", "old",
       "/SFX/Rain/"},
  };
  for (const auto& c : cases) {
    // Built on the fixture's own path, because run() and query() go there. Each case expects
    // exactly one row and one folder, so nothing of the case before may remain.
    SoundminerDatabase fresh(library_.file());
    fresh.add("/SFX/Rain/a.wav");
    // A recognisable value that no hash can equal, so an untouched hash can be told from a
    // rewritten one.
    fresh.exec("UPDATE justinmetadata SET _FilePathHash = 'old'");
    // The triggers come after the row is prepared. The one on _FilePathHash would otherwise refuse
    // the UPDATE just above.
    if (!c.setup.empty()) fresh.exec(c.setup);
    sink_.clear();
    auto ran = run(c.data);
    ASSERT_FALSE(ran) << c.error;
    EXPECT_EQ(ran.error().message, c.error);
    EXPECT_EQ(sink_.events().empty(), !c.events) << c.error;
    EXPECT_EQ(query("SELECT FilePath, _FilePathHash FROM justinmetadata"),
              (std::vector<std::string>{c.filepath + "|" + c.hash}))
        << c.error;
    EXPECT_EQ(folders(), (std::vector<std::string>{c.folder})) << c.error;
    // A failed run never reaches "Final Checks": its last main status, if it sent one, is still
    // the opening line.
    EXPECT_TRUE(sink_.status_lines("search-status").empty() ||
                sink_.status_lines("search-status").back().starts_with("Metadata Replacement 0"));
  }
  // The arguments are valid here, so the error can come only from the source, a default Database
  // with no SQLite pool behind it.
  auto not_sqlite = replace_metadata(sources::Database{}, metadata("Rain", "x", "FilePath"), sink_);
  ASSERT_FALSE(not_sqlite);
  EXPECT_EQ(not_sqlite.error().message, "error with configuration: Database is not a SQLite pool");
}

}  // namespace
}  // namespace velmara::process
