// The progress of the one run that reports to the page: a weighted stage list, the current
// stage, its percent and the main-line message, in one process-wide slot behind a plain mutex.
// The lock is held only to read or change the slot; events are always sent after it is released,
// so a sink may call back into these functions. Nothing here reports failure to its caller.
//
// Events: "search-status" and "search-sub-status" carry {stage, progress, message};
// "search-reason" carries {reason, detail}.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.h"
#include "core/json.h"

namespace velmara::app {

struct StatusStage {
  std::string name;
  double weight = 1.0;
};

struct StatusState {
  std::optional<std::size_t> current;
  std::vector<StatusStage> stages;
  std::string message;
  unsigned progress = 0;  // percent of the current stage, 0-100
  // Where the gauge stood when the current stage began, and what the weights then gave: the rest
  // of the run is spread over what is left above it, so a stage that begins after the weights
  // grew does not send the gauge back.
  double floor = 0;
  double floor_weighted = 0;
  double shown = 0;  // the highest overall percent sent since the list was installed
};

// Long loops report every this many items, and once more at 100 when they end.
inline constexpr std::size_t kProgressInterval = 1231;

// Parallel loops count their items in blocks: a worker that raises a shared count from `before`
// by `added` calls `report(n)` for each multiple n of kProgressInterval it passed, so every
// interval is reported once whatever the blocks.
template <class Report>
void for_each_progress_point(std::size_t before, std::size_t added, Report&& report) {
  for (std::size_t n = (before / kProgressInterval + 1) * kProgressInterval; n <= before + added;
       n += kProgressInterval)
    report(n);
}

// Overall percent of the run: weights before the current stage plus its share, spread over what
// is left above the floor, rounded, 0-100.
unsigned overall_progress(const StatusState& state);

// The progress of a parallel loop, in order: workers add how many items they finished, and each
// count reached (0, 1, 2, ...) goes to `report` once, in increasing order and under one lock,
// whichever worker finished first. `report` must not add to the same counter.
class ProgressCounter {
 public:
  template <class Report>
  void add(std::size_t finished, Report&& report) {
    std::lock_guard lock(mutex_);
    for (const std::size_t end = count_ + finished; count_ < end; ++count_) report(count_);
  }

 private:
  std::mutex mutex_;
  std::size_t count_ = 0;
};

// Installs a new stage list (no stage current, progress 0, empty message). Sends nothing.
void set_status_stages(std::vector<StatusStage> stages);

// Makes the first stage named `name` current and announces it; an unknown name does nothing.
// The overall percent never goes below what was already sent, even when weights grew meanwhile.
void set_status_stage(core::EventSink& sink, std::string_view name);

// Resizes the first stage named `name` to max(weight, 0.01) (not-a-number gives 0.01).
void set_stage_weight(std::string_view name, double weight);

// The main line. With a list installed the message is stored and the overall percent is sent in
// place of `progress`; without one `progress` is sent unchanged.
void emit_status(core::EventSink& sink, std::string_view stage, unsigned progress, std::string_view message);

// Step progress: caps the current stage's percent at 100 and re-sends the main line (only with a
// current stage), then always sends the sub-line with `percent` exactly as given. The main line's
// overall percent never goes back while the list is installed.
void report_search_progress(core::EventSink& sink, std::string_view stage, unsigned percent,
                            std::string_view sub_message);

// The step progress of many items, sent at once: what report_search_progress(sink, stage, percent,
// sub_message) would send for each added item in turn, the main line's percent read from the slot
// under one lock for all of them. `add` writes the sub-lines' payloads; `send` (in order, when the
// items' lines must follow others) writes the main lines, each distinct one once, and hands all
// to the sink in one call.
class ProgressLines {
 public:
  explicit ProgressLines(std::string_view stage);
  void add(unsigned percent, std::string_view sub_message);
  // Sends the lines added since the last send, in order.
  void send(core::EventSink& sink);

 private:
  struct Line {
    unsigned percent = 0;
    std::size_t begin = 0;  // of its sub-line's payload in subs_
    std::size_t end = 0;
    std::size_t message = 0;  // its message's place there
    std::size_t message_end = 0;
    unsigned overall = 0;  // the main line's percent, set as it is sent
    std::size_t main = 0;  // its main line's payload: its index in main_ends_
  };
  std::string stage_;
  std::string head_;   // a payload's bytes up to its progress
  bool plain_ = true;  // the stage and every message added: JSON writes them as they are
  std::vector<Line> lines_;
  std::string subs_;  // the sub-lines' payloads (a text that is not plain: the text alone)
  std::string main_message_;
  std::string mains_;  // the main lines' payloads, each distinct one once
  std::vector<std::size_t> main_ends_;
  std::vector<core::WrittenEvent> events_;
};

// The step progress of a parallel loop whose workers write their lines apart and send them in
// order: a worker takes the counts of the items it finished (`take` gives the first of them),
// writes their lines, and hands them in. Runs go to the sink one after another in the order of
// their counts (0, 1, 2, ...), whichever worker finished first: the worker whose run is next sends
// it and every later run already handed in; a worker whose run is not next leaves it and goes
// on. Every run taken must be handed in, or the later ones are never sent.
class ProgressSequence {
 public:
  explicit ProgressSequence(core::EventSink& sink) : sink_(sink) {}
  std::size_t take(std::size_t finished);
  void hand_in(std::size_t first, std::size_t finished, ProgressLines lines);

 private:
  struct Run {
    std::size_t end;
    ProgressLines lines;
  };
  core::EventSink& sink_;
  std::mutex mutex_;
  std::size_t taken_ = 0;
  std::size_t sent_ = 0;
  bool sending_ = false;
  std::map<std::size_t, Run> waiting_;  // by their first count
};

// Sends "search-reason" with the caller's {reason, detail} object.
void emit_search_reason(core::EventSink& sink, const Json& notice);

// Empties the slot: from now on emit_status sends its callers' own percents.
void clear_status();

// A copy of the slot, for tests and diagnostics.
std::optional<StatusState> status_snapshot();

}  // namespace velmara::app
