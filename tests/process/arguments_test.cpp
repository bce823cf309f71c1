// The argument records' readers and the reply's form.
#include "process/arguments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "app/json_parse.h"

namespace velmara::process {
namespace {

// Gives the readers a tree in which a repeated key is still present twice, which the
// duplicate-field case below depends on. The result is dereferenced unchecked, so each text passed
// in must be valid JSON.
Json parse(std::string_view text) {
  return *app::parse_json_keeping_duplicates(text);
}

// A bare string and a single-key object both name an action. Archive needs the object form,
// because it carries a folder, and that folder must be a non-empty absolute path.
TEST(ArgumentsTest, FileActionForms) {
  struct Case {
    std::string json;
    std::string read;  // the action's name, or the refusal
  } cases[] = {
      {R"("Keep")", "Keep"},
      {R"("Trash")", "Trash"},
      {R"("Delete")", "Delete"},
      {R"({"Keep": null})", "Keep"},
      {R"({"Archive": "/Volumes/Old"})", "Archive"},
      {R"("Archive")", "invalid type: unit variant, expected newtype variant"},
      {R"("Burn")", "unknown variant `Burn`, expected one of `Keep`, `Trash`, `Delete`, `Archive`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"Trash": null, "Keep": null})", "invalid value: map, expected map with a single key"},
      {R"({"Archive": ""})", "invalid value: archive folder \"\", expected an absolute folder path"},
      {R"({"Archive": "Old"})", "invalid value: archive folder \"Old\", expected an absolute folder path"},
      {R"({"Archive": 3})", "invalid type: integer `3`, expected a string"},
      {R"(7)", "invalid type: integer `7`, expected enum FileAction"},
  };
  for (const auto& c : cases) {
    auto action = read_file_action(parse(c.json));
    // Success and refusal are folded into one string, so an input wrongly accepted or wrongly
    // refused shows up as a mismatch, with its JSON printed.
    EXPECT_EQ(action ? std::string(action_name(*action)) : action.error().message, c.read) << c.json;
  }
  // The table compares names only; this checks that the folder itself is carried through.
  EXPECT_EQ(std::get<rewrite::ArchiveFile>(*read_file_action(parse(R"({"Archive": "/Volumes/Old"})"))).folder,
            "/Volumes/Old");
}

// An object is matched by field name, in whatever order, and the unknown key "other" is ignored.
// An array is matched by position: id, path, then rate for a downsample job.
TEST(ArgumentsTest, StructsByNameOrPosition) {
  auto dual = read_dual_mono(parse(R"({"path": "/a.wav", "id": 4, "other": 1})"));
  ASSERT_TRUE(dual);
  EXPECT_EQ(dual->id, 4u);
  EXPECT_EQ(dual->path, "/a.wav");
  auto job = read_downsample_job(parse(R"([5, "/b.wav", 44100])"));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->rate, 44100u);

  struct Case {
    std::string json;
    std::string reason;
  } dual_cases[] = {
      {R"({"id": 1})", "missing field `path`"},
      {R"({"id": 1, "path": "/a", "id": 2})", "duplicate field `id`"},
      {R"({"id": -1, "path": "/a"})", "invalid value: integer `-1`, expected u64"},
      {R"({"id": 1.5, "path": "/a"})", "invalid type: floating point `1.5`, expected u64"},
      {R"([1])", "invalid length 1, expected struct DualMono with 2 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct DualMono"},
  };
  for (const auto& c : dual_cases) {
    auto read = read_dual_mono(parse(c.json));
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error().message, c.reason) << c.json;
  }
  // 4294967296 is 2^32, one more than a u32 can hold; it is refused, where a plain narrowing would
  // give 0.
  EXPECT_EQ(read_downsample_job(parse(R"({"id": 1, "path": "/a", "rate": 4294967296})")).error().message,
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_downsample_job(parse(R"([1, "/a"])")).error().message,
            "invalid length 2, expected struct DownsampleJob with 3 elements");
}

// The reply is compared as text, so a change in key order fails as well as a change in value. JSON
// has no NaN, so the second trim's seconds come out as null.
TEST(ArgumentsTest, ReplyKeepsDeclaredOrder) {
  // The members are filled by position. The plain counts 2, 7 and 5 differ, so two of them swapped
  // in the reply would be noticed.
  RemoveRecordsResult result{
      "sqlite:///a_thinned.sqlite",       {3}, {"x: failed"}, {{4, 1.5}, {5, NAN}}, 2, {{6, 44100}}, 7, 5,
      {{"/a/b.txt", "not an audio file"}}};
  EXPECT_EQ(result_json(result).dump(),
            R"({"db":"sqlite:///a_thinned.sqlite","converted":[3],"failed":["x: failed"],)"
            R"("trimmed":[{"id":4,"seconds":1.5},{"id":5,"seconds":null}],"untrimmed":2,)"
            R"("downsampled":[{"id":6,"rate":44100}],"removed":7,"filesActed":5,)"
            R"("kept":[{"path":"/a/b.txt","reason":"not an audio file"}]})");
}

}  // namespace
}  // namespace velmara::process
