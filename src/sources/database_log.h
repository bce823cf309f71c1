// The log targets of the database module.
#pragma once

#include "logging/log.h"

namespace velmara::sources {

inline spdlog::logger& database_log() {
  return logging::logger("velmara_lib::database");
}
inline spdlog::logger& filerecord_log() {
  return logging::logger("velmara_lib::database::filerecord");
}
inline spdlog::logger& legacy_log() {
  return logging::logger("velmara_lib::database::legacy");
}

}  // namespace velmara::sources
