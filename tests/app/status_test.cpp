/*
 * Exercises the one process-wide status slot that a search reports through, and the events it
 * sends. With a stage list installed, the current stage and its progress are weighted into an
 * overall gauge, sent as "search-status"; details go out as "search-sub-status". Without a list,
 * emit_status passes the caller's progress on and progress reports send only the sub-line. Later
 * tests cover the helpers that let parallel workers report in count order, and check that batched
 * lines leave the same bytes and the same slot as single reports.
 */
#include "app/status.h"

#include <gtest/gtest.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <string>

#include "support/recording_event_sink.h"

namespace velmara::app {
namespace {

using test_support::RecordedEvent;
using test_support::RecordingEventSink;

// The expected value of both status events, with the keys in the order in which they are sent.
Json payload(std::string_view stage, unsigned progress, std::string_view message) {
  return Json{{"stage", stage}, {"progress", progress}, {"message", message}};
}

// The slot is shared by the whole process, so it is cleared before and after each test; a leftover
// stage list would change what the next test sees.
class Status : public ::testing::Test {
 protected:
  void SetUp() override { clear_status(); }
  void TearDown() override { clear_status(); }
  // The weights add up to 8.5, the divisor behind the percentages expected below.
  void install_search_stages() {
    set_status_stages(
        {{"Gathering records", 3}, {"Checking drives", 0.5}, {"Grouping records", 2}, {"Finishing", 3}});
  }
  RecordingEventSink sink;
};

TEST_F(Status, OverallProgressFormula) {
  struct Case {
    std::vector<StatusStage> stages;
    // Index into `stages`; empty when no stage has been selected.
    std::optional<std::size_t> current;
    unsigned progress;
    unsigned expected;
  };
  std::vector<StatusStage> search = {{"a", 3}, {"b", 0.5}, {"c", 2}, {"d", 3}};
  // The gauge is the weight of the finished stages plus the current stage's share, over the total.
  // In the fourth row that is 1 / 8 = 12.5 percent, which becomes 13.
  const Case cases[] = {
      {search, 1, 50, 38},                           // (3 + 0.25) / 8.5 = 38.24
      {search, std::nullopt, 80, 0},                 // no current stage
      {search, 3, 100, 100},                         // last stage done
      {{{"a", 1}, {"b", 1}, {"c", 6}}, 0, 100, 13},  // 12.5 rounds away from zero
      {{{"a", 0}, {"b", 0}}, 1, 100, 0},             // all-zero weights: total taken as 2^-52
      {{}, std::nullopt, 0, 0},
      {{{"a", 1}, {"b", NAN}}, 1, 50, 100},  // not-a-number gives 100
      {{{"a", 1}}, 0, 400, 100},             // capped
  };
  for (const Case& c : cases) {
    StatusState state{c.current, c.stages, "", c.progress};
    // The 99 only labels a case without a current stage in the failure text.
    EXPECT_EQ(overall_progress(state), c.expected)
        << "current " << c.current.value_or(99) << " at " << c.progress;
  }
}

TEST_F(Status, WithoutListEmitStatusSendsCallersProgress) {
  emit_status(sink, "Starting", 0, "Waiting for the previous search to stop...");
  emit_status(sink, "Removing", 42, "Deleting records");
  EXPECT_EQ(sink.payloads("search-status"),
            (std::vector<Json>{payload("Starting", 0, "Waiting for the previous search to stop..."),
                               payload("Removing", 42, "Deleting records")}));
}

TEST_F(Status, StageSelectionSendsMainLineThenClearedSubLine) {
  install_search_stages();
  emit_status(sink, "Working", 77, "before any stage");  // list installed, nothing current: 0
  // Selecting the second stage counts the first as done: 3 / 8.5 = 35.3, sent as 35. The sub-line
  // is emptied so that no detail of the earlier stage stays on show.
  set_status_stage(sink, "Checking drives");
  EXPECT_EQ(sink.events(),
            (std::vector<RecordedEvent>{{"search-status", payload("Working", 0, "before any stage")},
                                        {"search-status", payload("Checking drives", 35, "Checking drives")},
                                        {"search-sub-status", payload("Checking drives", 0, "")}}));
  // Compares the text as well, because the order of the keys is part of what the page receives.
  EXPECT_EQ(sink.events().front().payload.dump(),
            R"({"stage":"Working","progress":0,"message":"before any stage"})");
}

TEST_F(Status, UnknownStageChangesNothingAndSendsNothing) {
  install_search_stages();
  set_status_stage(sink, "Gathering records");
  // Gives the slot a progress of 40, which the unknown name must leave alone.
  report_search_progress(sink, "Gathering records", 40, "rows");
  sink.clear();
  set_status_stage(sink, "Not a stage");
  // An unknown name is ignored here as well and adds no stage.
  set_stage_weight("Not a stage", 100);
  EXPECT_TRUE(sink.events().empty());
  auto state = status_snapshot();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->current, 0u);
  EXPECT_EQ(state->progress, 40u);
  // The report's "rows" went to the sub-line only; the slot keeps the main line's message.
  EXPECT_EQ(state->message, "Gathering records");
}

TEST_F(Status, ReportProgressCapsMainLineButNotSubLine) {
  install_search_stages();
  set_status_stage(sink, "Finishing");
  sink.clear();
  // 250 would push the gauge past its end, so the main line stops at 100, while the sub-line
  // carries the caller's number as it came.
  report_search_progress(sink, "Finishing", 250, "almost");
  EXPECT_EQ(sink.events(),
            (std::vector<RecordedEvent>{{"search-status", payload("Finishing", 100, "Finishing")},
                                        {"search-sub-status", payload("Finishing", 250, "almost")}}));
  clear_status();
  sink.clear();
  report_search_progress(sink, "Removing", 10, "file 1");  // no list: sub-line only
  EXPECT_EQ(sink.events(),
            (std::vector<RecordedEvent>{{"search-sub-status", payload("Removing", 10, "file 1")}}));
}

TEST_F(Status, StageWeightHasFloorAndOnlyFirstOfTwinNamesChanges) {
  // The first two stages share a name, so the loop can show that only the first is changed.
  set_status_stages({{"twin", 1}, {"twin", 1}, {"other", 1}});
  // Pairs of given and stored weight. Zero, negative and not-a-number all end at the floor of
  // 0.01; 0.02 is already above it and is kept.
  const std::pair<double, double> cases[] = {{0, 0.01}, {-5, 0.01}, {0.02, 0.02}, {NAN, 0.01}, {7, 7}};
  for (auto [given, stored] : cases) {
    set_stage_weight("twin", given);
    EXPECT_DOUBLE_EQ(status_snapshot()->stages[0].weight, stored) << given;
    EXPECT_DOUBLE_EQ(status_snapshot()->stages[1].weight, 1);
  }
}

TEST_F(Status, SinkMayCallBackIntoStatusWithoutDeadlock) {
  install_search_stages();
  int nested = 0;
  // Calls back from inside an emit, which would hang if the slot's lock were still held while
  // sending. `nested` limits this to the first main line; otherwise each report would trigger
  // another without end.
  sink.on_emit = [&](const RecordedEvent& event) {
    if (event.event == "search-status" && nested++ == 0) {
      report_search_progress(sink, "Gathering records", 50, "from the sink");
      set_stage_weight("Finishing", 1);
    }
  };
  set_status_stage(sink, "Gathering records");
  // At least the outer main line and sub-line plus the nested pair. Their order is left open.
  EXPECT_GE(sink.events().size(), 4u);
}

// A search grows its later stages' weights once it knows the record count, and the page's
// conversion reports from 0 inside the last stage: the gauge went 10 -> 7 -> 8 and 93 -> 98 -> 93.
TEST_F(Status, OverallGaugeNeverGoesBack) {
  // The weights add up to 28.5 here and to 41.8 once "Marking duplicates" has grown to 33.3.
  set_status_stages({{"Gathering records", 3},
                     {"Checking drives", 0.5},
                     {"Grouping records", 2},
                     {"Marking duplicates", 20},
                     {"Finishing", 3}});
  set_status_stage(sink, "Gathering records");
  // The name is not in the stage list: it labels the sub-line, while the progress counts for the
  // current stage.
  report_search_progress(sink, "Gathering File Records", 100, "Complete");
  set_stage_weight("Marking duplicates", 33.3);
  for (const char* stage : {"Checking drives", "Grouping records", "Marking duplicates"}) {
    set_status_stage(sink, stage);
    report_search_progress(sink, stage, 50, "half");
    report_search_progress(sink, stage, 100, "done");
  }
  set_status_stage(sink, "Finishing");
  report_search_progress(sink, "Final Checks", 30, "Checking offline drives");
  // Drops from 30 back to 0 inside the same stage, which must not pull the gauge back.
  report_search_progress(sink, "Converting Records", 0, "Converting records to frontend format");
  report_search_progress(sink, "Converting Records", 60, "Converting group");
  report_search_progress(sink, "Converting Records", 100, "Conversion complete");
  std::vector<unsigned> gauge;
  for (const auto& main_line : sink.payloads("search-status")) gauge.push_back(main_line["progress"]);
  // One main line for each of the 5 stage selections and the 11 progress reports; a change of
  // weight sends nothing.
  ASSERT_EQ(gauge.size(), 16u);
  EXPECT_EQ(gauge[1], 11u) << "gathering done: 3 of 28.5";
  EXPECT_EQ(gauge[2], 11u) << "the next stage begins where the gauge stood, not at 3 of 41.8";
  // The plain formula would give 3.5 / 41.8, about 8, for this report, so the gauge has to go on
  // from the 11 already shown.
  EXPECT_EQ(gauge[4], 12u) << "and its progress moves the gauge on";
  EXPECT_TRUE(std::is_sorted(gauge.begin(), gauge.end())) << ::testing::PrintToString(gauge);
  EXPECT_EQ(gauge.back(), 100u);
}

// Workers finish their blocks in any order; the counts they reach go out once each, in order.
TEST_F(Status, ProgressCounterReportsCountsInOrder) {
  constexpr std::size_t kItems = 20000;
  ProgressCounter counter;
  std::vector<std::size_t> reported;
  // Blocks of at most 7 items, so that many workers reach the counter at once.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, kItems, 7),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      // The vector has no lock of its own: the test relies on the counter running
                      // these callbacks one at a time.
                      counter.add(r.size(), [&](std::size_t count) { reported.push_back(count); });
                    });
  std::vector<std::size_t> expected(kItems);
  // Counts begin at 0 and end at 19999, so each is the number of items before it.
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(reported, expected);
}

