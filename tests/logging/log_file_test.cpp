/*
 * Checks how a log entry is worded, which levels a target lets through and how the live file is
 * rotated, by reading back what lands in a temporary folder. The rotation tests hand the sink a
 * clock of their own, because the name of a rotated file carries its time to the second. They
 * write through a private spdlog logger, while the filter test goes through the shared loggers and
 * takes the sinks away before it reads. A last test covers the system description and the locale
 * tags.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>
#include <sstream>

#include "logging/file_log.h"
#include "logging/log.h"
#include "logging/rotating_file_sink.h"
#include "logging/system_description.h"
#include "support/temp_dir.h"

namespace velmara::logging {
namespace {

using test_support::TempDir;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> file_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // Directory order is unspecified, so the names are sorted before they are compared.
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// `tm` counts years from 1900 and months from 0, so March 2025 goes in as 125 and 2. With
// `tm_isdst` at -1, mktime works out whether summer time applies; 0 would move a summer time by an
// hour.
std::chrono::system_clock::time_point local_time_point(int year, int month, int day, int h, int m, int s) {
  std::tm t{};
  t.tm_year = year - 1900, t.tm_mon = month - 1, t.tm_mday = day, t.tm_hour = h, t.tm_min = m, t.tm_sec = s;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

TEST(LogFile, EntryFormat) {
  auto when = local_time_point(2025, 3, 1, 14, 5, 9);
  EXPECT_EQ(format_entry(when, spdlog::level::info, "velmara_lib::logging", "Log folder: /x"),
            "[2025-03-01][14:05:09][INFO][velmara_lib::logging] Log folder: /x");
  EXPECT_EQ(format_entry(when, spdlog::level::warn, "t", "m"), "[2025-03-01][14:05:09][WARN][t] m");
  EXPECT_EQ(format_entry(when, spdlog::level::err, "t", "m"), "[2025-03-01][14:05:09][ERROR][t] m");
}

TEST(LogFile, LevelFilterPerTarget) {
  TempDir temp;
  start_file_log(temp.path());
  logger("velmara_lib::audio::playback").debug("Explicitly initializing audio system...");
  logger("velmara_lib::audio::playback").info("Audio system initialized successfully");
  logger("sqlite").info("statement");
  logger("sqlite::pool").info("statement");
  logger("sqlite").warn("slow statement");
  logger("ffmpeg::mp3").error("bad frame");
  // Its name only begins like "sqlite". "sqlite::pool" is held to warnings as part of sqlite, but
  // this one is not, so a plain prefix test would be wrong.
  logger("sqliteish").info("not an outside library");
  // The loggers outlive this test, so they must not keep writing into its folder.
  set_sinks({});
  std::string text = read_file(temp.path() / "Velmara.log");
  EXPECT_EQ(text.find("Explicitly"), std::string::npos);
  // The bracket matters: "slow statement" is kept and would match the bare word.
  EXPECT_EQ(text.find("] statement"), std::string::npos);
  for (const char* kept : {"[INFO][velmara_lib::audio::playback] Audio system initialized successfully",
                           "[WARN][sqlite] slow statement", "[ERROR][ffmpeg::mp3] bad frame",
                           "[INFO][sqliteish] not an outside library"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept;
  }
}

TEST(LogFile, RotationKeepsFiveRotatedFilesAndNeverSplitsAnEntry) {
  TempDir temp;
  auto clock_time = local_time_point(2025, 3, 1, 14, 5, 0);
  // The clock moves on a second at each look, so no two rotations share a name. A shared name
  // would get the .bak ending, which the pattern below refuses.
  auto sink = std::make_shared<RotatingFileSink>(temp.path(), "Velmara", 300, [&] {
    clock_time += std::chrono::seconds(1);
    return clock_time;
  });
  spdlog::logger log("velmara_lib", sink);
  // An entry takes 52 bytes with its line break, plus 0 to 60 letters. The 60 entries make 4860
  // bytes, far more than six files of 300 can hold, so the oldest must go.
  for (int i = 0; i < 60; ++i) log.info("entry {:02} {}", i, std::string(i % 7 * 10, 'x'));

  auto names = file_names(temp.path());
  ASSERT_EQ(names.size(), 6u);
  EXPECT_EQ(names.front(), "Velmara.log");  // '.' sorts before '_'
  RE2 rotated_name(R"(Velmara_2025-03-01_14-\d\d-\d\d\.log)");
  RE2 entry(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[INFO\]\[velmara_lib\] entry \d\d x*)");
  for (const auto& name : names) {
    if (name != "Velmara.log") {
      EXPECT_TRUE(RE2::FullMatch(name, rotated_name)) << name;
    }
    std::string text = read_file(temp.path() / name);
    EXPECT_LE(text.size(), 300u) << name;
    std::istringstream lines(text);
    // An entry cut in two would leave a line without its bracketed head in the next file.
    for (std::string line; std::getline(lines, line);)
      EXPECT_TRUE(RE2::FullMatch(line, entry)) << name << ": " << line;
  }
  EXPECT_NE(read_file(temp.path() / "Velmara.log").find("entry 59"), std::string::npos);
}

TEST(LogFile, OversizedLiveFileRotatesAtStartAndSameSecondNameGetsBak) {
  TempDir temp;
  // 401 bytes are already over the limit of 300, so the sink has to rotate when it is made, before
  // anything is logged.
  std::ofstream(temp.path() / "Velmara.log") << std::string(400, 'o') << "\n";
  auto fixed = local_time_point(2025, 3, 1, 14, 5, 9);
  auto sink = std::make_shared<RotatingFileSink>(temp.path(), "Velmara", 300, [&] { return fixed; });
  EXPECT_EQ(file_names(temp.path()),
            (std::vector<std::string>{"Velmara.log", "Velmara_2025-03-01_14-05-09.log"}));
  spdlog::logger log("t", sink);
  // Each entry is 233 bytes: 32 of head, 200 letters and a line break. One fits in an empty file,
  // two do not.
  log.info("{}", std::string(200, 'a'));
  log.info("{}", std::string(200, 'b'));  // does not fit: rotates within the same second
  EXPECT_EQ(file_names(temp.path()),
            (std::vector<std::string>{"Velmara.log", "Velmara_2025-03-01_14-05-09.log",
                                      "Velmara_2025-03-01_14-05-09.log.bak"}));
  EXPECT_NE(read_file(temp.path() / "Velmara.log").find("bbbb"), std::string::npos);
}

TEST(SystemDescription, ThreeLinesWithLinuxFacts) {
  platform::OsInfo info{"linux", "12", "unix", "x86_64", "en-US"};
  EXPECT_EQ(system_description(info), "OS: linux 12 (unix)\nArch: x86_64\nLocale: en-US");
  // The encoding after '.' and the modifier after '@' are dropped, and '_' turns into '-'. "C" and
  // "POSIX" name no language, so they give "unknown".
  const std::pair<const char*, const char*> locales[] = {{"en_US.UTF-8", "en-US"},
                                                         {"de_DE@euro", "de-DE"},
                                                         {"C", "unknown"},
                                                         {"POSIX", "unknown"},
                                                         {"", "unknown"}};
  for (auto [posix, tag] : locales) EXPECT_EQ(platform::locale_tag(posix), tag) << posix;
}

}  // namespace
}  // namespace velmara::logging
