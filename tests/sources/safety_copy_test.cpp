// The safety copy: names, refusals, WAL content, literal paths, and a copy killed at random points.
#include "sources/safety_copy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "sqlite/connection.h"
#include "support/audio_files.h"
#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace velmara::sources {
namespace {

namespace fs = std::filesystem;
using test_support::SoundminerDatabase;
using test_support::TempDir;

std::int64_t count_rows(const fs::path& file) {
  auto db = sqlite::Connection::open(file, {.read_only = true});
  if (!db) return -1;
  auto count = db->query_int("SELECT COUNT(*) FROM justinmetadata");
  return count && *count ? **count : -1;
}

std::string integrity(const fs::path& file) {
  auto db = sqlite::Connection::open(file, {.read_only = true});
  if (!db) return db.error().message;
  auto statement = db->prepare("PRAGMA integrity_check");
  if (!statement || !statement->step()) return "no answer";
  return statement->column_text(0);
}

Database opened(const std::string& url) {
  auto database = open_source(url, false);
  EXPECT_TRUE(database) << url;
  return database ? std::move(*database) : Database{};
}

TEST(SafetyCopyTest, TagsEverySqliteOfThePath) {
  EXPECT_EQ(safety_copy_path("/SFX/Library.sqlite", "thinned"), "/SFX/Library_thinned.sqlite");
  EXPECT_EQ(safety_copy_path("/old.sqlite/Library.sqlite", "thinned"),
            "/old_thinned.sqlite/Library_thinned.sqlite");
  EXPECT_EQ(safety_copy_path("/SFX/Library_thinned.sqlite", "thinned"),
            "/SFX/Library_thinned_thinned.sqlite");
  EXPECT_EQ(safety_copy_path("/SFX/Library.db", "thinned"), "/SFX/Library.db");
}

TEST(SafetyCopyTest, CopyHoldsUncheckpointedCommitsAndBecomesTheOpenSource) {
  TempDir dir;
  const fs::path source = dir.path() / "Lib #1 %20 ?.sqlite";  // opened under its literal name
  {
    SoundminerDatabase library(source);
    library.add("/SFX/a.wav");
  }
  Database open = opened("sqlite://" + source.string());
  {
    auto writer = sqlite::Connection::open(source);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0"));
    ASSERT_TRUE(writer->exec("INSERT INTO justinmetadata (FilePath) VALUES ('/SFX/b.wav')"));
    auto copied = make_safety_copy(open, "thinned");
    ASSERT_TRUE(copied) << copied.error().message;
  }
  const fs::path copy = dir.path() / "Lib #1 %20 ?_thinned.sqlite";
  EXPECT_EQ(open.url, "sqlite://" + copy.string());
  EXPECT_EQ(open.size, 2u);
  EXPECT_EQ(count_rows(copy), 2);
  EXPECT_EQ(integrity(copy), "ok");
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "left behind: " << entry.path();
}

TEST(SafetyCopyTest, RefusalsLeaveTheOpenSource) {
  TempDir dir;
  const fs::path source = dir.path() / "Library.sqlite";
  { SoundminerDatabase library(source); }
  SoundminerDatabase(dir.path() / "Taken.sqlite");
  fs::copy_file(source, dir.path() / "Taken_thinned.sqlite");
  fs::copy_file(source, dir.path() / "Library.db");
  fs::create_directories(dir.path() / "old.sqlite");
  fs::copy_file(source, dir.path() / "old.sqlite" / "Library.sqlite");
  const std::string folder = dir.path().string();
  struct Case {
    std::string url;
    std::string reason;
  } cases[] = {
      {"sqlite:" + source.string(), "Invalid database URL: cannot extract file path"},
      {"sqlite://" + folder + "/Missing.sqlite", "Source database not found: " + folder + "/Missing.sqlite"},
      {"sqlite://" + folder + "/Taken.sqlite",
       "Target database already exists: " + folder + "/Taken_thinned.sqlite"},
      {"sqlite://" + folder + "/Library.db", "Target database already exists: " + folder + "/Library.db"},
      {"sqlite://" + folder + "/old.sqlite/Library.sqlite",
       "Target directory not found: " + folder + "/old_thinned.sqlite"},
  };
  for (const auto& c : cases) {
    Database open;
    open.url = c.url;
    if (c.url.starts_with("sqlite://") && fs::exists(c.url.substr(9))) open = opened(c.url);
    auto copied = make_safety_copy(open, "thinned");
    ASSERT_FALSE(copied) << c.url;
    EXPECT_EQ(copied.error().message, c.reason);
    EXPECT_NE(copied.error().cause, ErrorCause::permission_denied);
    EXPECT_EQ(open.url, c.url);
  }
}

// The child copies; the parent kills it after a random delay. The source never changes and the
// target is absent or complete.
TEST(SafetyCopyTest, KilledCopyLeavesSourceAndNoPartialTarget) {
  TempDir dir;
  const fs::path source = dir.path() / "Library.sqlite";
  {
    SoundminerDatabase library(source);
    library.begin();
    for (int i = 0; i < 3000; ++i) library.add("/SFX/Folder/file " + std::to_string(i) + ".wav");
    library.commit();
  }
  const auto before = test_support::read_file(source);
  const fs::path target = dir.path() / "Library_thinned.sqlite";
  std::mt19937 random(7);
  int complete = 0;
  for (int round = 0; round < 30; ++round) {
    fs::remove(target);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Database open;
      open.url = "sqlite://" + source.string();
      if (auto pool = connect_pool(open.url)) open.pool = *pool;
      ::_exit(make_safety_copy(open, "thinned") ? 0 : 1);
    }
    ::usleep(std::uniform_int_distribution<int>(0, 6000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(test_support::read_file(source), before);
    if (fs::exists(target)) {
      EXPECT_EQ(integrity(target), "ok");
      EXPECT_EQ(count_rows(target), 3000);
      ++complete;
    }
  }
  RecordProperty("complete_copies", complete);
}

}  // namespace
}  // namespace velmara::sources
