/*
 * Checks that run_file_job turns whatever a job throws into an error for that one file plus a
 * single log line, while returned values and returned errors come back unchanged and unlogged.
 */
#include "app/file_job.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/log_capture.h"

namespace velmara::app {
namespace {

using test_support::LogCapture;
using test_support::LogEntry;

TEST(RunFileJob, UnplannedFailuresBecomeTheFilesErrorAndOneLogLine) {
  struct Case {
    const char* name;
    std::function<Result<int>()> job;
    // The part of the message that depends on what was thrown; the same text must appear in the
    // error and in the log.
    std::string crash_text;
  };
  const Case cases[] = {
      {"exception with text", []() -> Result<int> { throw std::runtime_error("chunk size past end"); },
       "chunk size past end"},
      {"fixed text", []() -> Result<int> { throw "bad block"; }, "bad block"},
      {"owned text", []() -> Result<int> { throw std::string("owned"); }, "owned"},
      {"no text", []() -> Result<int> { throw 42; }, "unknown error"},
  };
  for (const Case& c : cases) {
    // A fresh capture per case, so the comparison below also proves that exactly one line was
    // logged.
    LogCapture log;
    Result<int> result = run_file_job("/sfx/a.wav", c.job);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, "Velmara hit an internal error on this file: " + c.crash_text)
        << c.name;
    EXPECT_EQ(log.entries(), (std::vector<LogEntry>{{spdlog::level::err, "velmara_lib",
                                                     "Crashed on /sfx/a.wav: " + c.crash_text +
                                                         " (that file failed; the app carried on)"}}))
        << c.name;
  }
}

TEST(RunFileJob, ValuesAndPlannedErrorsPassThroughUnlogged) {
  LogCapture log;
  EXPECT_EQ(run_file_job("a.wav", [] { return Result<int>(7); }), Result<int>(7));
  // A returned failure keeps its own message, without the internal error prefix.
  auto planned = run_file_job(
      "a.wav", []() -> Result<int> { return fail("No codec available for decoding audio file: a.wav"); });
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().message, "No codec available for decoding audio file: a.wav");
  EXPECT_TRUE(log.entries().empty());
}

}  // namespace
}  // namespace velmara::app
