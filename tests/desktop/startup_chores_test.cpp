// Start-up chores over a temporary home: previous folders, leftover scan files, window switches.
#include "desktop/startup_chores.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "desktop/window_mode.h"
#include "support/temp_dir.h"

namespace velmara::desktop {
namespace {

namespace fs = std::filesystem;

// Runs the copy and clean-up chores on a throwaway directory tree and checks the files left on
// disk together with the notes the chores report. The fixture lays out a roaming and a local
// source folder before a test body starts, and migrate() asks for the copy jobs, runs them in
// order and gathers their notes in one list. The fault test takes a hand-built job instead, so
// that a chosen call fails. The window switches need no files and run without the fixture.
class StartupChores : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path();
    fs::create_directories(root / "roaming" / "com.Velmara");
    fs::create_directories(root / "local" / "com.Velmara" / "logs" / "nested");
    write(root / "roaming" / "com.Velmara" / "velmara-save-store", "{\"results\":[]}");
    write(root / "roaming" / "com.Velmara" / "other.json", "{}");
    write(root / "local" / "com.Velmara" / "logs" / "Velmara.log", "old log");
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next step reads it.
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  std::vector<std::string> migrate() {
    std::vector<std::string> notes;
    for (const auto& job :
         previous_folder_jobs(root / "roaming", root / "local", root / "data", root / "data" / "Logs"))
      run_copy_job(job, notes);
    return notes;
  }
  test_support::TempDir dir;
  fs::path root;
};

TEST_F(StartupChores, FirstStartCopiesTheStoreFileAndLogsOnlyOnce) {
  auto notes = migrate();
  // The comparison is exact: the store file's note comes before the log's, and other.json and the
  // nested folder may not add one.
  EXPECT_EQ(notes,
            (std::vector<std::string>{
                fmt::format("Copied {} -> {}", (root / "roaming/com.Velmara/velmara-save-store").string(),
                            (root / "data/velmara-save-store").string()),
                fmt::format("Copied {} -> {}", (root / "local/com.Velmara/logs/Velmara.log").string(),
                            (root / "data/Logs/Velmara.log").string()),
            }));
  EXPECT_FALSE(fs::exists(root / "data" / "other.json"));
  EXPECT_FALSE(fs::exists(root / "data" / "Logs" / "nested"));
  EXPECT_TRUE(fs::exists(root / "roaming" / "com.Velmara" / "velmara-save-store"));
  // The second run finds its targets in place, and a skipped copy adds no note.
  EXPECT_TRUE(migrate().empty());
}

TEST_F(StartupChores, AnExistingTargetIsLeftAloneAndAFailedCopyLeavesNothing) {
  fs::create_directories(root / "data");
  write(root / "data" / "velmara-save-store", "mine");
  // A source that cannot be copied: a dangling link named like a log is not a regular file and
  // is skipped; an unreadable file fails (for users other than root).
  fs::permissions(root / "local" / "com.Velmara" / "logs" / "Velmara.log", fs::perms::none);
  auto notes = migrate();
  std::ifstream kept(root / "data" / "velmara-save-store");
  std::string text((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_EQ(text, "mine");
  // Root can read a file whatever its mode, so the failure is expected of other users alone. One
  // note is then right: the store file is skipped without one and the log reports its failure.
  if (::geteuid() != 0) {
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].rfind("Could not copy ", 0), 0u);
    EXPECT_FALSE(fs::exists(root / "data" / "Logs" / "Velmara.log"));
  }
  EXPECT_FALSE(fs::exists(root / "data" / "Logs" / "Velmara.log.partial"));
}

TEST_F(StartupChores, CopiesAreSyncedAndEveryFailedCallLeavesNoTarget) {
  // The copy used to be renamed into place without an fsync.
  const fs::path source = root / "roaming" / "com.Velmara" / "velmara-save-store";
  const fs::path target = root / "data" / "velmara-save-store";
  const CopyJob job{root / "roaming" / "com.Velmara", std::vector<std::string>{"velmara-save-store"},
                    root / "data"};
  bool fired = true;
  std::uint64_t n = 1;
  // The loop ends at the first round in which the plan did not fire, because the copy then ran
  // through without a fault.
  for (; fired; ++n) {
    SCOPED_TRACE(n);
    // A target left from the round before would make the copy skip and leave no note.
    fs::remove_all(root / "data");
    platform::FaultPlan plan(n);
    std::vector<std::string> notes;
    run_copy_job(job, notes, &plan);
    fired = plan.fired();
    ASSERT_EQ(notes.size(), 1u);
    // The note decides, not fired: a copy that reports success must have left the full text and a
    // single file even if a fault struck.
    if (notes[0].starts_with("Could not copy ")) {
      EXPECT_TRUE(notes[0].ends_with(": Input/output error")) << notes[0];
      EXPECT_TRUE(fs::is_empty(root / "data")) << "no target and no staged file";
    } else {
      std::ifstream in(target);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"results\":[]}");
      EXPECT_EQ(std::distance(fs::directory_iterator(root / "data"), fs::directory_iterator()), 1);
    }
  }
  EXPECT_GT(n, 3u) << "a write, an fsync and a rename were each made to fail";
  EXPECT_TRUE(fs::exists(source));
}

TEST_F(StartupChores, LeftoverScanFilesGoButAFolderOfThatNameStays) {
  fs::create_directories(root / "a");
  fs::create_directories(root / "b" / "temp_scan.sqlite");
  write(root / "a" / "temp_scan.sqlite-wal", "");
  write(root / "a" / "temp_scan.sqlite-shm", "");
  std::vector<std::string> notes;
  remove_leftover_scan_files({root / "a", root / "b"}, notes);
  // The -wal note comes first although -shm sorts before it, so the order is not alphabetical. The
  // folder in b adds no note.
  EXPECT_EQ(notes, (std::vector<std::string>{
                       fmt::format("Removed {}", (root / "a/temp_scan.sqlite-wal").string()),
                       fmt::format("Removed {}", (root / "a/temp_scan.sqlite-shm").string())}));
  EXPECT_TRUE(fs::is_directory(root / "b" / "temp_scan.sqlite"));
}

TEST(WindowSwitches, ModeAndPort) {
  EXPECT_EQ(choose_window_mode(nullptr, true).value(), WindowMode::Webview);
  EXPECT_EQ(choose_window_mode(nullptr, false).value(), WindowMode::None);
  EXPECT_EQ(choose_window_mode("", false).value(), WindowMode::None);
  EXPECT_EQ(choose_window_mode("browser", false).value(), WindowMode::Browser);
  EXPECT_EQ(choose_window_mode("none", true).value(), WindowMode::None);
  EXPECT_FALSE(choose_window_mode("WebView", true));
  // Zero stands for no port given, as the text "0" is refused below.
  EXPECT_EQ(choose_port(nullptr).value(), 0);
  EXPECT_EQ(choose_port("8123").value(), 8123);
  // 65536 is one past the 16-bit range; the last three check that the whole text must be digits,
  // with no trailing letter, sign or leading space.
  for (const char* bad : {"0", "65536", "80x", "-1", " 80"}) EXPECT_FALSE(choose_port(bad)) << bad;
}

}  // namespace
}  // namespace velmara::desktop
