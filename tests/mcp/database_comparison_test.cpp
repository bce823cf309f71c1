// compare_databases: the text hash against known SipHash-1-3 values, the sound key, and whole
// comparisons of small generated databases: overlaps, percents cut to one decimal, the 90 % rule,
// libraries, and the refusals.
#include "mcp/database_comparison.h"

#include <gtest/gtest.h>

#include <fstream>

#include "mcp/sip_hash.h"
#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace velmara::mcp {
namespace {

namespace fs = std::filesystem;
using test_support::SoundminerRow;

// Pins down database comparison by writing small databases into a temporary folder and checking
// the answers that come back. Two plain tests fix text_hash and sound_key on their own. The
// fixture tests then build files with write or write_sounds and pass the paths to compare, which
// unwraps the answer or records a failure. Several answers are checked as dumped text, so key
// order, list order and number format count as well as values. The refusal test calls the
// functions directly, because it needs their errors.
TEST(TextHash, IsSipHashOneThreeWithZeroKeysOverTheBytesAndATerminator) {
  struct Case {
    std::string text;
    std::uint64_t hash;
  };
  // SipHash takes its input in 8-byte words, so texts of 7, 8 and 15 bytes sit at the word edges,
  // where a slip in padding or length would show.
  for (const Case& c :
       {Case{"", 3476900567878811119ull}, Case{"Door.wav", 3930640731835641189ull},
        Case{"abcdefg", 2492161047327640297ull}, Case{"abcdefgh", 6689927370435554326ull},
        Case{"abcdefghijklmno", 4540019386538082409ull}, Case{"\u03a3", 8876612935885307767ull},
        Case{"/SFX/Rain/Heavy rain loop 01.wav", 9106056594084019605ull}})
    EXPECT_EQ(text_hash(c.text), c.hash) << c.text;
}

TEST(SoundKey, IsTheLowerCasedStemAndTheDuration) {
  EXPECT_EQ(sound_key("Door.wav", "1.5"), sound_key("DOOR.flac", "1.5"));
  // The key is stem, NUL, duration: 6 + 1 + 3 = 10 bytes. The length is passed because a plain C
  // string would end at the NUL, and the literal is split because "\01" would be read as one octal
  // escape.
  EXPECT_EQ(sound_key("Door.1.wav", "1.5"), std::string("door.1\0"
                                                        "1.5",
                                                        10));
  // Just the last extension is dropped, so "door" and "door.1" stay different sounds.
  EXPECT_NE(sound_key("Door.wav", "1.5"), sound_key("Door.1.wav", "1.5"));
  // Durations are compared as text, not as numbers: 1.5 and 1.50 give different keys.
  EXPECT_NE(sound_key("Door.wav", "1.5"), sound_key("Door.wav", "1.50"));
  // Lower-casing must reach beyond ASCII. The ä takes two bytes in UTF-8, so the key is 2 + 4 + 1
  // = 7 bytes with an empty duration.
  EXPECT_EQ(sound_key("ÄNGEL", ""), std::string("ängel\0", 7));
  EXPECT_EQ(sound_key("", ""), std::string(1, '\0'));
}

class CompareDatabasesTest : public ::testing::Test {
 protected:
  // A database of rows {filepath, duration, library}; a null library leaves the column NULL.
  std::string write(const std::string& name,
                    const std::vector<std::tuple<std::string, std::string, test_support::SqlValue>>& rows) {
    fs::path file = dir.path() / name;
    test_support::SoundminerDatabase db(file);
    for (const auto& [path, duration, library] : rows) {
      SoundminerRow row;
      row.filepath = path;
      row.duration = duration;
      row.columns = {{"Library", library}};
      db.add(row);
    }
    return file.string();
  }
  // `count` sounds named <prefix><n>.wav, n from `first`.
  std::string write_sounds(const std::string& name, const std::string& folder, int first, int count) {
    // The folder changes the path but not the file name, so two databases with different folders
    // and overlapping numbers share sounds without sharing files.
    std::vector<std::tuple<std::string, std::string, test_support::SqlValue>> rows;
    for (int n = first; n < first + count; ++n)
      rows.emplace_back(fmt::format("/{}/s{}.wav", folder, n), "1.0", std::monostate());
    return write(name, rows);
  }
  McpJson compare(const std::vector<std::string>& paths) {
    ToolOutcome answer = compare_databases_at(paths);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // After an error the caller goes on with a null value.
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : McpJson();
  }

