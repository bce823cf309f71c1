// The status slot and its events. Every function copies what it sends while holding the lock
// and emits only after unlocking.
#include "app/status.h"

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

StatusStage* find_stage(StatusState& state, std::string_view name, std::size_t* index = nullptr) {
  for (std::size_t i = 0; i < state.stages.size(); ++i) {
    if (state.stages[i].name == name) {
      if (index) *index = i;
      return &state.stages[i];
    }
  }
  return nullptr;
}

}  // namespace

unsigned overall_progress(const StatusState& state) {
  double total = 0;
  for (const auto& stage : state.stages) total += stage.weight;
  total = std::max(total, 0x1p-52);
  if (!state.current || *state.current >= state.stages.size()) return 0;
  double done = 0;
  for (std::size_t i = 0; i < *state.current; ++i) done += state.stages[i].weight;
  double part = static_cast<double>(state.progress) * state.stages[*state.current].weight / 100.0;
  double percent = std::round((done + part) / total * 100.0);
  if (std::isnan(percent) || percent >= 100.0) return 100;
  if (percent <= 0.0) return 0;
  return static_cast<unsigned>(percent);
}

void set_status_stages(std::vector<StatusStage> stages) {
  std::lock_guard lock(slot_mutex);
  slot = StatusState{std::nullopt, std::move(stages), std::string(), 0};
}

void set_status_stage(core::EventSink& sink, std::string_view name) {
  unsigned overall = 0;
  {
    std::lock_guard lock(slot_mutex);
    std::size_t index = 0;
    if (!slot || !find_stage(*slot, name, &index)) return;
    slot->current = index;
    slot->progress = 0;
    slot->message = std::string(name);
    overall = overall_progress(*slot);
  }
  sink.emit("search-status", status_payload(name, overall, name));
  sink.emit("search-sub-status", status_payload(name, 0, ""));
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
      sent = overall_progress(*slot);
    }
  }
  sink.emit("search-status", status_payload(stage, sent, message));
}

void report_search_progress(core::EventSink& sink, std::string_view stage, unsigned percent,
                            std::string_view sub_message) {
  std::optional<Json> main_line;
  {
    std::lock_guard lock(slot_mutex);
    if (slot && slot->current) {
      slot->progress = std::min(percent, 100u);
      main_line = status_payload(stage, overall_progress(*slot), slot->message);
    }
  }
  if (main_line) sink.emit("search-status", *main_line);
  sink.emit("search-sub-status", status_payload(stage, percent, sub_message));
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
