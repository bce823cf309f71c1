// The bridge's start of the application, with a shell script standing in for it: the script
// notes its own id and that of a child it starts, then waits; one version ignores termination.
#include "mcp/application_start.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace velmara::mcp {
namespace {

using namespace std::chrono_literals;

// 'R', 'S', 'Z'... from /proc/<pid>/stat; 0 once the process is gone.
char process_state(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  std::size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : 0;
}

bool await_state(int pid, const std::function<bool(char)>& check) {
  for (int i = 0; i < 6000 && !check(process_state(pid)); ++i) std::this_thread::sleep_for(10ms);
  return check(process_state(pid));
}

class ApplicationStartTest : public ::testing::Test {
 protected:
  std::filesystem::path script(bool ignores_termination) {
    auto path = dir.path() / "velmara";
    std::ofstream(path) << "#!/bin/sh\n"
                        << (ignores_termination ? "trap '' TERM\n" : "") << "sleep 600 &\n"
                        << "echo $$ $! > " << (dir.path() / "pids").string() << ".part\n"
                        << "mv " << (dir.path() / "pids").string() << ".part "
                        << (dir.path() / "pids").string() << "\nwait\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  // The script's id and its child's, once it has written them.
  std::pair<int, int> pids() {
    for (int i = 0; i < 6000 && !std::filesystem::exists(dir.path() / "pids"); ++i)
      std::this_thread::sleep_for(10ms);
    std::ifstream in(dir.path() / "pids");
    std::pair<int, int> ids{0, 0};
    in >> ids.first >> ids.second;
    return ids;
  }
  test_support::TempDir dir;
};

TEST_F(ApplicationStartTest, AnApplicationThatNeverLinksIsEndedWithWhatItStartedAndReaped) {
  for (bool ignores_termination : {false, true}) {
    SCOPED_TRACE(ignores_termination ? "ignores SIGTERM" : "ends on SIGTERM");
    std::filesystem::remove(dir.path() / "pids");
    std::pair<int, int> ids;
    ApplicationStart start{script(ignores_termination), 100ms, 20ms, 300ms};
    auto failure = start_and_link(start, [&] {
      if (ids.first == 0) ids = pids();  // the program is running before its time is up
      return false;
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, "Velmara didn't start. Open it, then try again.");
    ASSERT_GT(ids.first, 0);
    EXPECT_TRUE(await_state(ids.first, [](char state) { return state == 0; })) << "reaped, no zombie";
    // The child's new parent reaps it; it must at least have ended.
    EXPECT_TRUE(await_state(ids.second, [](char state) { return state == 0 || state == 'Z'; }));
  }
}

TEST_F(ApplicationStartTest, AnApplicationThatLinksKeepsRunningAndIsReapedWhenItEnds) {
  int looks = 0;
  ApplicationStart start{script(false), 60s, 20ms, 300ms};
  auto failure = start_and_link(start, [&] { return ++looks == 3; });
  EXPECT_FALSE(failure);
  auto [pid, child] = pids();
  ASSERT_GT(pid, 0);
  EXPECT_NE(process_state(pid), 'Z');
  EXPECT_NE(process_state(pid), 0);
  ::kill(-pid, SIGKILL);
  EXPECT_TRUE(await_state(pid, [](char state) { return state == 0; })) << "reaped when it ends";
}

TEST_F(ApplicationStartTest, AProgramThatCannotStartIsNamedInTheFailure) {
  auto failure = start_and_link({dir.path() / "missing"}, [] { return true; });
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "could not open Velmara: No such file or directory");
}

}  // namespace
}  // namespace velmara::mcp
