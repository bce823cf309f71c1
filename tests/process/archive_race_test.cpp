// Archiving and the safety copy never replace a file that takes the chosen name between the
// choice and the move: this binary's rename calls first plant such a file when a test asks for one.
// They also stand in for a full journal folder, where no journal can be made.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/volume_paths.h"
#include "process/process_fixture.h"
#include "process/run.h"
#include "process/swap.h"
#include "sources/safety_copy.h"
#include "sqlite/connection.h"
#include "support/recording_event_sink.h"
#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The folder a rename into which first finds a file standing at its target; empty: none.
std::string g_contested_folder;  // set and cleared by the test's own thread only

// The folder into which every rename fails as on a full disk; empty: none.
std::string g_full_folder;  // set and cleared by the test's own thread only

void plant_if_contested(const char* to) {
  if (g_contested_folder.empty() || fs::path(to).parent_path() != g_contested_folder) return;
  g_contested_folder.clear();  // once
  std::ofstream(to, std::ios::binary) << "arrived meanwhile";
}

bool into_full_folder(const char* to) {
  return !g_full_folder.empty() && fs::path(to).parent_path() == g_full_folder;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) noexcept {
  if (into_full_folder(to)) {
    errno = ENOSPC;
    return -1;
  }
  plant_if_contested(to);
  using Real = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "rename"));
  return real(from, to);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned flags) noexcept {
  plant_if_contested(to);
  using Real = int (*)(int, const char*, int, const char*, unsigned);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "renameat2"));
  return real(from_dir, from, to_dir, to, flags);
}

namespace velmara::process {
namespace {

using testing::read_text;
using testing::write_text;

TEST(ArchiveRace, AFileThatTakesTheNameBeforeTheMoveStaysAndTheOriginalTakesTheNextName) {
  test_support::TempDir dir;
  const fs::path original = dir.path() / "Sounds" / "take.wav";
  write_text(original, "the original");
  const fs::path archive = dir.path() / "Archive";
  const fs::path wanted = platform::join_without_drive(archive, original.string());
  fs::create_directories(wanted.parent_path());
  g_contested_folder = wanted.parent_path().string();
  auto moved = archive_move(archive, original.string());
  g_contested_folder.clear();
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(read_text(wanted), "arrived meanwhile");
  EXPECT_EQ(*moved, wanted.parent_path() / "take (2).wav");
  EXPECT_EQ(read_text(*moved), "the original");
  EXPECT_FALSE(fs::exists(original));
}

std::vector<std::string> hidden_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with('.')) names.push_back(entry.path().filename().string());
  return names;
}

TEST(ArchiveRace, ASafetyCopyNeverReplacesAFileThatTakesItsNameBeforeTheMove) {
  test_support::TempDir dir;
  test_support::SoundminerDatabase library(dir.path() / "Library.sqlite");
  library.add("/SFX/Rain.wav");
  auto open = sources::open_source(library.url(), false);
  ASSERT_TRUE(open);
  const fs::path target = dir.path() / "Library_thinned.sqlite";
  g_contested_folder = dir.path().string();
  auto copied = sources::make_safety_copy(*open, "thinned");
  g_contested_folder.clear();
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message, "Target database already exists: " + target.string());
  EXPECT_EQ(read_text(target), "arrived meanwhile");
  EXPECT_EQ(open->url, library.url()) << "the open source stays the database that was open";
  EXPECT_EQ(hidden_names(dir.path()), std::vector<std::string>{}) << "the hidden copy goes";
}

// Where the run's folders can't be named in a journal (the journal folder is full), a hidden copy
// that a kill left would stay until the next copy in its folder: the run is refused before it.
TEST(ArchiveRace, ARunWhoseFoldersCannotBeJournalledMakesNoSafetyCopy) {
  test_support::TempDir dir;
  test_support::SoundminerDatabase library(dir.path() / "Library.sqlite");
  const auto id = static_cast<std::uint64_t>(library.add("/SFX/Rain.wav"));
  auto open = sources::open_source(library.url(), false);
  ASSERT_TRUE(open);
  const fs::path journals = dir.path() / "Journals";
  test_support::RecordingEventSink sink;
  RunContext context{sink, nullptr, journals};
  g_full_folder = journals.string();
  auto result = run_remove_records(*open, {.clone = true, .clone_tag = "thinned", .records = {id}}, context);
  g_full_folder.clear();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with(
      "Failed to create database clone: Could not create the swap journal "))
      << result.error().message;
  EXPECT_NE(result.error().message.find(std::strerror(ENOSPC)), std::string::npos) << result.error().message;
  EXPECT_FALSE(fs::exists(dir.path() / "Library_thinned.sqlite"));
  EXPECT_EQ(hidden_names(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(open->url, library.url());
  auto db = sqlite::Connection::open(library.file(), {.read_only = true});
  EXPECT_EQ(**db->query_int("SELECT COUNT(*) FROM justinmetadata"), 1) << "no record is removed";
}

}  // namespace
}  // namespace velmara::process
