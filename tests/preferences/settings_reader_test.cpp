// The settings readers: defaults only for absent keys, repeated keys refused, the array form,
// the number rules and the enumeration forms, each with the message the page receives.
#include "preferences/settings_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/json_parse.h"

namespace velmara::preferences {
namespace {

// Keeps repeated keys, which the library's usual parse would fold into one, so that the readers
// get to see and refuse them. A failed parse is reported and gives null, because a function that
// returns a value cannot use ASSERT.
Json parse(std::string_view text) {
  auto json = app::parse_json_keeping_duplicates(text);
  EXPECT_TRUE(json) << text;
  return json ? *json : Json();
}

// Has the twelve keys that must be present, and three that no field matches: colors, presets and
// theme. It leaves out subset_search, similar_careful and save_seconds, so that their defaults
// show.
const char* kPreferences = R"({
  "columns": ["Filename"], "match_criteria": ["Filename", "Duration"], "ignore_filetype": false,
  "tags": ["-RVRS_"], "autoselects": ["temp"],
  "preservation_order": [{"column": "SampleRate", "operator": "Largest", "variable": ""}],
  "waveform_search_type": "Similar", "fetch_waveforms": true, "similarity_threshold": 80,
  "batch_size": 1000, "safe_folders": [], "safe_playlists": false,
  "colors": {"bg": "#000"}, "presets": [1, 2, 3], "theme": null
})";

const char* kEnabledRequired = R"({"basic": true, "invalidpath": false, "filename": true, "filetags": false,
  "audiosuite": false, "waveform": false, "duration": false, "min_dur": 1, "dbcompare": false,
  "compare_db": "", "dual_mono": false})";

// Adds the key or replaces its value in a freshly parsed copy, so one case cannot affect another.
Json with(const char* base, std::string_view key, Json value) {
  Json json = parse(base);
  json[std::string(key)] = std::move(value);
  return json;
}

Json without(const char* base, std::string_view key) {
  Json json = parse(base);
  json.erase(std::string(key));
  return json;
}

TEST(ReadPreferences, PageObjectWithUnknownKeysAndDefaults) {
  auto pref = read_preferences(parse(kPreferences));
  ASSERT_TRUE(pref) << pref.error().message;
  EXPECT_EQ(pref->match_criteria, (std::vector<std::string>{"Filename", "Duration"}));
  EXPECT_EQ(pref->similarity_threshold, 80.0);  // an integer reads as a float
  EXPECT_EQ(pref->waveform_search_type, WaveformSearchType::Similar);
  ASSERT_EQ(pref->preservation_order.size(), 1u);
  EXPECT_EQ(pref->preservation_order[0].op, Operator::Largest);
  // These three keys are absent from the object, so the values are the defaults.
  EXPECT_FALSE(pref->subset_search);
  EXPECT_FALSE(pref->similar_careful);
  EXPECT_EQ(pref->save_seconds, 30u);
}

TEST(ReadPreferences, RefusesWithTheReadersMessage) {
  struct Case {
    Json value;
    std::string message;
  };
  // The kind of a number counts and not just its value: 1000.0 is whole but still no u64, while a
  // float field does take an integer. A null is a present value, so save_seconds is refused here
  // although leaving it out gives 30. The last case is the array form, where three values fill the
  // first three fields and the next one has no default.
  const std::vector<Case> cases{
      {without(kPreferences, "batch_size"), "missing field `batch_size`"},
      {with(kPreferences, "batch_size", 1000.0), "invalid type: floating point `1000.0`, expected u64"},
      {with(kPreferences, "batch_size", -1), "invalid value: integer `-1`, expected u64"},
      {with(kPreferences, "save_seconds", nullptr), "invalid type: null, expected u64"},
      {with(kPreferences, "similarity_threshold", "80"), "invalid type: string \"80\", expected f64"},
      {with(kPreferences, "ignore_filetype", 1), "invalid type: integer `1`, expected a boolean"},
      {with(kPreferences, "tags", "-RVRS_"), "invalid type: string \"-RVRS_\", expected a sequence"},
      {with(kPreferences, "waveform_search_type", "similar"),
       "unknown variant `similar`, expected one of `Exact`, `Similar`, `Subset`"},
      {Json("prefs"), "invalid type: string \"prefs\", expected struct Preferences"},
      {parse(R"([["a"], ["b"], false])"), "invalid length 3, expected struct Preferences with 15 elements"},
  };
  for (const auto& c : cases) {
    auto pref = read_preferences(c.value);
    ASSERT_FALSE(pref) << c.message;
    EXPECT_EQ(pref.error().message, c.message);
  }
}

