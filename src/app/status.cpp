// The status slot and its events. Every function copies what it sends while holding the lock
// and emits only after unlocking.
#include "app/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

namespace velmara::app {
namespace {

std::mutex slot_mutex;
std::optional<StatusState> slot;

Json status_payload(std::string_view stage, unsigned progress, std::string_view message) {
  Json payload = Json::object();
  payload["stage"] = stage;
  payload["progress"] = progress;
  payload["message"] = message;
  return payload;
}

// Printable ASCII without quotes or backslashes: JSON writes it as it is.
bool plain_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

// Sends {stage, progress, message}. Loops send one per item (a metadata search two per row), so
// plain texts, which every looping caller's are, go out as text written here; any other text goes
// through the JSON library. The page receives the same bytes either way.
void send_status(core::EventSink& sink, std::string_view event, std::string_view stage, unsigned progress,
                 std::string_view message) {
  if (!plain_text(stage) || !plain_text(message))
    return sink.emit(event, status_payload(stage, progress, message));
  sink.emit_written(
      event, fmt::format(R"({{"stage":"{}","progress":{},"message":"{}"}})", stage, progress, message));
}

StatusStage* find_stage(StatusState& state, std::string_view name, std::size_t* index = nullptr) {
  for (std::size_t i = 0; i < state.stages.size(); ++i) {
    if (state.stages[i].name == name) {
      if (index) *index = i;
      return &state.stages[i];
    }
  }
  return nullptr;
}

// The weights' percent of the run, unrounded: stages before the current one plus its share.
double weighted_percent(const StatusState& state) {
  double total = 0;
  for (const auto& stage : state.stages) total += stage.weight;
  total = std::max(total, 0x1p-52);
  double done = 0;
  for (std::size_t i = 0; i < *state.current; ++i) done += state.stages[i].weight;
  double part = static_cast<double>(state.progress) * state.stages[*state.current].weight / 100.0;
  return (done + part) / total * 100.0;
}

// The gauge's percent, unrounded: the weighted percent spread over what is left above the floor.
double exact_overall(const StatusState& state) {
  if (!state.current || *state.current >= state.stages.size()) return 0;
  const double weighted = weighted_percent(state);
  if (std::isnan(weighted)) return 100;
  if (state.floor_weighted >= 100) return std::max(state.floor, weighted);
  return state.floor + (100 - state.floor) * (weighted - state.floor_weighted) / (100 - state.floor_weighted);
}

unsigned rounded_percent(double exact) {
  const double percent = std::round(exact);
  if (std::isnan(percent) || percent >= 100.0) return 100;
  if (percent <= 0.0) return 0;
  return static_cast<unsigned>(percent);
}

// The overall percent to send now; what is sent is never below what was sent before.
unsigned overall_to_send(StatusState& state) {
  state.shown = std::max(state.shown, exact_overall(state));
  return rounded_percent(state.shown);
}

}  // namespace

unsigned overall_progress(const StatusState& state) {
  return rounded_percent(std::max(state.shown, exact_overall(state)));
}

void set_status_stages(std::vector<StatusStage> stages) {
  std::lock_guard lock(slot_mutex);
  slot = StatusState{std::nullopt, std::move(stages), std::string(), 0, 0, 0, 0};
}

void set_status_stage(core::EventSink& sink, std::string_view name) {
  unsigned overall = 0;
  {
    std::lock_guard lock(slot_mutex);
    std::size_t index = 0;
    if (!slot || !find_stage(*slot, name, &index)) return;
    // The new stage begins where the gauge stands: where the old floor puts it, or higher when the
    // weights grew since and would put it below what was sent.
    slot->current = index;
    slot->progress = 0;
    const double start = std::max(slot->shown, exact_overall(*slot));
    slot->floor = start;
    slot->floor_weighted = weighted_percent(*slot);
    slot->message = std::string(name);
    overall = overall_to_send(*slot);
  }
  send_status(sink, "search-status", name, overall, name);
  send_status(sink, "search-sub-status", name, 0, "");
}

void set_stage_weight(std::string_view name, double weight) {
  std::lock_guard lock(slot_mutex);
  if (!slot) return;
  if (StatusStage* stage = find_stage(*slot, name)) {
    stage->weight = std::isnan(weight) ? 0.01 : std::max(weight, 0.01);
  }
}

void emit_status(core::EventSink& sink, std::string_view stage, unsigned progress, std::string_view message) {
  unsigned sent = progress;
  {
    std::lock_guard lock(slot_mutex);
    if (slot) {
      slot->message = std::string(message);
      sent = overall_to_send(*slot);
    }
  }
  send_status(sink, "search-status", stage, sent, message);
}

void report_search_progress(core::EventSink& sink, std::string_view stage, unsigned percent,
                            std::string_view sub_message) {
  std::optional<std::pair<unsigned, std::string>> main_line;  // overall percent and message
  {
    std::lock_guard lock(slot_mutex);
    if (slot && slot->current) {
      slot->progress = std::min(percent, 100u);
      main_line.emplace(overall_to_send(*slot), slot->message);
    }
  }
  if (main_line) send_status(sink, "search-status", stage, main_line->first, main_line->second);
  send_status(sink, "search-sub-status", stage, percent, sub_message);
}

std::size_t ProgressSequence::take(std::size_t finished) {
  std::lock_guard lock(mutex_);
  const std::size_t first = taken_;
  taken_ += finished;
  return first;
}

void ProgressSequence::hand_in(std::size_t first, std::size_t finished, ProgressLines lines) {
  if (finished == 0) return;
  std::unique_lock lock(mutex_);
  waiting_.emplace(first, Run{first + finished, std::move(lines)});
  if (sending_) return;  // the sender takes it when its turn comes
  sending_ = true;
  while (!waiting_.empty() && waiting_.begin()->first == sent_) {
    auto next = waiting_.extract(waiting_.begin());
    lock.unlock();
    next.mapped().lines.send(sink_);
    lock.lock();
    sent_ = next.mapped().end;
  }
  sending_ = false;
}

ProgressLines::ProgressLines(std::string_view stage)
    : stage_(stage), head_(fmt::format(R"({{"stage":"{}","progress":)", stage)), plain_(plain_text(stage)) {}

namespace {

// The rest of a payload after its head.
void append_progress_and_message(std::string& out, unsigned progress, std::string_view message) {
  const fmt::format_int digits(progress);
  out.append(digits.data(), digits.size()).append(R"(,"message":")").append(message).append(R"("})");
}

}  // namespace

void ProgressLines::add(unsigned percent, std::string_view sub_message) {
  Line line{.percent = percent, .begin = subs_.size()};
  if (plain_text(sub_message)) {
    subs_.append(head_);
    append_progress_and_message(subs_, percent, sub_message);
    line.message = subs_.size() - 2 - sub_message.size();  // before the closing `"}`
  } else {
    plain_ = false;
    line.message = subs_.size();
    subs_.append(sub_message);
  }
  line.end = subs_.size();
  line.message_end = line.message + sub_message.size();
  lines_.push_back(line);
}

void ProgressLines::send(core::EventSink& sink) {
  if (lines_.empty()) return;
  bool main_line = false;
  {
    std::lock_guard lock(slot_mutex);
    if (slot && slot->current) {
      main_line = true;
      for (Line& line : lines_) {
        slot->progress = std::min(line.percent, 100u);
        line.overall = overall_to_send(*slot);
      }
      main_message_ = slot->message;
    }
  }
  const std::string_view subs(subs_);
  if (!plain_ || (main_line && !plain_text(main_message_))) {
    // Texts the JSON library escapes: each line as report_search_progress sends it.
    for (const Line& line : lines_) {
      if (main_line) send_status(sink, "search-status", stage_, line.overall, main_message_);
      send_status(sink, "search-sub-status", stage_, line.percent,
                  subs.substr(line.message, line.message_end - line.message));
    }
  } else {
    // Consecutive items mostly share their main line's percent, so its payload is written once.
    mains_.clear();
    main_ends_.clear();
    if (main_line) {
      std::optional<unsigned> last;
      for (Line& line : lines_) {
        if (line.overall != last) {
          mains_.append(head_);
          append_progress_and_message(mains_, line.overall, main_message_);
          main_ends_.push_back(mains_.size());
          last = line.overall;
        }
        line.main = main_ends_.size() - 1;
      }
    }
    const std::string_view mains(mains_);
    events_.clear();
    for (const Line& line : lines_) {
      if (main_line) {
        const std::size_t from = line.main == 0 ? 0 : main_ends_[line.main - 1];
        events_.push_back({"search-status", mains.substr(from, main_ends_[line.main] - from)});
      }
      events_.push_back({"search-sub-status", subs.substr(line.begin, line.end - line.begin)});
    }
    sink.emit_written_all(events_);
  }
  lines_.clear();
  subs_.clear();
  plain_ = plain_text(stage_);
}

void emit_search_reason(core::EventSink& sink, const Json& notice) {
  sink.emit("search-reason", notice);
}

void clear_status() {
  std::lock_guard lock(slot_mutex);
  slot.reset();
}

std::optional<StatusState> status_snapshot() {
  std::lock_guard lock(slot_mutex);
  return slot;
}

}  // namespace velmara::app
