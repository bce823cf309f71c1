// Loggers by target, sharing the default logger's sinks so that they write to the app's log.
#include "velmara_db/store_log.h"

#include <memory>

namespace velmara::velmara_db {

namespace {
spdlog::logger& logger_named(const std::string& name) {
  if (auto existing = spdlog::get(name)) return *existing;
  auto fallback = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(name, fallback->sinks().begin(), fallback->sinks().end());
  logger->set_level(spdlog::level::info);
  spdlog::register_logger(logger);
  return *spdlog::get(name);
}
}  // namespace

spdlog::logger& store_log() {
  static spdlog::logger& logger = logger_named("velmara_lib::velmara_db");
  return logger;
}

spdlog::logger& commands_log() {
  static spdlog::logger& logger = logger_named("velmara_lib::commands");
  return logger;
}

}  // namespace velmara::velmara_db
