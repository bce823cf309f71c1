// Named log targets. Every entry carries its target, the module path of the code that logs
// ("velmara_lib::database"). All targets write through one shared set of sinks, which is empty
// until the desktop start-up installs the log file: the command-line modes and most tests log
// nothing. Level: Info and above, Warn and above for the targets of outside libraries.
#pragma once

#include <spdlog/logger.h>

#include <string_view>
#include <vector>

namespace velmara::logging {

// The logger for `target`, created on first use and kept for the life of the process.
spdlog::logger& logger(std::string_view target);

// Replaces the sinks behind every target, existing and future.
void set_sinks(std::vector<spdlog::sink_ptr> sinks);

// Makes spdlog's default logger (the one behind spdlog::info and the like, which writes to
// standard output) a logger of `target` over the shared sinks, so that no line logged that way
// reaches standard output, where a report or the assistant's messages go.
void adopt_default_logger(std::string_view target);

// Targets of outside libraries that log only Warn and above (with their sub-targets).
inline constexpr std::string_view kSqlTarget = "sqlite";
inline constexpr std::string_view kDecoderTarget = "ffmpeg";

}  // namespace velmara::logging
