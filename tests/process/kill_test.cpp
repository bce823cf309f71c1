// A child process swaps staged files or removes records and is killed with SIGKILL at random
// points, many times; whatever moment it dies at, no old or new bytes are lost or partial and
// the database opens whole with the old or the new count.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>

#include "database/source_pool.h"
#include "platform/volume_paths.h"
#include "process/process_fixture.h"
#include "process/record_removal.h"
#include "process/swap.h"
#include "sqlite/connection.h"
#include "support/recording_event_sink.h"
#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace velmara::process {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Runs `work` in a forked child and kills it `delay` after the fork (never when negative); how
// long the child lived.
std::chrono::microseconds run_child(const std::function<void()>& work, std::chrono::microseconds delay) {
  const auto start = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    work();
    ::_exit(0);
  }
  if (delay.count() >= 0) {
    ::usleep(static_cast<useconds_t>(delay.count()));
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

// Kill points spread over the whole of a run, measured once without a kill.
class KillPoints {
 public:
  explicit KillPoints(std::chrono::microseconds whole) : whole_(whole) {}
  std::chrono::microseconds next() {
    return std::chrono::microseconds(std::uniform_int_distribution<long>(0, whole_.count())(random_));
  }

 private:
  std::chrono::microseconds whole_;
  std::mt19937 random_{23};
};

std::string old_bytes(const std::string& name) {
  return "old " + name + std::string(40'000, 'o');
}
std::string new_bytes(const std::string& name) {
  return "new " + name + std::string(30'000, 'n');
}

// The trashed copy of `name` with exactly `bytes`, anywhere in the trash.
bool trash_holds(const std::string& bytes) {
  std::error_code error;
  for (fs::directory_iterator it(testing::trash_files(), error), end; !error && it != end;
       it.increment(error))
    if (read_text(it->path()) == bytes) return true;
  return false;
}

TEST(KillTest, SwapNeverLosesOrTearsAFile) {
  constexpr int kFiles = 8;
  constexpr int kRounds = 6;
  for (int action_index = 0; action_index < 4; ++action_index) {
    test_support::TempDir dir;
    const fs::path archive = dir.path() / "Archive";
    codex::FileAction actions[] = {codex::KeepFile{}, codex::TrashFile{}, codex::DeleteFile{},
                                   codex::ArchiveFile{archive}};
    std::optional<KillPoints> points;
    for (int round = 0; round <= kRounds; ++round) {
      std::vector<codex::StagedFile> files;
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = fmt::format("a{}-r{}-f{}.wav", action_index, round, i);
        const fs::path original = dir.path() / "Sounds" / name;
        write_text(original, old_bytes(name));
        const fs::path staged = dir.path() / "Sounds" / ("." + name + ".staged");
        write_text(staged, new_bytes(name));
        files.push_back({original.string(), staged});
      }
      auto work = [&] {
        std::vector<Result<codex::RewriteOutcome>> results;
        for (int i = 0; i < kFiles; ++i)
          results.push_back(codex::RewriteOutcome{std::uint64_t(i), {files[i]}});
        std::vector<RecordOutcome> outcomes;
        swap_staged_files(std::move(results), actions[action_index], outcomes);
      };
      if (!points) {
        points.emplace(run_child(work, std::chrono::microseconds(-1)));  // round 0 measures
        continue;
      }
      run_child(work, points->next());
      for (const auto& file : files) {
        const std::string name = fs::path(file.path).filename().string();
        if (fs::exists(file.path)) {
          const std::string now = read_text(file.path);
          ASSERT_TRUE(now == old_bytes(name) || now == new_bytes(name)) << file.path << " is torn";
          if (action_index == 3 && now == new_bytes(name)) {
            const fs::path archived = platform::join_without_drive(archive, file.path);
            ASSERT_EQ(read_text(archived), old_bytes(name)) << "the archive holds the old bytes";
          }
        } else {
          ASSERT_EQ(action_index, 1) << file.path << " is gone";
          ASSERT_TRUE(trash_holds(old_bytes(name))) << "the old bytes are whole in the trash";
          ASSERT_EQ(read_text(file.staged), new_bytes(name)) << "the new bytes wait at the staging path";
        }
      }
    }
  }
}

TEST(KillTest, RemovalIsAllOrNothing) {
  test_support::TempDir dir;
  const fs::path seed = dir.path() / "Seed.sqlite";
  {
    test_support::SoundminerDatabase library(seed);
    library.begin();
    for (int i = 0; i < 6'000; ++i) {
      library.add(fmt::format("/SFX/Folder {}/file {}.wav", i % 50, i));
    }
    library.commit();
  }
  const fs::path file = dir.path() / "Library.sqlite";
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id = 1; id <= 6'000; id += 2) ids.push_back(id);
  auto work = [&] {
    auto pool = database::open_source_pool(file.string());
    test_support::RecordingEventSink sink;
    if (pool)
      (void)remove_records_from_database(
          *pool, ids, expand_removed_files({"/SFX/Folder 1/file 1.wav"}, codex::KeepFile{}), sink);
  };
  std::optional<KillPoints> points;
  for (int round = 0; round <= 12; ++round) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    fs::copy_file(seed, file);
    if (!points) {
      points.emplace(run_child(work, std::chrono::microseconds(-1)));
      continue;
    }
    run_child(work, points->next());
    auto db = sqlite::Connection::open(file);
    ASSERT_TRUE(db);
    auto check = db->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check && *check->step());
    ASSERT_EQ(check->column_text(0), "ok");
    auto count = **db->query_int("SELECT COUNT(*) FROM justinmetadata");
    ASSERT_TRUE(count == 6'000 || count == 3'000) << count;
  }
}

}  // namespace
}  // namespace velmara::process
