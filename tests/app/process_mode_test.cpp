/*
 * Runs a table of command lines through choose_process_mode and compares the whole mode it picks.
 * In these rows "--mcp" wins wherever it stands, even where another option would take it as its
 * argument. Otherwise the first recognised option decides, and unknown arguments before it are
 * skipped. Matching is exact: other capitals and "--option=value" forms count as unknown and leave
 * the desktop mode.
 */
#include "app/process_mode.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmara::app {
namespace {

TEST(ProcessMode, ArgumentMatching) {
  struct Case {
    // The full argument list, program path included.
    std::vector<std::string> args;
    // Holds the kind, then the argument of "--measure-dual-mono", then that of "--soundminer"; the
    // one that does not apply stays empty.
    ProcessMode mode;
  };
  // The two options treat a missing argument differently: "--measure-dual-mono" at the end gives
  // measure_usage, while "--soundminer" at the end still gives the relay, with an empty path.
  // "--decoder" counts only as the sole argument, so "/sfx --decoder" starts the desktop.
  const Case cases[] = {
      {{"velmara"}, {ModeKind::desktop, {}, {}}},
      {{"velmara", "--measure-dual-mono", "/sfx", "--mcp"}, {ModeKind::mcp_bridge, {}, {}}},
      {{"velmara", "--measure-dual-mono", "--mcp"}, {ModeKind::mcp_bridge, {}, {}}},
      {{"--mcp"}, {ModeKind::mcp_bridge, {}, {}}},  // the program path takes part too
      {{"velmara", "--measure-dual-mono"}, {ModeKind::measure_usage, {}, {}}},
      {{"velmara", "--verbose", "--measure-dual-mono"}, {ModeKind::measure_usage, {}, {}}},
      {{"velmara", "--measure-dual-mono", "/a", "--measure-dual-mono", "/b"},
       {ModeKind::measure_dual_mono, "/a", {}}},
      {{"velmara", "--measure-dual-mono", "--verbose"}, {ModeKind::measure_dual_mono, "--verbose", {}}},
      {{"velmara", "--MCP", "--mcp=1", "--measure-dual-mono=/a", "--unknown"}, {ModeKind::desktop, {}, {}}},
      {{"velmara", "--soundminer", "/sm/SMMCPServer"}, {ModeKind::soundminer_relay, {}, "/sm/SMMCPServer"}},
      {{"velmara", "--soundminer", "/s", "--mcp"}, {ModeKind::mcp_bridge, {}, {}}},
      {{"velmara", "--soundminer"}, {ModeKind::soundminer_relay, {}, ""}},  // the relay refuses it
      {{"velmara", "--soundminer", "/s", "--measure-dual-mono", "/a"},
       {ModeKind::soundminer_relay, {}, "/s"}},
      {{"velmara", "--measure-dual-mono", "/a", "--soundminer", "/s"},
       {ModeKind::measure_dual_mono, "/a", {}}},
      {{"velmara", "--Soundminer", "/s", "--soundminer=/s"}, {ModeKind::desktop, {}, {}}},
      {{"velmara", "--help"}, {ModeKind::help, {}, {}}},
      {{"velmara", "--verbose", "-h"}, {ModeKind::help, {}, {}}},
      {{"velmara", "-h", "--mcp"}, {ModeKind::mcp_bridge, {}, {}}},
      {{"velmara", "--help", "--measure-dual-mono", "/a"}, {ModeKind::help, {}, {}}},
      // An option's own argument is taken as it is, a help word too.
      {{"velmara", "--measure-dual-mono", "-h"}, {ModeKind::measure_dual_mono, "-h", {}}},
      {{"velmara", "--soundminer", "--help"}, {ModeKind::soundminer_relay, {}, "--help"}},
      {{"velmara", "-H", "--HELP", "--help=1"}, {ModeKind::desktop, {}, {}}},
      // The decoder helper the application starts: its one argument, nothing else.
      {{"velmara", "--decoder"}, {ModeKind::decoder_helper, {}, {}}},
      {{"velmara", "--decoder", "--mcp"}, {ModeKind::mcp_bridge, {}, {}}},
      {{"velmara", "/sfx", "--decoder"}, {ModeKind::desktop, {}, {}}},
  };
  for (const Case& c : cases) {
    // Prints the arguments on a mismatch, since the rows have no names.
    EXPECT_EQ(choose_process_mode(c.args), c.mode) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace velmara::app
