// Loggers by target name: the one registered under the target when the log is set up, else the
// default logger.
#include "database/database_log.h"

namespace velmara::database {
namespace {

std::shared_ptr<spdlog::logger> by_target(const char* target) {
  if (auto logger = spdlog::get(target)) return logger;
  return spdlog::default_logger();
}

}  // namespace

std::shared_ptr<spdlog::logger> database_log() {
  return by_target("velmara_lib::database");
}
std::shared_ptr<spdlog::logger> filerecord_log() {
  return by_target("velmara_lib::database::filerecord");
}
std::shared_ptr<spdlog::logger> legacy_log() {
  return by_target("velmara_lib::database::legacy");
}

}  // namespace velmara::database