  test_support::TempDir dir;
};

TEST_F(CompareDatabasesTest, FilesSoundsAndLibrariesOfAPair) {
  std::string main = write("Main.sqlite", {{"/SFX/Door.wav", "1.5", "Doors"},
                                           {"/SFX/Door.wav", "1.5", "Doors"},
                                           {"/SFX/Wind.wav", "1.5", "  "},
                                           {"/SFX/Rain.wav", "1.5", "sfx"},
                                           {"/SFX/Bell.wav", "1.5", "SFX"}});
  // Wind keeps its path but changes its duration text, while Door changes folder, case and
  // extension but keeps its sound. This makes same_files and same_sounds count different rows,
  // though both come to 2.
  std::string other = write("Other.old.sqlite", {{"/Copies/DOOR.flac", "1.5", "Doors"},
                                                 {"/SFX/Wind.wav", "1.50", "SFX"},
                                                 {"/SFX/Bell.wav", "1.5", std::monostate()}});
  McpJson answer = compare({main, other});
  // The repeated Door row counts as a record but not as another sound, hence 5 and 4. Blank and
  // NULL libraries are left out, "SFX" and "sfx" stay apart, and libraries with equal counts come
  // in byte order.
  EXPECT_EQ(
      answer["databases"].dump(),
      R"([{"distinct_sounds":4,"name":"Main","records":5,"top_libraries":[{"library":"Doors","records":2},)"
      R"({"library":"SFX","records":1},{"library":"sfx","records":1}]},)"
      R"({"distinct_sounds":3,"name":"Other.old","records":3,"top_libraries":[{"library":"Doors","records":1},)"
      R"({"library":"SFX","records":1}]}])");
  // Door.wav and DOOR.flac are one sound, Wind at 1.5 and 1.50 two; Wind's and Bell's paths are shared.
  EXPECT_EQ(
      answer["pairs"].dump(),
      R"([{"databases":["Main","Other.old"],"percent_of_first_in_second":50.0,)"
      R"("percent_of_second_in_first":66.6,"same_files":2,"same_sounds":2,"shared_libraries":["Doors","SFX"]}])");
  // 2 of 4 sounds is 50.0 and 2 of 3 is 66.6, cut rather than rounded to 66.7; both are below the
  // 90 % rule.
  EXPECT_EQ(answer["mostly_contained"], McpJson::array());
  EXPECT_EQ(
      answer["note"],
      "same_files: identical file paths. same_sounds: same file name (any extension) and length, so copies "
      "in other folders or formats count too.");
}

TEST_F(CompareDatabasesTest, MostlyContainedNeedsNinetyPercentExactly) {
  std::string ten = write_sounds("Ten.sqlite", "a", 0, 10);
  std::string nine_of_ten = write_sounds("NineOfTen.sqlite", "b", 0, 9);
  std::string nine = write_sounds("Nine.sqlite", "c", 100, 9);
  std::string eight_of_nine = write_sounds("EightOfNine.sqlite", "d", 100, 8);
  McpJson answer = compare({ten, nine_of_ten, nine, eight_of_nine});
  // Four databases give 4 * 3 / 2 = 6 pairs in the order 0-1, 0-2, 0-3, 1-2, 1-3, 2-3. The ASSERT
  // guards the indexes used below.
  ASSERT_EQ(answer["pairs"].size(), 6u);
  EXPECT_EQ(answer["pairs"][0]["percent_of_first_in_second"].dump(), "90.0");
  EXPECT_EQ(answer["pairs"][0]["percent_of_second_in_first"].dump(), "100.0");
  // Pair 5 is Nine with EightOfNine: 8 / 9 = 88.88…, cut to 88.8, so that direction is missing
  // from mostly_contained.
  EXPECT_EQ(answer["pairs"][5]["percent_of_first_in_second"].dump(), "88.8");
  EXPECT_EQ(answer["pairs"][1]["percent_of_first_in_second"].dump(), "0.0");
  // Both directions of a pair are judged separately, and exactly 90 is enough. The sentences print
  // the percent without the decimal that the pair fields carry.
  EXPECT_EQ(answer["mostly_contained"],
            McpJson::array({"Ten is 90% contained in NineOfTen", "NineOfTen is 100% contained in Ten",
                            "EightOfNine is 100% contained in Nine"}));
}

TEST_F(CompareDatabasesTest, OneDatabaseTwiceAndDatabasesWithoutRowsOrLibraries) {
  std::string main =
      write("Main.sqlite", {{"/SFX/Door.wav", "1.5", "Doors"}, {"/SFX/Bell.wav", "2", "Doors"}});
  // A path given twice is not merged: it forms a pair with itself, and each direction adds its own
  // sentence, so the same text appears twice.
  McpJson twice = compare({main, main});
  EXPECT_EQ(twice["pairs"][0]["same_files"], 2);
  EXPECT_EQ(twice["pairs"][0]["same_sounds"], 2);
  EXPECT_EQ(twice["mostly_contained"],
            McpJson::array({"Main is 100% contained in Main", "Main is 100% contained in Main"}));

  std::string empty = write("Empty.sqlite", {});
  std::string bare = (dir.path() / "Bare.sqlite").string();
  {
    // The inner scope ends the writer's life before the comparison opens the file. With filepath
    // set to NULL the row still counts as a record but has no path to match.
    test_support::SoundminerDatabase db(bare);
    db.exec("ALTER TABLE justinmetadata DROP COLUMN Library");
    db.add("/SFX/Door.wav");
    db.exec("UPDATE justinmetadata SET filepath = NULL");
  }
  McpJson answer = compare({main, empty, bare});
  EXPECT_EQ(answer["databases"][1]["distinct_sounds"], 0);
  EXPECT_EQ(answer["databases"][2]["records"], 1);
  EXPECT_EQ(answer["databases"][2]["top_libraries"], McpJson::array());
  // Pair 1 is Main with Bare, as the pairs run 0-1, 0-2, 1-2.
  EXPECT_EQ(answer["pairs"][1]["percent_of_second_in_first"].dump(), "0.0");
  EXPECT_EQ(answer["pairs"][1]["same_files"], 0);
  EXPECT_EQ(answer["pairs"][1]["shared_libraries"], McpJson::array());
  EXPECT_EQ(answer["mostly_contained"], McpJson::array());
}

TEST_F(CompareDatabasesTest, RefusalsAndTheFirstUnreadableDatabase) {
  std::string main = write_sounds("Main.sqlite", "a", 0, 2);
  // Entries that are not strings are dropped, while order and duplicates are kept.
  EXPECT_EQ(compare_paths_argument(McpJson{{"paths", McpJson::array({main, 5, main})}}),
            (std::vector<std::string>{main, main}));
  // Missing, mistyped and null arguments end in the same refusal as a list that is too short or,
  // with 13 paths, too long.
  for (const McpJson& arguments :
       {McpJson{{"paths", McpJson::array({main})}}, McpJson{{"paths", McpJson::array()}}, McpJson::object(),
        McpJson{{"paths", main}}, McpJson(nullptr),
        McpJson{{"paths", McpJson(std::vector<std::string>(13, main))}}})
    EXPECT_EQ(compare_databases_at(compare_paths_argument(arguments)).error(), "Give 2 to 12 database paths")
        << arguments.dump();

  std::string gone = (dir.path() / "gone.sqlite").string();
  auto missing = compare_databases_at({main, gone});
  ASSERT_FALSE(missing);
  // rfind with position 0 tests for a prefix, leaving the reason after the colon free to vary.
  EXPECT_EQ(missing.error().rfind("Couldn't read " + gone + ": ", 0), 0u) << missing.error();
  // A failed read must not leave a new, empty database behind.
  EXPECT_FALSE(fs::exists(gone));

  std::string no_table = (dir.path() / "NoTable.sqlite").string();
  sqlite::Connection::open(no_table, {.create = true})->exec("CREATE TABLE other (x)");
  // Both paths are unreadable here, so the error shows that the first one in the given order is
  // reported.
  auto unreadable = compare_databases_at({no_table, gone});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().rfind("Couldn't read " + no_table + ": ", 0), 0u) << unreadable.error();
  EXPECT_NE(unreadable.error().find("justinmetadata"), std::string::npos) << unreadable.error();
}

}  // namespace
}  // namespace velmara::mcp
