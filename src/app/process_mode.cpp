/*
 * Picks the mode by tests whose order matters, since the first match returns.
 */
#include "app/process_mode.h"

#include <algorithm>

namespace velmara::app {

ProcessMode choose_process_mode(std::span<const std::string> args) {
  // args[0] is the program path, so a size of 2 means one argument; with more, "--decoder" is
  // ignored.
  if (args.size() == 2 && args[1] == kDecoderArgument) return {ModeKind::decoder_helper, {}, {}};
  if (std::find(args.begin(), args.end(), "--mcp") != args.end()) return {ModeKind::mcp_bridge, {}, {}};
  auto option = std::find_if(args.begin(), args.end(), [](const std::string& arg) {
    return arg == "--measure-dual-mono" || arg == "--soundminer" || arg == "--help" || arg == "-h";
  });
  if (option == args.end()) return {ModeKind::desktop, {}, {}};
  if (*option == "--help" || *option == "-h") return {ModeKind::help, {}, {}};
  bool last = option + 1 == args.end();
  // The next argument is taken unchecked, so "--soundminer --help" makes "--help" the server path.
  if (*option == "--soundminer")
    return {ModeKind::soundminer_relay, {}, last ? std::string() : *(option + 1)};
  if (last) return {ModeKind::measure_usage, {}, {}};
  return {ModeKind::measure_dual_mono, *(option + 1), {}};
}

}  // namespace velmara::app
