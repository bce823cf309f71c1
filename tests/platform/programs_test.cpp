// Trash, process listing and the opener against the real system, in temporary folders.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/opener.h"
#include "platform/processes.h"
#include "platform/trash.h"
#include "support/temp_dir.h"

namespace velmara::platform {
namespace {

using test_support::TempDir;

// Watches a folder for files written and closed in it, from its creation on.
class FolderWatch {
 public:
  explicit FolderWatch(const std::filesystem::path& folder)
      : fd_(inotify_init1(IN_CLOEXEC)), watch_(inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE)) {}
  ~FolderWatch() { ::close(fd_); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Waits until a file of this name is closed after writing; false if none is within 30 s.
  bool await_closed(const std::string& name) {
    if (watch_ < 0) return false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 30'000) != 1) return false;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return false;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && name == event->name) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
  int watch_;
};

TEST(Trash, MovesFileToTheTrashAndReportsFailuresPerFile) {
  TempDir temp;
  setenv("XDG_DATA_HOME", (temp.path() / "share").c_str(), 1);  // before GLib first reads it
  auto file = temp.path() / "Boom.wav";
  std::ofstream(file) << "audio";
  ASSERT_TRUE(move_to_trash(file));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::exists(temp.path() / "share/Trash/files/Boom.wav"));

  // A NUL would cut the name short to a file that exists: that file stays where it is.
  auto kept = temp.path() / "Kept.wav";
  std::ofstream(kept) << "audio";
  auto cut = move_to_trash(kept.string() + std::string(1, '\0') + ".old");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message.ends_with("The path holds a NUL character")) << cut.error().message;
  EXPECT_TRUE(std::filesystem::exists(kept));

  auto missing = move_to_trash(temp.path() / "gone.wav");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("Could not move " + (temp.path() / "gone.wav").string() +
                                                  " to the trash: "))
      << missing.error().message;
}

TEST(Processes, ReadsCommAndCommandLineAndMatchesProgramNames) {
  TempDir proc;
  auto add = [&](const char* pid, const std::string& comm, const std::string& cmdline) {
    std::filesystem::create_directories(proc.path() / pid);
    std::ofstream(proc.path() / pid / "comm") << comm;
    std::ofstream(proc.path() / pid / "cmdline", std::ios::binary) << cmdline;
  };
  add("12", "SMMCPServer\n", std::string("/opt/sm/SMMCPServer\0--stdio\0", 28));
  add("40", "wine64-preload\n", std::string("/apps/Soundminer.exe\0", 21));
  add("77", "kthreadd\n", "");
  // An exited Soundminer that waits to be reaped runs nothing and is not listed.
  add("90", "Soundminer\n", "");
  std::ofstream(proc.path() / "90" / "stat") << "90 (Soundminer) Z 1 90 90 0 -1";
  std::filesystem::create_directories(proc.path() / "self");
  // A comm with a space and a parenthesis before the parent's id; a link where exe would be.
  std::ofstream(proc.path() / "12" / "stat") << "12 (SM (MCP) x) S 40 12 12 0 -1";
  std::filesystem::create_symlink("/opt/sm/SMMCPServer", proc.path() / "12" / "exe");

  auto processes = list_processes(proc.path());
  ASSERT_EQ(processes.size(), 3u);
  std::sort(processes.begin(), processes.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
  EXPECT_EQ(processes[0].comm, "SMMCPServer");
  EXPECT_EQ(processes[0].argv, (std::vector<std::string>{"/opt/sm/SMMCPServer", "--stdio"}));
  EXPECT_EQ(processes[0].ppid, 40);
  EXPECT_EQ(processes[0].exe, "/opt/sm/SMMCPServer");
  EXPECT_EQ(processes[0].uid, ::getuid());
  EXPECT_EQ(processes[1].ppid, 0);  // no stat
  EXPECT_TRUE(processes[1].exe.empty());
  EXPECT_TRUE(processes[2].argv.empty());

  // The real /proc: this process with its parent and its own executable.
  auto real = list_processes();
  auto self_entry = std::ranges::find(real, ::getpid(), &ProcessInfo::pid);
  ASSERT_NE(self_entry, real.end());
  EXPECT_EQ(self_entry->ppid, ::getppid());
  EXPECT_EQ(self_entry->exe, std::filesystem::read_symlink("/proc/self/exe"));

  const std::pair<std::string_view, bool> cases[] = {
      {"smmcpserver", true}, {"Soundminer", true}, {"soundminer.exe", true}, {"Claude", false}};
  for (auto [name, running] : cases) {
    std::string_view names[] = {name};
    EXPECT_EQ(process_running(names, proc.path()), running) << name;
  }
  std::string_view self[] = {"platform_tests"};
  EXPECT_TRUE(process_running(self));  // the real /proc
}

TEST(Opener, PassesArgumentsVerbatimWithoutAShell) {
  TempDir temp;
  auto odd = temp.path() / "a; touch injected $(id)";
  FolderWatch watch(temp.path());
  ASSERT_TRUE(spawn_detached({"touch", odd.string()}));
  EXPECT_TRUE(watch.await_closed(odd.filename().string()));
  EXPECT_TRUE(std::filesystem::exists(odd));
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "injected"));

  auto cut = spawn_detached({"touch", odd.string() + std::string(1, '\0') + "x"});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "Could not start touch: an argument holds a NUL character");

  auto missing = spawn_detached({"velmara-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Could not start velmara-no-such-program: No such file or directory");
}

}  // namespace
}  // namespace velmara::platform
