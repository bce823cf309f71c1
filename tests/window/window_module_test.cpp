// The window module: loaded only in webview mode, and failing with the loader's or the toolkit's
// reason. The modes without a window are run as processes under the dynamic loader's file trace.
#include "window/window_module.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velmara::window {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(WindowModuleTest, MissingModuleFailsWithTheLoadersReason) {
  TempDir folder;
  fs::path module = folder.path() / kModuleFileName;
  auto host = open_webview_host(module);
  ASSERT_FALSE(host);
  EXPECT_THAT(host.error().message, HasSubstr("Could not load the window module: " + module.string()));
}

TEST(WindowModuleTest, ModuleWithoutItsEntryFailsWithTheLoadersReason) {
  // A library that loads but exports no entry: the C library itself.
  auto host = open_webview_host("libc.so.6");
  ASSERT_FALSE(host);
  EXPECT_THAT(host.error().message, HasSubstr("Could not load the window module: "));
  EXPECT_THAT(host.error().message, HasSubstr(kModuleEntrySymbol));
}

TEST(WindowModuleTest, BuiltModuleLoadsAndReportsAMissingDisplay) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  auto host = open_webview_host(VELMARA_WINDOW_MODULE);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().message, "Could not open a display for the window");
}

TEST(WindowModuleTest, ModuleIsLookedUpBesideTheExecutable) {
  auto module = module_beside_executable();
  ASSERT_TRUE(module);
  EXPECT_EQ(*module, fs::canonical("/proc/self/exe").parent_path() / kModuleFileName);
}

// Starts velmara with `args` and `env`, then waits for the "Velmara UI:" line (when `until_line`)
// and kills it, or waits for it to exit.
void run_velmara(const std::vector<std::string>& args, const std::vector<std::string>& env, bool until_line) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv_text{VELMARA_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env_text.push_back(std::string(name) + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ASSERT_EQ(spawned, 0);
  std::string output;
  char chunk[512];
  while (!(until_line && output.find("Velmara UI: ") != std::string::npos)) {
    ssize_t got = ::read(out[0], chunk, sizeof chunk);
    if (got <= 0) break;
    output.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  if (until_line) {
    EXPECT_THAT(output, HasSubstr("Velmara UI: http://127.0.0.1:"));
    ::kill(pid, SIGKILL);
  }
  ::waitpid(pid, nullptr, 0);
}

// No mode maps the toolkit, and none maps a library that only some work needs before that work.
// The desktop modes open the store (its checksums) and the audio device at start-up.
TEST(WindowModuleTest, ModesWithoutAWindowNeverMapTheToolkit) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string window;
    bool until_line;
    bool starts_audio_and_store;
  };
  // Browser mode finds no xdg-open on PATH, so it prints the line as well.
  const std::vector<Case> cases{
      {"none", {}, "none", true, true},
      {"browser", {}, "browser", true, true},
      {"measure-dual-mono", {"--measure-dual-mono", "EMPTY"}, "", false, false},
      {"mcp", {"--mcp"}, "", false, false},
  };
  const std::vector<std::string> used_later{"libavformat", "libavcodec", "libgio-2.0", "libmariadb",
                                            "libzip"};
  const std::vector<std::string> desktop_start{"libSDL2", "libcrypto"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    fs::create_directories(home.path() / "empty");
    fs::create_directories(home.path() / "no-programs");
    fs::path trace = home.path() / "loader-trace";
    std::vector<std::string> args = c.args;
    for (std::string& arg : args)
      if (arg == "EMPTY") arg = (home.path() / "empty").string();
    std::vector<std::string> env{"HOME=" + home.path().string(),
                                 "PATH=" + (home.path() / "no-programs").string(), "LD_DEBUG=files",
                                 "LD_DEBUG_OUTPUT=" + trace.string()};
    if (!c.window.empty()) env.push_back("VELMARA_WINDOW=" + c.window);
    run_velmara(args, env, c.until_line);

    std::string loaded;
    for (const auto& entry : fs::directory_iterator(home.path()))
      if (entry.path().filename().string().starts_with("loader-trace")) {
        std::ifstream file(entry.path());
        loaded += std::string(std::istreambuf_iterator<char>(file), {});
      }
    EXPECT_THAT(loaded, HasSubstr("libc.so.6"));  // the trace was written
    EXPECT_THAT(loaded, Not(HasSubstr("libgtk-3")));
    EXPECT_THAT(loaded, Not(HasSubstr("libwebkit2gtk")));
    EXPECT_THAT(loaded, Not(HasSubstr(kModuleFileName)));
    for (const std::string& library : used_later) EXPECT_THAT(loaded, Not(HasSubstr(library)));
    if (!c.starts_audio_and_store) {
      for (const std::string& library : desktop_start) EXPECT_THAT(loaded, Not(HasSubstr(library)));
    }
  }
}

}  // namespace
}  // namespace velmara::window
