// Results for the page: key order, reason order, computed entries, number forms, the reply's
// groups whatever their sizes, progress.
#include "results/frontend_records.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "support/recording_event_sink.h"

namespace velmara::results {
namespace {

using sources::FileRecord;
using sources::RecordGroups;
using test_support::RecordingEventSink;
using A = sources::Algorithm;

// Turns file records into the JSON text the page receives and compares it with exact strings,
// since key order, escapes and number forms all matter here. record_at() supplies a record with
// fixed fields and json_of() writes one record through frontend_record and append_frontend_record.
// Single-record tests vary one field or computed column at a time. The last tests write whole
// replies with write_result_groups, checking them against a plain loop and checking the progress
// events sent on the way.
FileRecord record_at(std::string path) {
  FileRecord record;
  record.id = 12;
  record.path = std::move(path);
  record.duration = "0:01.500";
  record.description = "Say \"hi\"\n";
  record.channels = 2;
  record.bitdepth = 24;
  record.samplerate = 48000;
  return record;
}

std::string json_of(const FileRecord& record) {
  std::string text;
  append_frontend_record(text, frontend_record(record));
  return text;
}

TEST(FrontendRecordsTest, PlainRecordHasTheNineKeysInOrder) {
  // The strings are raw literals, so the backslashes before the quotes and the n are the JSON
  // escapes themselves. No reasons still gives an empty "algorithm" list, while "why" and the
  // computed keys are left out altogether.
  EXPECT_EQ(json_of(record_at("/lib/Doors/slam.wav")),
            R"({"id":12,"path":"/lib/Doors","filename":"slam.wav","algorithm":[],"channels":2,"bitdepth":24,)"
            R"("samplerate":48000,"duration":"0:01.500","description":"Say \"hi\"\n"})");
}

TEST(FrontendRecordsTest, EveryControlByteIsEscapedAndTheTextReadsBack) {
  std::string every_ascii_byte;
  // Stops below 0x80 because a lone higher byte is not valid UTF-8. Byte 0 is included, so the
  // text has to be handled by its length and not as a C string.
  for (int byte = 0; byte < 0x80; ++byte) every_ascii_byte.push_back(static_cast<char>(byte));
  FileRecord record = record_at("/a.wav");
  record.description = every_ascii_byte;
  const std::string text = json_of(record);
  // The cast matters where char is signed: a byte of 0x80 or above would be negative and wrongly
  // count as a control byte.
  EXPECT_EQ(std::count_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
            0)
      << "a raw control byte is not JSON";
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << text;
  EXPECT_EQ(parsed["description"], every_ascii_byte);
  EXPECT_NE(text.find(R"("description":"\u0000\u0001)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(\u001e\u001f !\"#)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(\b\t\n\u000b\f\r)"), std::string::npos) << text;
}

TEST(FrontendRecordsTest, ReasonsPutWaveformsFirstThenDescendingValues) {
  FileRecord record = record_at("/a.wav");
  record.algorithm = {A::Basic, A::Keep, A::Waveforms, A::Offline};
  auto names = frontend_record(record).algorithm;
  EXPECT_EQ(names, (std::vector<A>{A::Waveforms, A::Keep, A::Offline, A::Basic}));
}

TEST(FrontendRecordsTest, PathsAndNames) {
  struct Case {
    std::string path, folder, filename;
  };
  // Both kinds of slash separate folders. A file at a drive's root keeps the slash in its folder,
  // "C:\", and a bare name has an empty folder, not an invalid one. A byte that is not UTF-8
  // spoils only the half it is in: the folder or the filename.
  const std::vector<Case> cases = {
      {"C:\\Sounds\\Doors\\slam.wav", "C:\\Sounds\\Doors", "slam.wav"},
      {"C:\\slam.wav", "C:\\", "slam.wav"},
      {"C:\\", "Invalid Path", "Invalid Filename"},
      {"/", "Invalid Path", "Invalid Filename"},
      {"", "Invalid Path", "Invalid Filename"},
      {"slam.wav", "", "slam.wav"},
      {"/lib/bad\xFF/a.wav", "Invalid Path", "a.wav"},
      {"/lib/x\xFF.wav", "/lib", "Invalid Filename"},
  };
  for (const auto& c : cases) {
    auto record = frontend_record(record_at(c.path));
    EXPECT_EQ(record.path, c.folder) << c.path;
    EXPECT_EQ(record.filename, c.filename) << c.path;
  }
}

TEST(FrontendRecordsTest, ComputedEntries) {
  struct Case {
    // json_tail is what the column adds before the closing brace; an empty one means the value was
    // dropped.
    std::string key, text, json_tail;
  };
  // Each column has its own tolerance. A peak must be one finite number with nothing before it. A
  // trim needs two readable numbers: unreadable parts are passed over, a missing third becomes 0.0
  // and an infinity becomes null, so "1.5,x,2,3" gives [1.5,2.0,3.0]. Matches drop pairs that do
  // not read, and a repeated id keeps its last score, so 12 ends at 98.1. A downsample needs
  // exactly two numbers without a minus sign.
  const std::vector<Case> cases = {
      {"__velmara_peak", "-63.5", R"(,"peak_db":-63.5)"},
      {"__velmara_peak", "-inf", ""},
      {"__velmara_peak", "abc", ""},
      {"__velmara_peak", " -3", ""},
      {"__velmara_trim", "1.5,2", R"(,"trim":[1.5,2.0,0.0])"},
      {"__velmara_trim", "1.5,x,2,3", R"(,"trim":[1.5,2.0,3.0])"},
      {"__velmara_trim", "1.5", ""},
      {"__velmara_trim", "0.1,inf", R"(,"trim":[0.1,null,0.0])"},
      {"__velmara_similarity", "12:97.3,15:abc,x:5,12:98.1", R"(,"matches":{"12":98.1})"},
      {"__velmara_similarity", "x:1,2", ""},
      {"__velmara_downsample", "48000,16", R"(,"downsample":[48000,16])"},
      {"__velmara_downsample", "+48000,+16", R"(,"downsample":[48000,16])"},
      {"__velmara_downsample", "48000,16,2", ""},
      {"__velmara_downsample", "-1,16", ""},
      {"__velmara_value", "Big \\ Door", R"(,"value":"Big \\ Door")"},
  };
  for (const auto& c : cases) {
    // Among the match and rule columns, and a name the reply does not know.
    FileRecord record = record_at("/a.wav");
    record.data.set("Pathname", "/a.wav");
    record.data.set(c.key, c.text);
    record.data.set("__velmara_other", "1");
    std::string json = json_of(record);
    std::string plain = json_of(record_at("/a.wav"));
    // Takes the closing brace off the plain record and adds the tail, so the nine usual keys must
    // be unchanged and the unrelated columns must leave no trace.
    EXPECT_EQ(json, plain.substr(0, plain.size() - 1) + c.json_tail + "}") << c.key << " = " << c.text;
  }
}

TEST(FrontendRecordsTest, WhyAndValueComeBeforeTheComputedNumbers) {
  FileRecord record = record_at("/a.wav");
  record.why = "Kept: newest";
  // The peak is set before the value, yet the value is written first: the order comes from the
  // writer, not from the columns.
  record.data.set("__velmara_peak", "-12");
  record.data.set("__velmara_value", "v");
  std::string json = json_of(record);
  EXPECT_NE(json.find(R"("description":"Say \"hi\"\n","why":"Kept: newest","value":"v","peak_db":-12.0})"),
            std::string::npos)
      << json;
}

