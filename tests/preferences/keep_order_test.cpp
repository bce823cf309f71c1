// Keep Order: the built-in criteria before the rules, each operator's test and Why texts, the
// three value kinds of Largest/Smallest, and a property check that the ranking is a
// deterministic stable sort on random groups.
#include "preferences/keep_order.h"

#include <gtest/gtest.h>

#include <random>

namespace velmara::preferences {
namespace {

using sources::Algorithm;

// Builds a record with just the fields that ranking reads. With keep true it carries
// Algorithm::Keep and so ties with its rivals on the "flagged by another check" criterion; pass
// false to make it lose there. The root is the name the file would have without a number or other
// change, and a path whose filename differs from it counts as a copy.
FileRecord record(std::string path, std::string root,
                  std::vector<std::pair<std::string, std::string>> data = {}, bool keep = true) {
  FileRecord r;
  r.path = std::move(path);
  r.root = std::move(root);
  for (auto& [k, v] : data) r.data.set(k, v);
  if (keep) r.algorithm.insert(Algorithm::Keep);
  return r;
}

// The tags are the marks in a filename that make a record an AudioSuite copy; without them that
// criterion ties.
Preferences prefs_with(std::vector<PreservationLogic> rules, std::vector<std::string> tags = {}) {
  Preferences p;
  p.preservation_order = std::move(rules);
  p.tags = std::move(tags);
  return p;
}

std::vector<std::string> whys(const RecordGroup& group) {
  std::vector<std::string> out;
  for (const auto& r : group) out.push_back(r.why.value_or("<none>"));
  return out;
}

std::vector<std::string> paths(const RecordGroup& group) {
  std::vector<std::string> out;
  for (const auto& r : group) out.push_back(r.path);
  return out;
}

TEST(RankGroup, BuiltInCriteriaComeBeforeAnyRule) {
  // The rule prefers /b, but each built-in criterion decides first.
  const Preferences prefs = prefs_with({{"Pathname", Operator::Contains, "b"}}, {"-RVRS_"});
  struct Case {
    RecordGroup group;
    std::vector<std::string> order;
    std::vector<std::string> whys;
  };
  // Each group lists the /b record first and the rule favours it, so only an earlier criterion can
  // bring /a to the front. In the second case just the /b name differs from its root. In the third
  // both names are numbered, which makes the filename criterion tie and leaves the tag to decide.
  std::vector<Case> cases{
      {{record("/b/Door.wav", "Door.wav", {{"Pathname", "/b"}}, false), record("/a/Door.wav", "Door.wav")},
       {"/a/Door.wav", "/b/Door.wav"},
       {"Not flagged by another check", "<none>"}},
      {{record("/b/Door.1.wav", "Door.wav", {{"Pathname", "/b"}}), record("/a/Door.wav", "Door.wav")},
       {"/a/Door.wav", "/b/Door.1.wav"},
       {"Original filename", "Numbered or renamed copy"}},
      {{record("/b/Door-RVRS_.1.wav", "Door.wav", {{"Pathname", "/b"}}), record("/a/Door.2.wav", "Door.wav")},
       {"/a/Door.2.wav", "/b/Door-RVRS_.1.wav"},
       {"Not an AudioSuite copy", "AudioSuite copy"}},
  };
  for (auto& c : cases) {
    // Reorders the group in place and writes each why, which is why the loop takes its cases by
    // non-const reference.
    rank_group(prefs, c.group);
    EXPECT_EQ(paths(c.group), c.order);
    EXPECT_EQ(whys(c.group), c.whys);
  }
}

TEST(RankGroup, RuleTextsForEachOperator) {
  struct Case {
    PreservationLogic rule;
    std::string keeper_value, other_value;  // "<absent>" leaves the column out
    std::string keeper_why, other_why;
  };
  // Text tests ignore case beyond ASCII too, so ÉCOLE is école, but the accent counts. An absent
  // column passes DoesNotContain and yet fails IsEmpty, which wants a column that is there and
  // blank. In the Duration case .5 is 500 ms and beats .45, which is 450 ms. In the Len case one
  // second reads as 1000 and ranks above the plain 5; the two kinds differ, so the loser's text
  // says Lower and not Shorter.
  const std::vector<Case> cases{
      {{"Pathname", Operator::Contains, "LIBRARY"},
       "/sfx/library/door.wav",
       "/x/door.wav",
       "Rule 1: Pathname contains \u201cLIBRARY\u201d",
       "Rule 1: Pathname doesn\u2019t contain \u201cLIBRARY\u201d"},
      {{"Pathname", Operator::DoesNotContain, "tmp"},
       "<absent>",
       "/tmp/door.wav",
       "Rule 1: Pathname doesn\u2019t contain \u201ctmp\u201d",
       "Rule 1: Pathname contains \u201ctmp\u201d"},
      {{"Library", Operator::Is, "ÉCOLE"},
       "école",
       "ecole",
       "Rule 1: Library is \u201cÉCOLE\u201d",
       "Rule 1: Library isn\u2019t \u201cÉCOLE\u201d"},
      {{"Library", Operator::IsNot, "old"},
       "new",
       "OLD",
       "Rule 1: Library isn\u2019t \u201cold\u201d",
       "Rule 1: Library is \u201cold\u201d"},
      {{"Notes", Operator::IsEmpty, ""},
       "",
       "<absent>",
       "Rule 1: Notes is empty",
       "Rule 1: Notes isn\u2019t empty"},
      {{"Description", Operator::IsNotEmpty, ""},
       "door",
       "",
       "Rule 1: Description isn\u2019t empty",
       "Rule 1: Description is empty"},
      {{"SampleRate", Operator::Largest, ""},
       "96000",
       "48000",
       "Rule 1: Largest SampleRate (96000)",
       "Rule 1: Lower SampleRate (48000 vs 96000)"},
      {{"BWDate", Operator::Smallest, ""},
       "1999-12-31",
       "2001-05-01",
       "Rule 1: Smallest BWDate (1999-12-31)",
       "Rule 1: Later BWDate (2001-05-01 vs 1999-12-31)"},
      {{"BWDate", Operator::Smallest, ""},
       "2001-05-01",
       "n/a",
       "Rule 1: Smallest BWDate (2001-05-01)",
       "Rule 1: BWDate unreadable (n/a)"},
      {{"BWDate", Operator::Largest, ""},
       "2001-05-01",
       "n/a",
       "Rule 1: Largest BWDate (2001-05-01)",
       "Rule 1: BWDate unreadable (n/a)"},
      {{"BWDate", Operator::Largest, ""},
       "2001-05-01",
       "<absent>",
       "Rule 1: Largest BWDate (2001-05-01)",
       "Rule 1: No BWDate"},
      {{"Duration", Operator::Largest, ""},
       "0:01.5",
       "0:01.45",
       "Rule 1: Largest Duration (0:01.5)",
       "Rule 1: Shorter Duration (0:01.45 vs 0:01.5)"},
      {{"Len", Operator::Largest, ""},
       "0:00:01.000",
       "5",
       "Rule 1: Largest Len (0:00:01.000)",
       "Rule 1: Lower Len (5 vs 0:00:01.000)"},
  };
  for (const auto& c : cases) {
    // Both records get the same filename and root, so the built-in criteria tie and the single
    // rule under test decides.
    auto make = [&](const std::string& path, const std::string& value) {
      std::vector<std::pair<std::string, std::string>> data;
      // An empty value is still stored, because a blank column and an absent one give different
      // results.
      if (value != "<absent>") data.emplace_back(c.rule.column, value);
      return record(path, "x.wav", data);
    };
    // The loser comes first in the input, so the rule must move the keeper up.
    RecordGroup group{make("/o/x.wav", c.other_value), make("/k/x.wav", c.keeper_value)};
    rank_group(prefs_with({c.rule}), group);
    EXPECT_EQ(group[0].path, "/k/x.wav") << c.keeper_why;
    EXPECT_EQ(whys(group), (std::vector<std::string>{c.keeper_why, c.other_why}));
  }
}

TEST(RankGroup, TiesKeepIncomingOrderAndTheKeeperNamesOnlyTheSecondRecord) {
  // With no rules and equal built-in criteria nothing separates the three, so the stable sort must
  // leave them as they came.
  RecordGroup tied{record("/a/x.wav", "x.wav"), record("/b/x.wav", "x.wav"), record("/c/x.wav", "x.wav")};
  rank_group(prefs_with({}), tied);
  EXPECT_EQ(paths(tied), (std::vector<std::string>{"/a/x.wav", "/b/x.wav", "/c/x.wav"}));
  EXPECT_EQ(whys(tied), (std::vector<std::string>{"First of equals (no rule told them apart)",
                                                  "Tied with the keeper (no rule told them apart)",
                                                  "Tied with the keeper (no rule told them apart)"}));

  // The third record loses by the built-in criterion, the second only by rule 10.
  std::vector<PreservationLogic> rules(9, {"Unused", Operator::IsEmpty, ""});
  rules.push_back({"SampleRate", Operator::Largest, ""});
  // The numbered copy has the highest rate, 192000, and still ends last, since a rule is asked
  // only when the built-in criteria tie.
  RecordGroup group{record("/c/x.1.wav", "x.wav", {{"SampleRate", "192000"}}),
                    record("/b/x.wav", "x.wav", {{"SampleRate", "48000"}}),
                    record("/a/x.wav", "x.wav", {{"SampleRate", "96000"}})};
  rank_group(prefs_with(rules), group);
  EXPECT_EQ(paths(group), (std::vector<std::string>{"/a/x.wav", "/b/x.wav", "/c/x.1.wav"}));
  // The keeper's text comes from its comparison with the second record: 96000 against 48000 under
  // rule 10. Compared with the third it would have named the original filename instead.
  EXPECT_EQ(whys(group), (std::vector<std::string>{"Rule 10: Largest SampleRate (96000)",
                                                   "Rule 10: Lower SampleRate (48000 vs 96000)",
                                                   "Numbered or renamed copy"}));

  // A group of one has nothing to be compared with, so a why left from before must be cleared and
  // not shown as a current reason.
  RecordGroup single{record("/a/x.wav", "x.wav")};
  single[0].why = "old";
  rank_group(prefs_with({}), single);
  EXPECT_FALSE(single[0].why);
}

TEST(ParseRuleValue, KindsAndForms) {
  using K = RuleValue::Kind;
  struct Case {
    const char* text;
    // Holds nullopt for text that none of the three kinds can read.
    std::optional<RuleValue> value;
  };
  // Durations are in milliseconds: 0:01:23.456 is 83 s and 456 ms, so 83456, and 1.2.3 is 1 min, 2
  // s and 300 ms, so 62300. Two parts are too few, which rules out 1.5 and 1:23, and a fraction
  // has at most three digits. Dates are in seconds since 1970 in UTC; 13:14:15 adds 46800 + 840 +
  // 15 = 47655. An integer one past INT64_MAX is refused and does not wrap.
  const std::vector<Case> cases{
      {"-7", RuleValue{K::Integer, -7}},
      {"+7", RuleValue{K::Integer, 7}},
      {"9223372036854775807", RuleValue{K::Integer, INT64_MAX}},
      {"9223372036854775808", std::nullopt},
      {"1.5", std::nullopt},
      {"1:23", std::nullopt},
      {"0:01:23.456", RuleValue{K::Duration, 83456}},
      {"0:01.5", RuleValue{K::Duration, 1500}},
      {"0:01.45", RuleValue{K::Duration, 1450}},
      {"0:01.4567", std::nullopt},
      {"1.2.3", RuleValue{K::Duration, 62300}},
      {"0:01:", std::nullopt},
      {"2001-05-01", RuleValue{K::DateTime, 988675200}},
      {" 2001-05-01 ", RuleValue{K::DateTime, 988675200}},
      {"2001-05-01 00:00:00", RuleValue{K::DateTime, 988675200}},
      {"2001-05-01 13:14:15", RuleValue{K::DateTime, 988675200 + 47655}},
      {"2001-02-30", std::nullopt},
      {"2000-02-29", RuleValue{K::DateTime, 951782400}},
      {"2001-05-01 24:00:00", std::nullopt},
      {"n/a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rule_value(c.text), c.value) << c.text;
}

TEST(CompareForKeep, ReadableValueBeatsUnreadableUnderBothOperators) {
  // Were an unreadable value taken as 0, it would win under Smallest against the 3, so both
  // directions are tried.
  for (Operator op : {Operator::Largest, Operator::Smallest}) {
    const Preferences prefs = prefs_with({{"V", op, ""}});
    const FileRecord readable = record("/a.wav", "a.wav", {{"V", "3"}});
    const FileRecord unreadable = record("/b.wav", "b.wav", {{"V", "abc"}});
    const FileRecord absent = record("/c.wav", "c.wav");
    // The sign tells which argument to keep: -1 the first, 1 the second, 0 neither.
    EXPECT_EQ(compare_for_keep(prefs, unreadable, readable).order, 1);
    EXPECT_EQ(compare_for_keep(prefs, readable, absent).order, -1);
    // Unreadable and absent rank alike, although their Why texts differ.
    const KeepComparison tie = compare_for_keep(prefs, unreadable, absent);
    EXPECT_EQ(tie.order, 0);
  }
  const KeepComparison decided =
      compare_for_keep(prefs_with({{"V", Operator::Largest, ""}}), record("/a.wav", "a.wav", {{"V", "2"}}),
                       record("/a.wav", "a.wav", {{"V", "1"}}));
  EXPECT_EQ(decided.order, -1);
  // The index counts the three built-in criteria as 0 to 2, so the first rule has index 3.
  EXPECT_EQ(decided.index, 3u);
}

// A strict weak ordering makes the stable sort deterministic: ranking any shuffle of a group
// puts equal records in their incoming order and everything else in one fixed order.
TEST(RankGroup, RandomGroupsRankDeterministically) {
  // The seed is fixed and the values come straight from the generator with a remainder, so each
  // run builds the same groups and a failure can be repeated.
  std::mt19937 random(7);
  // Mixes blank text, integers, durations, dates and unreadable text, so that one column compares
  // values of different kinds.
  const std::vector<std::string> values{
      "", "5", "-3", "0:01.5", "1:00.25", "2001-05-01", "1999-12-31 10:00:00", "n/a", "LIBRARY", "library/x"};
  const Preferences prefs = prefs_with({{"A", Operator::Largest, ""},
                                        {"B", Operator::Contains, "library"},
                                        {"C", Operator::Smallest, ""},
                                        {"D", Operator::IsEmpty, ""}},
                                       {"-RVRS_"});
  for (int round = 0; round < 200; ++round) {
    RecordGroup group;
    const int size = 2 + static_cast<int>(random() % 7);
    for (int i = 0; i < size; ++i) {
      std::vector<std::pair<std::string, std::string>> data;
      for (const char* column : {"A", "B", "C", "D"}) {
        // Leaves a column out about once in four, to bring absent values into the comparisons as
        // well.
        if (random() % 4) data.emplace_back(column, values[random() % values.size()]);
      }
      const bool copy = random() % 3 == 0;
      const bool tagged = random() % 4 == 0;
      // The folder number keeps the paths distinct. The tag goes into the root as well as the
      // filename, so it does not by itself make the name differ from its root; only the added .1
      // does.
      std::string name =
          std::string("/f") + std::to_string(i) + (tagged ? "/x-RVRS_" : "/x") + (copy ? ".1" : "") + ".wav";
      group.push_back(record(name, tagged ? "x-RVRS_.wav" : "x.wav", data, random() % 5 != 0));
      // The id remembers the incoming position, which the check for stability reads after the
      // sort.
      group.back().id = static_cast<std::uint64_t>(i);
    }
    RecordGroup ranked = group;
    rank_group(prefs, ranked);
    for (std::size_t i = 0; i + 1 < ranked.size(); ++i) {
      // Neighbours must never be in the wrong order, and where they tie the earlier id must still
      // come first.
      const KeepComparison c = compare_for_keep(prefs, ranked[i], ranked[i + 1]);
      ASSERT_LE(c.order, 0);
      if (c.order == 0) {  // stable
        ASSERT_LT(ranked[i].id, ranked[i + 1].id);
      }
      // Swapping the arguments must flip the sign. A comparison that broke this would not be a
      // valid ordering, and std::stable_sort gives no defined result with such a one.
      ASSERT_EQ(compare_for_keep(prefs, ranked[i + 1], ranked[i]).order, -c.order);
    }
    // A ranked group is already in order, so ranking it again must change nothing.
    RecordGroup again = ranked;
    rank_group(prefs, again);
    ASSERT_EQ(again, ranked);
  }
}

}  // namespace
}  // namespace velmara::preferences
