// Entry point: picks the process mode from the command line and hands over. It does no other work:
// no log, no folders, no state. In every mode SIGPIPE is ignored, so a peer that closes a pipe or
// socket gives a write error instead of ending the process; the descriptor limit is raised as far
// as the system allows; and spdlog's default logger writes through the log's own sinks, never to
// standard output, which carries the report or the assistant's messages. Of the command-line
// modes only the Soundminer relay logs, into the desktop application's log. The decoder mode is
// the helper the application starts for FFmpeg's decoding (its socket is standard input).
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/process_mode.h"
#include "audio/codecs/decoder_helper.h"
#include "audio/dual_mono/multimono_measure.h"
#include "desktop/desktop.h"
#include "logging/file_log.h"
#include "logging/log.h"
#include "mcp/bridge.h"
#include "peers/soundminer_relay.h"
#include "platform/own_process.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  velmara::platform::raise_open_file_limit();
  velmara::logging::adopt_default_logger("velmara_lib::codex");
  std::vector<std::string> args(argv, argv + argc);
  velmara::app::ProcessMode mode = velmara::app::choose_process_mode(args);
  switch (mode.kind) {
    case velmara::app::ModeKind::mcp_bridge:
      velmara::mcp::run_mcp_bridge();
    case velmara::app::ModeKind::help:
      return std::fputs(velmara::app::kHelpText, stdout) < 0 || std::fflush(stdout) != 0 ? 1 : 0;
    case velmara::app::ModeKind::measure_usage:
      std::fputs(velmara::app::kMeasureUsage, stderr);
      return 2;
    case velmara::app::ModeKind::soundminer_relay:
      velmara::logging::start_file_log();
      velmara::peers::run_soundminer_relay(mode.server);
    case velmara::app::ModeKind::measure_dual_mono:
      return velmara::dual_mono::run_measure_dual_mono(mode.folder);
    case velmara::app::ModeKind::decoder_helper:
      return velmara::codecs::run_decoder_helper();
    case velmara::app::ModeKind::desktop:
      return velmara::desktop::run_desktop();
  }
  return 2;
}