TEST(FrontendRecordsTest, NumbersInShortestRoundTripForm) {
  struct Case {
    double value;
    std::string text;
  };
  // Whole values keep ".0" so that they still read as decimals. Very large and very small values
  // switch to an exponent: 1e15 is written out while 1e16 is not, and 0.0001 is written out while
  // 1e-7 is not.
  const std::vector<Case> cases = {
      {97.3, "97.3"},
      {-12.0, "-12.0"},
      {1e-7, "1e-7"},
      {0.0001, "0.0001"},
      {0.0, "0.0"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {123456.789, "123456.789"},
      {1.5e300, "1.5e300"},
      {-2.5e-10, "-2.5e-10"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_number(c.value), c.text);
    // Exact equality is intended, since the text must lead back to the very same double.
    EXPECT_EQ(nlohmann::json::parse(json_number(c.value)).get<double>(), c.value) << c.text;
  }
  // JSON has no form for NaN or infinity, so null stands in for them.
  EXPECT_EQ(json_number(NAN), "null");
  EXPECT_EQ(json_number(-INFINITY), "null");
}

// The reply as one plain loop over the groups would write it.
std::string written_one_by_one(const RecordGroups& groups) {
  // Uses the same record writer as the reply under test, so a difference between the two texts
  // points to brackets, commas, order or records lost between blocks.
  std::string text = "[";
  for (std::size_t g = 0; g < groups.size(); ++g) {
    text += g == 0 ? "[" : ",[";
    for (std::size_t r = 0; r < groups[g].size(); ++r) {
      if (r > 0) text += ',';
      append_frontend_record(text, frontend_record(groups[g][r]));
    }
    text += ']';
  }
  return text + "]";
}

TEST(FrontendRecordsTest, ReplyKeepsEveryGroupWhereverTheWritingBlocksEnd) {
  // Group sizes around the writer's blocks of records: one group over several blocks, groups that
  // end on or just past a block's end, and empty groups first, between and last.
  const std::vector<std::vector<std::size_t>> shapes = {
      {},        {0},       {0, 0},       {1},          {5000},          {0, 1023, 1, 0, 1024, 0},
      {1, 1024}, {2047, 2}, {3, 0, 3000}, {1025, 0, 0}, {0, 4000, 0, 7}, std::vector<std::size_t>(3000, 1),
  };
  // Runs on across all shapes, so each record has its own id and a swapped or repeated one changes
  // the text.
  std::uint64_t id = 0;
  for (const auto& shape : shapes) {
    RecordGroups groups;
    for (std::size_t size : shape) {
      auto& group = groups.emplace_back();
      for (std::size_t i = 0; i < size; ++i) {
        FileRecord record = record_at(fmt::format("/lib/{}/{}.wav", id % 7, id));
        record.id = id++;
        // The id has already gone up here, so records 2, 5, 8 and so on get a reason. This varies
        // the length of the records.
        if (id % 3 == 0) record.why = "Kept";
        group.push_back(std::move(record));
      }
    }
    RecordingEventSink sink;
    std::string text = write_result_groups(sink, groups);
    ASSERT_EQ(text, written_one_by_one(groups)) << "groups " << shape.size();
    EXPECT_TRUE(nlohmann::json::accept(text));
  }
}

TEST(FrontendRecordsTest, ReplyKeepsOrderAndReportsEvery1231Groups) {
  RecordGroups groups(2500);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    FileRecord record = record_at("/lib/a.wav");
    record.id = i;
    groups[i].push_back(record);
    // Even groups hold two records and odd ones one, so a record that slips into a neighbouring
    // group changes the sizes checked below.
    if (i % 2 == 0) groups[i].push_back(record);
  }
  RecordingEventSink sink;
  const auto converted = nlohmann::json::parse(write_result_groups(sink, groups));
  ASSERT_EQ(converted.size(), 2500u);
  for (std::size_t i = 0; i < converted.size(); ++i) {
    ASSERT_EQ(converted[i].size(), i % 2 == 0 ? 2u : 1u);
    EXPECT_EQ(converted[i][0]["id"], i);
  }
  std::vector<std::pair<unsigned, std::string>> seen;
  for (const auto& payload : sink.payloads("search-sub-status")) {
    seen.emplace_back(payload["progress"].get<unsigned>(), payload["message"].get<std::string>());
  }
  // The percentage is rounded down: 1231 of 2500 is 49.24 and gives 49, and 2462 is 98.48 and
  // gives 98. The next multiple, 3693, lies past the end, so the closing message follows.
  EXPECT_EQ(seen, (std::vector<std::pair<unsigned, std::string>>{{0, "Converting records to frontend format"},
                                                                 {0, "Converting group: 0/2500"},
                                                                 {49, "Converting group: 1231/2500"},
                                                                 {98, "Converting group: 2462/2500"},
                                                                 {100, "Conversion complete"}}));
}

}  // namespace
}  // namespace velmara::results