TEST(ReadPreferences, RepeatedKeyIsRefusedEvenWhenBothValuesAreValid) {
  std::string text = kPreferences;
  // Goes in before the closing brace, as text, because assigning through the parsed object would
  // replace the value and leave one key.
  text.insert(text.rfind('}'), R"(, "batch_size": 5)");
  auto pref = read_preferences(parse(text));
  ASSERT_FALSE(pref);
  EXPECT_EQ(pref.error().message, "duplicate field `batch_size`");

  // A repeated key that no record knows is skipped like any unknown key.
  std::string unknown = kPreferences;
  unknown.insert(unknown.rfind('}'), R"(, "theme": 5)");
  EXPECT_TRUE(read_preferences(parse(unknown)));
}

TEST(ReadEnabled, RequiredKeysOnlyTakeTheDefaults) {
  auto enabled = read_enabled(parse(kEnabledRequired));
  ASSERT_TRUE(enabled) << enabled.error().message;
  // A fresh Enabled already holds the defaults, so only the values that the JSON sets differently
  // are filled in.
  Enabled expected;
  expected.basic = true;
  expected.filename = true;
  expected.min_dur = 1;
  EXPECT_EQ(*enabled, expected);
  EXPECT_EQ(enabled->silent_db, -60);
  EXPECT_EQ(enabled->trim_pad, 0.5);
  EXPECT_EQ(enabled->downsample_level, -80);
}

TEST(ReadEnabled, ArrayFormNeedsTheFirstFourteenValues) {
  // Values are taken by position, counted from 0: 8 is longduration, 9 is max_dur and 12 is
  // compare_folders. The struct has 22 fields, and the last eight may be left off.
  Json fourteen = parse(R"([true, false, false, false, false, false, false, 0.5, true, 600, true,
                            "sqlite:///x.sqlite", ["/a"], false])");
  auto enabled = read_enabled(fourteen);
  ASSERT_TRUE(enabled) << enabled.error().message;
  EXPECT_TRUE(enabled->longduration);
  EXPECT_EQ(enabled->max_dur, 600);
  EXPECT_EQ(enabled->compare_folders, (std::vector<std::string>{"/a"}));
  EXPECT_EQ(enabled->silent_db, -60);

  Json thirteen = fourteen;
  // Removes the last of the fourteen, index 13, which has no default in the array form.
  thirteen.erase(13);
  EXPECT_EQ(read_enabled(thirteen).error().message,
            "invalid length 13, expected struct Enabled with 22 elements");

  Json too_long = fourteen;
  // Eight more values make 22, the full length, which is accepted. One beyond that is refused with
  // a message of its own.
  for (const Json& rest : parse("[false, -60, false, 0.5, false, false, false, -80]"))
    too_long.push_back(rest);
  EXPECT_TRUE(read_enabled(too_long));
  too_long.push_back(false);
  EXPECT_EQ(read_enabled(too_long).error().message, "invalid length 23, expected fewer elements in array");
}

