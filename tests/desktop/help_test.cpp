// `velmara --help` and `-h` as a user types them: the usage on standard output (every mode and
// the environment variables the README names), exit code 0, and no application started.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "app/process_mode.h"
#include "support/temp_dir.h"

namespace velmara::desktop {
namespace {

TEST(CommandLine, HelpPrintsTheUsageAndExits) {
  test_support::TempDir home;
  for (const char* word : {"--help", "-h"}) {
    // An application started by mistake would serve until killed: the time limit ends it.
    std::string command = "HOME='" + home.path().string() + "' VELMARA_WINDOW=none timeout 120 '" +
                          VELMARA_BINARY + "' " + word;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string printed;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) printed.append(buffer, n);
    int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << word;
    EXPECT_EQ(WEXITSTATUS(status), 0) << word;
    EXPECT_EQ(printed, app::kHelpText) << word;
    for (const char* named : {"--mcp", "--measure-dual-mono <folder>", "--soundminer <server program>",
                              "VELMARA_WINDOW=webview|browser|none", "VELMARA_PORT"})
      EXPECT_NE(printed.find(named), std::string::npos) << named;
  }
}

}  // namespace
}  // namespace velmara::desktop
