/*
 * Replaces the shared sinks of all loggers with one rotating file in `folder`.
 */
#include "logging/file_log.h"

#include "logging/log.h"
#include "logging/rotating_file_sink.h"

namespace velmara::logging {

void start_file_log(const std::filesystem::path& folder) {
  set_sinks({std::make_shared<RotatingFileSink>(folder)});
}

}  // namespace velmara::logging
