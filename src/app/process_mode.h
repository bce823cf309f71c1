// Which of the process modes the command line asks for. Arguments match as whole, exact,
// case-sensitive words, the program path included; anything else is ignored. "--mcp" anywhere
// wins; otherwise the first "--measure-dual-mono" or "--soundminer" decides and takes the next
// argument as its folder or server path ("--soundminer" last: an empty path, which the relay
// refuses). Words after "--soundminer <server path> --" are the server's own arguments, passed on
// as they are and never read as modes, "--mcp" among them. "--decoder" as the one argument is the
// decoder helper that the application starts for itself.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace velmara::app {

enum class ModeKind {
  mcp_bridge,         // --mcp
  measure_dual_mono,  // --measure-dual-mono <folder>
  measure_usage,      // --measure-dual-mono without a folder: usage text, exit code 2
  soundminer_relay,   // --soundminer <server path>
  decoder_helper,     // --decoder, alone
  desktop,            // none of them
};

struct ProcessMode {
  ModeKind kind = ModeKind::desktop;
  std::string folder;                    // measure_dual_mono only
  std::string server;                    // soundminer_relay only
  std::vector<std::string> server_args;  // soundminer_relay only
  bool operator==(const ProcessMode&) const = default;
};

inline constexpr const char* kDecoderArgument = "--decoder";
inline constexpr const char* kMeasureUsage = "usage: Velmara --measure-dual-mono <folder> > results.csv\n";

ProcessMode choose_process_mode(std::span<const std::string> args);

}  // namespace velmara::app
