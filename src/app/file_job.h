// The per-file failure guard. A job returns its own planned errors as values; anything it throws
// is unplanned and becomes that one file's error text
// ("Velmara hit an internal error on this file: <crash text>") plus an error log line, so a run
// over thousands of files carries on. No lock is held while the job runs.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/result.h"

namespace velmara::app {

// Logs "Crashed on <path>: <crash text> ..." and gives the file's error.
Error file_crash_error(std::string_view path, std::string_view crash_text);

// Runs `job()` (which returns a Result) for the file at `path`.
template <class Job>
auto run_file_job(std::string_view path, Job&& job) -> std::invoke_result_t<Job&> {
  using Outcome = std::invoke_result_t<Job&>;
  try {
    return job();
  } catch (const std::exception& crash) {
    return Outcome(tl::unexpected(file_crash_error(path, crash.what())));
  } catch (const std::string& crash) {
    return Outcome(tl::unexpected(file_crash_error(path, crash)));
  } catch (const char* crash) {
    return Outcome(tl::unexpected(file_crash_error(path, crash ? crash : "unknown error")));
  } catch (...) {
    return Outcome(tl::unexpected(file_crash_error(path, "unknown error")));
  }
}

}  // namespace velmara::app
