// One registry of loggers, all sharing a distributing sink whose members can be swapped while
// other threads log.
#include "logging/log.h"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace velmara::logging {
namespace {

// `mutex` guards the map alone; the distributing sink has its own lock. std::less<> allows lookup
// by string_view without building a string.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: loggers outlive static teardown
  return *instance;
}

// The "::" check keeps mere name prefixes out: "ffmpeg::x" is below "ffmpeg", "ffmpegx" is not.
bool is_target_or_below(std::string_view target, std::string_view parent) {
  return target == parent || (target.starts_with(parent) && target.substr(parent.size()).starts_with("::"));
}

spdlog::level::level_enum level_for(std::string_view target) {
  if (is_target_or_below(target, kSqlTarget) || is_target_or_below(target, kDecoderTarget)) {
    return spdlog::level::warn;
  }
  return spdlog::level::info;
}

std::shared_ptr<spdlog::logger> shared_logger(std::string_view target) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto found = reg.loggers.find(target);
  if (found != reg.loggers.end()) return found->second;
  // Each logger holds the same distributing sink, so set_sinks also reaches loggers created
  // earlier. Level and flushing are set before the logger enters the map, where other threads can
  // find it.
  auto created = std::make_shared<spdlog::logger>(std::string(target), reg.sinks);
  created->set_level(level_for(target));
  // Trace is the lowest level, so each entry written is flushed at once.
  created->flush_on(spdlog::level::trace);
  return reg.loggers.emplace(std::string(target), created).first->second;
}

}  // namespace

// The reference outlives the temporary shared_ptr because the registry keeps its own and erases no
// entry.
spdlog::logger& logger(std::string_view target) {
  return *shared_logger(target);
}

void adopt_default_logger(std::string_view target) {
  spdlog::set_default_logger(shared_logger(target));
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
  registry().sinks->set_sinks(std::move(sinks));
}

}  // namespace velmara::logging