TEST(ReadEnabled, TooLongCheckWithoutItsLimitIsRefused) {
  // Read literally, a missing limit of 0 would flag every record as too long.
  EXPECT_EQ(read_enabled(with(kEnabledRequired, "longduration", true)).error().message,
            "missing field `max_dur`");
  // The limit is optional until the check is turned on; with 600 given, the same object reads.
  Json both = with(kEnabledRequired, "longduration", true);
  both["max_dur"] = 600;
  EXPECT_TRUE(read_enabled(both));
  // A default stands in for an absent key only, so an explicit null is refused by its type.
  EXPECT_EQ(read_enabled(with(kEnabledRequired, "silent_db", nullptr)).error().message,
            "invalid type: null, expected f64");
}

// Empty match criteria used to put the whole library into one group and mark all but one record.
TEST(CheckMatchCriteria, NoneIsRefusedWhereTheSearchGroupsOrComparesByThem) {
  struct Case {
    bool basic, dbcompare;
    Json criteria;
    bool refused;
  };
  // Either search alone is enough to refuse empty criteria. One column lifts the refusal, and with
  // both searches off an empty list does no harm and passes.
  for (const Case& c :
       {Case{true, false, Json::array(), true}, Case{false, true, Json::array(), true},
        Case{true, false, Json::array({"Duration"}), false}, Case{false, false, Json::array(), false}}) {
    auto enabled = read_enabled(with(kEnabledRequired, "dbcompare", c.dbcompare));
    enabled->basic = c.basic;
    auto prefs = read_preferences(with(kPreferences, "match_criteria", c.criteria));
    ASSERT_TRUE(enabled && prefs);
    auto checked = check_match_criteria(*enabled, *prefs);
    EXPECT_EQ(!checked, c.refused) << c.basic << c.dbcompare << c.criteria;
    if (!checked) {
      EXPECT_EQ(checked.error().message, "Give at least one column");
    }
  }
}

TEST(ReadRules, OperatorFormsAndRuleFields) {
  // Shows three spellings of a rule: an operator as a plain string, an operator as a map whose one
  // key is the name with null as its value, and the whole rule as an array in field order.
  auto rules = read_rules(parse(R"([{"column": "A", "operator": "Largest", "variable": ""},
                                    {"column": "B", "operator": {"SplitMono": null}, "variable": "x"},
                                    ["C", "IsNot", "y"]])"));
  ASSERT_TRUE(rules) << rules.error().message;
  EXPECT_EQ(*rules,
            (std::vector<PreservationLogic>{
                {"A", Operator::Largest, ""}, {"B", Operator::SplitMono, "x"}, {"C", Operator::IsNot, "y"}}));

  struct Case {
    const char* json;
    std::string message;
  };
  // Names are matched with their case. A map needs exactly one key, so none and two give the same
  // message, and its value has to be null. No field of a rule has a default, which is why a
  // missing variable is refused in the object form and two values are too few in the array form.
  const std::vector<Case> cases{
      {R"([{"column": "A", "operator": "largest", "variable": ""}])",
       "unknown variant `largest`, expected one of `Largest`, `Smallest`, `Contains`, `DoesNotContain`, "
       "`Is`, "
       "`IsNot`, `IsEmpty`, `IsNotEmpty`, `Interleaved`, `SplitMono`"},
      {R"([{"column": "A", "operator": "IsEmpty"}])", "missing field `variable`"},
      {R"([{"column": "A", "operator": {}, "variable": ""}])",
       "invalid value: map, expected map with a single key"},
      {R"([{"column": "A", "operator": {"Is": null, "IsNot": null}, "variable": ""}])",
       "invalid value: map, expected map with a single key"},
      {R"([{"column": "A", "operator": {"Is": 1}, "variable": ""}])",
       "invalid type: integer `1`, expected unit variant"},
      {R"([{"column": "A", "operator": 4, "variable": ""}])",
       "invalid type: integer `4`, expected string or map"},
      {R"([{"column": "A", "column": "B", "operator": "Is", "variable": ""}])", "duplicate field `column`"},
      {R"([["A", "Is"]])", "invalid length 2, expected struct PreservationLogic with 3 elements"},
      {R"({"column": "A"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto read = read_rules(parse(c.json));
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error().message, c.message) << c.json;
  }
}

}  // namespace
}  // namespace velmara::preferences
