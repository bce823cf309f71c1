// Crash safety: each store operation runs in a child process that is killed (SIGKILL) at
// random moments; afterwards the store named by the location file must open, pass
// integrity_check, and hold either the old or the new row count, never fewer rows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <tuple>

#include "store_fixture.h"
#include "store/merge.h"
#include "store/store_files.h"
#include "store/store_open.h"
#include "store/store_transfers.h"

namespace velmara::store::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kKills = 30;
constexpr int kRows = 8000;
constexpr int kSourceRows = 6000;

class KillTest : public StoreTest {
 protected:
  // The store and the source are built once for all operations; each test starts from a copy.
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "velmara-kill-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    pristine_ = pattern;
    fs::path store = pristine_ / "appdata" / kStoreFileName;
    fs::create_directories(store.parent_path());
    for (const auto& [file, rows, first] :
         {std::tuple{store, kRows, 0}, std::tuple{pristine_ / "source.sqlite", kSourceRows, kRows / 2}}) {
      auto made = open_pool_and_migrate(file);
      ASSERT_TRUE(made);
      close_and_wait(made->pool);
      add_rows(file, rows, first);
      exec_sql(file, "PRAGMA wal_checkpoint(TRUNCATE)");
    }
  }
  static void TearDownTestSuite() { fs::remove_all(pristine_); }

  void SetUp() override {
    source_ = root_ / "source.sqlite";
    fs::copy_file(pristine_ / "source.sqlite", source_);
  }

  void restore() {
    fs::remove_all(app_dir());
    fs::copy(pristine_ / "appdata", app_dir(), fs::copy_options::recursive);
    for (const auto& folder : extra_folders_) {
      fs::remove_all(folder);
      fs::create_directories(folder);
    }
  }

  // Runs `operation` in a child; kills it after `delay` unless negative. True when it ran to the end.
  bool run_child(const std::function<bool()>& operation, std::chrono::microseconds delay) {
    pid_t child = ::fork();
    if (child == 0) {
      bool ok = open_saved_data(context) && operation();
      ::_exit(ok ? 0 : 3);
    }
    if (delay.count() >= 0) {
      ::usleep(static_cast<useconds_t>(delay.count()));
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // The store as the next start-up finds it.
  void expect_intact(std::initializer_list<std::int64_t> allowed, int kill) {
    fs::path folder = read_location_file(context);
    fs::path store = folder / kStoreFileName;
    auto opened = open_pool_and_migrate(store);
    ASSERT_TRUE(opened) << "kill " << kill << ": " << opened.error().message;
    {
      auto connection = opened->pool->acquire();
      ASSERT_TRUE(connection);
      auto check = (*connection)->prepare("PRAGMA integrity_check");
      ASSERT_TRUE(check && *check->step());
      EXPECT_EQ(check->column_text(0), "ok") << "kill " << kill;
      auto count = (*connection)->query_int("SELECT COUNT(*) FROM files");
      ASSERT_TRUE(count);
      std::int64_t rows = count->value_or(-1);
      EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), rows) != allowed.end())
          << "kill " << kill << ": " << rows << " rows in " << store;
    }
    close_and_wait(opened->pool);
  }

  void kill_repeatedly(const std::function<bool()>& operation, std::initializer_list<std::int64_t> allowed,
                       const std::function<void()>& extra_check = {}) {
    restore();
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_child(operation, std::chrono::microseconds(-1))) << "the operation must succeed unkilled";
    auto full =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    expect_intact(allowed, -1);
    std::mt19937 random(20261215);
    std::uniform_int_distribution<std::int64_t> moment(0, full.count());
    for (int kill = 0; kill < kKills; ++kill) {
      restore();
      run_child(operation, std::chrono::microseconds(moment(random)));
      expect_intact(allowed, kill);
      if (extra_check) extra_check();
      if (::testing::Test::HasFailure()) return;
    }
  }

  static inline fs::path pristine_;
  fs::path source_;
  std::vector<fs::path> extra_folders_;
};

TEST_F(KillTest, MoveWithinOneVolume) {
  fs::path target = make_folder("target");
  extra_folders_ = {target};
  kill_repeatedly(
      [&] {
        return move_saved_data(context, MoveRequest{target, false, false}).has_value();
      },
      {kRows});
}

TEST_F(KillTest, MoveAcrossVolumesCopies) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second volume";
  char pattern[] = "/dev/shm/velmara-kill-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  fs::path target = pattern;
  extra_folders_ = {target};
  kill_repeatedly(
      [&] {
        return move_saved_data(context, MoveRequest{target, false, false}).has_value();
      },
      {kRows});
  fs::remove_all(target);
}

TEST_F(KillTest, Export) {
  fs::path destination = root_ / "backup.sqlite";
  kill_repeatedly([&] { return export_saved_data(context, destination).has_value(); }, {kRows},
                  [&] {
                    // The destination is absent or a complete copy, never a torn file.
                    if (fs::exists(destination)) {
                      EXPECT_EQ(row_count(destination), kRows);
                    }
                    fs::remove(destination);
                  });
}

TEST_F(KillTest, Import) {
  kill_repeatedly([&] { return import_saved_data(context, source_).has_value(); },
                  {kRows, kRows / 2 + kSourceRows});
}

TEST_F(KillTest, Merge) {
  kill_repeatedly(
      [&] {
        // The merge works on the store file with the pool closed, as the import runs it.
        auto taken = state.replace(std::nullopt);
        close_and_wait(taken->pool);
        return merge_saved_data(context, default_store(), source_, ProgressWindow{}).has_value();
      },
      {kRows, kRows / 2 + kSourceRows});
}

}  // namespace
}  // namespace velmara::store::testing
