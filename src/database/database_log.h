// The loggers of the database module, one per log target.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

namespace velmara::database {

// Target velmara_lib::database.
std::shared_ptr<spdlog::logger> database_log();
// Target velmara_lib::database::filerecord.
std::shared_ptr<spdlog::logger> filerecord_log();
// Target velmara_lib::database::legacy.
std::shared_ptr<spdlog::logger> legacy_log();

}  // namespace velmara::database
