// The loggers of the store and of its commands, by log target.
#pragma once

#include <spdlog/spdlog.h>

namespace velmara::store {

spdlog::logger& store_log();     // velmara_lib::velmara_db
spdlog::logger& commands_log();  // velmara_lib::commands

}  // namespace velmara::store
