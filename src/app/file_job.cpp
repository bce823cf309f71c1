// The guard's logging half.
#include "app/file_job.h"

#include "logging/log.h"

namespace velmara::app {

// The path goes into the log line only; the returned error carries just the crash text behind its
// fixed prefix.
Error file_crash_error(std::string_view path, std::string_view crash_text) {
  logging::logger("velmara_lib")
      .error("Crashed on {}: {} (that file failed; the app carried on)", path, crash_text);
  return Error{fmt::format("Velmara hit an internal error on this file: {}", crash_text)};
}

}  // namespace velmara::app
