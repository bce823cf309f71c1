// The progress of the one run that reports to the page: a weighted stage list, the current
// stage, its percent and the main-line message, in one process-wide slot behind a plain mutex.
// The lock is held only to read or change the slot; events are always sent after it is released,
// so a sink may call back into these functions. Nothing here reports failure to its caller.
//
// Events: "search-status" and "search-sub-status" carry {stage, progress, message};
// "search-reason" carries {reason, detail}.
#pragma once

#include <cstdint>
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

// Sends "search-reason" with the caller's {reason, detail} object.
void emit_search_reason(core::EventSink& sink, const Json& notice);

// Empties the slot: from now on emit_status sends its callers' own percents.
void clear_status();

// A copy of the slot, for tests and diagnostics.
std::optional<StatusState> status_snapshot();

}  // namespace velmara::app
