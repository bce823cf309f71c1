#include "app/file_job.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
  auto planned = run_file_job(
      "a.wav", []() -> Result<int> { return fail("No codec available for decoding audio file: a.wav"); });
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().message, "No codec available for decoding audio file: a.wav");
  EXPECT_TRUE(log.entries().empty());
}

TEST(KeepExistingFiles, KeepsOrderAndWarnsPerMissingPath) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "keep_existing";
  std::filesystem::create_directories(dir);
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    auto path = dir / ("f" + std::to_string(i) + ".wav");
    if (i % 3 == 0)
      std::ofstream(path) << "x";
    else
      std::filesystem::remove(path);
    paths.push_back(path.string());
  }
  LogCapture log;
  auto kept = keep_existing_files(paths);
  std::vector<std::string> expected_kept;
  std::vector<LogEntry> expected_log;
  for (int i = 0; i < 40; ++i) {
    if (i % 3 == 0)
      expected_kept.push_back(paths[i]);
    else
      expected_log.push_back({spdlog::level::warn, "velmara_lib", "File does not exist: " + paths[i]});
  }
  EXPECT_EQ(kept, expected_kept);
  EXPECT_EQ(log.entries(), expected_log);
  EXPECT_TRUE(keep_existing_files({(dir / "none.wav").string()}).empty());
}

}  // namespace
}  // namespace velmara::app
