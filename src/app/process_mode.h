// Which of the process modes the command line asks for. Arguments match as whole, exact,
// case-sensitive words, the program path included; anything else is ignored. "--mcp" anywhere
// wins; otherwise the first "--measure-dual-mono", "--soundminer", "--help" or "-h" decides, the
// first two taking the next argument as their folder or server path ("--soundminer" last: an
// empty path, which the relay refuses). "--decoder" as the one argument is the decoder helper
// that the application starts for itself.
#pragma once

#include <span>
#include <string>

namespace velmara::app {

enum class ModeKind {
  mcp_bridge,         // --mcp
  measure_dual_mono,  // --measure-dual-mono <folder>
  measure_usage,      // --measure-dual-mono without a folder: usage text, exit code 2
  soundminer_relay,   // --soundminer <server path>
  help,               // --help or -h: the usage on standard output, exit code 0
  decoder_helper,     // --decoder, alone
  desktop,            // none of them
};

struct ProcessMode {
  ModeKind kind = ModeKind::desktop;
  std::string folder;  // measure_dual_mono only
  std::string server;  // soundminer_relay only
  bool operator==(const ProcessMode&) const = default;
};

inline constexpr const char* kDecoderArgument = "--decoder";
inline constexpr const char* kMeasureUsage = "usage: Velmara --measure-dual-mono <folder> > results.csv\n";

inline constexpr const char* kHelpText =
    "usage: velmara [--mcp | --measure-dual-mono <folder> | --soundminer <server program> | --help]\n"
    "\n"
    "Cleans sound-effects libraries: a Soundminer database or folders of audio files.\n"
    "\n"
    "  (no option)                    start the desktop application\n"
    "  --mcp                          the MCP bridge an AI assistant starts: standard input and\n"
    "                                 output to the running application\n"
    "  --measure-dual-mono <folder>   measure every audio file under the folder for dual mono and\n"
    "                                 print one CSV row per file\n"
    "  --soundminer <server program>  start Soundminer's MCP server and relay an assistant's\n"
    "                                 messages to it\n"
    "  -h, --help                     print this text\n"
    "\n"
    "Environment:\n"
    "  VELMARA_WINDOW=webview|browser|none  how the window is shown (none prints the page URL\n"
    "                                       and serves until killed)\n"
    "  VELMARA_PORT=<port>                  the port the page is served on\n";

ProcessMode choose_process_mode(std::span<const std::string> args);

}  // namespace velmara::app