// Each event as the page server writes it: a value compactly, a written payload as given.
class TextSink : public core::EventSink {
 public:
  // Bytes that are not UTF-8 are replaced by U+FFFD; the library's default would throw on them.
  void emit(std::string_view event, const Json& payload) override {
    frames.push_back(std::string(event) + " " + payload.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  // Takes a payload that is already JSON text, so nothing is escaped or checked again.
  void emit_written(std::string_view event, std::string_view payload) override {
    frames.push_back(std::string(event) + " " + std::string(payload));
  }
  std::vector<std::string> frames;
};

// Plain texts are written without the JSON library and any other text goes through it: the
// page gets the bytes the value would give, whichever way the payload was written.
TEST_F(Status, StatusPayloadsAreTheBytesOfTheirValues) {
  // Holds plain texts next to ones that need care: a quote, a backslash, a line break, non-ASCII
  // letters, a broken byte and the DEL character.
  const std::string_view texts[] = {"",
                                    "Processing: 12/680000 Records",
                                    " Processing Records into Memory: 0/3",
                                    "Set \"00\"",
                                    "C:\\Sounds",
                                    "line\nbreak",
                                    "caf\u00e9",
                                    "bad \xff byte",
                                    "del \x7f"};
  for (std::string_view text : texts) {
    // The main line's progress comes from the caller without a list and from the gauge with one,
    // so both ways are compared.
    for (bool installed : {false, true}) {
      TextSink written;
      RecordingEventSink values;
      // The same calls from the same slot into each sink.
      for (core::EventSink* to :
           {static_cast<core::EventSink*>(&written), static_cast<core::EventSink*>(&values)}) {
        // Resets the slot so the second sink starts from the same state as the first; a remembered
        // gauge would otherwise change its numbers.
        clear_status();
        if (installed) install_search_stages();
        if (installed) set_status_stage(*to, "Gathering records");
        // The text serves as stage and as message, so both fields go through the escaping.
        emit_status(*to, text, 7, text);
        report_search_progress(*to, "Stage", 42, text);
      }
      std::vector<std::string> expected;
      for (const RecordedEvent& event : values.events()) {
        const Json& got = event.payload;
        // Rebuilt with payload() to fix the key order before it is turned into text.
        const Json value = payload(got["stage"].get<std::string>(), got["progress"].get<unsigned>(),
                                   got["message"].get<std::string>());
        expected.push_back(event.event + " " + value.dump(-1, ' ', false, Json::error_handler_t::replace));
      }
      EXPECT_EQ(written.frames, expected) << text;
    }
  }
}

// Lines written ahead and sent together are what report_search_progress sends line by line,
// texts the JSON library escapes among them, with and without a main line; the slot ends the same.
TEST_F(Status, ProgressLinesSendWhatEachReportWouldSend) {
  // Includes a repeated line, which must be sent twice, and a progress of 250 for the cap on the
  // main line.
  const std::vector<std::pair<unsigned, std::string>> items = {{0, "Processing: 0/3 Records"},
                                                               {40, "Processing: 1/3 Records"},
                                                               {40, "Processing: 1/3 Records"},
                                                               {66, "Set \"00\""},
                                                               {250, "caf\u00e9"},
                                                               {99, "bad \xff byte"},
                                                               {100, ""}};
  struct Case {
    bool installed;
    std::string_view stage;
    // 3 keeps to the plain texts; the full size brings in the ones with a quote, an accent and a
    // broken byte.
    std::size_t items;  // the first ones of `items`
  };
  const Case cases[] = {
      {true, "Processing Records", 3},  // plain texts: written here
      {true, "Processing Records", items.size()},
      {false, "Processing Records", 3},  // no list: sub-lines only
      {true, "Stage \"quoted\"", 3},
  };
  for (const Case& c : cases) {
    // Index 0 holds the run that reports line by line, index 1 the batched one.
    std::vector<std::string> frames[2];
    std::optional<StatusState> after[2];
    for (int batched = 0; batched < 2; ++batched) {
      TextSink to;
      clear_status();
      if (c.installed) install_search_stages();
      if (c.installed) set_status_stage(to, "Grouping records");
      emit_status(to, "Grouping records", 0, "12 Records Found");
      // Drops the frames of the setup, so only the progress lines are compared and counted.
      to.frames.clear();
      ProgressLines lines(c.stage);
      for (std::size_t i = 0; i < c.items; ++i) {
        if (batched)
          lines.add(items[i].first, items[i].second);
        else
          report_search_progress(to, c.stage, items[i].first, items[i].second);
      }
      // Called in both runs: without added lines it must send nothing.
      lines.send(to);
      // A second send must not repeat lines, which the frame count below would show.
      lines.send(to);  // nothing left to send
      frames[batched] = to.frames;
      after[batched] = status_snapshot();
    }
    EXPECT_EQ(frames[1], frames[0]) << c.stage << " " << c.items;
    // A main line and a sub-line per item with a list, a sub-line alone without: 3 items give 6
    // frames or 3.
    EXPECT_EQ(frames[1].size(), c.items * (c.installed ? 2 : 1));
    ASSERT_EQ(after[1].has_value(), after[0].has_value());
    if (after[0]) {
      EXPECT_EQ(after[1]->progress, after[0]->progress);
      // The gauge's remembered position must agree as well, or the reports that follow a batch
      // would differ.
      EXPECT_EQ(after[1]->shown, after[0]->shown);
    }
  }
}

// Runs finish in any order and are handed in by their workers; what reaches the sink is every
// count's main line and sub-line, in count order, the gauge never going back.
TEST_F(Status, ProgressSequenceSendsRunsInCountOrder) {
  constexpr std::size_t kItems = 20000;
  install_search_stages();
  TextSink to;
  set_status_stage(to, "Grouping records");
  to.frames.clear();
  // Collects the finished runs and passes them to the sink. The sink has no lock, so the test
  // relies on the sequence sending from one worker at a time.
  ProgressSequence sequence(to);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, kItems, 7),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      // Reserves the next r.size() counts. Numbering follows the order of these
                      // calls and not the block's own range, so `first` can differ from r.begin().
                      const std::size_t first = sequence.take(r.size());
                      ProgressLines lines("Grouping records");
                      // The whole-number percentage of each count: 12345 * 100 / 20000 gives 61.
                      for (std::size_t i = first; i < first + r.size(); ++i)
                        lines.add(static_cast<unsigned>(i * 100 / kItems), std::to_string(i));
                      // Hands the lines over under the counts they were taken for, which is what
                      // lets a later run wait for an earlier one.
                      sequence.hand_in(first, r.size(), std::move(lines));
                    });
  // Two frames for each count: main lines at the even positions, sub-lines at the odd ones.
  ASSERT_EQ(to.frames.size(), 2 * kItems);
  unsigned gauge = 0;
  for (std::size_t i = 0; i < kItems; ++i) {
    const std::string& main = to.frames[2 * i];
    ASSERT_TRUE(main.starts_with("search-status ")) << main;
    // 14 is the length of "search-status " with its space; the JSON text begins right after it.
    const unsigned overall = Json::parse(main.substr(14))["progress"];
    // Equal values are fine, since 20000 counts share about a hundred steps.
    EXPECT_GE(overall, gauge);
    gauge = overall;
    EXPECT_EQ(to.frames[2 * i + 1],
              "search-sub-status " + payload("Grouping records", i * 100 / kItems, std::to_string(i)).dump())
        << i;
  }
}

TEST_F(Status, SearchReasonIsSentAsGiven) {
  // The object is not in the status form, so the test shows that its fields reach the sink
  // unchanged.
  Json notice{{"reason", "Media Offline"}, {"detail", "3 records were skipped."}};
  emit_search_reason(sink, notice);
  EXPECT_EQ(sink.events(), (std::vector<RecordedEvent>{{"search-reason", notice}}));
}

}  // namespace
}  // namespace velmara::app
