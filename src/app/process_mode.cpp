#include "app/process_mode.h"

#include <algorithm>

namespace velmara::app {

ProcessMode choose_process_mode(std::span<const std::string> all) {
  auto is_mode = [](const std::string& arg) {
    return arg == "--measure-dual-mono" || arg == "--soundminer" || arg == "--help" || arg == "-h";
  };
  auto first = std::find_if(all.begin(), all.end(), is_mode);
  if (all.size() == 2 && all[1] == kDecoderArgument) return {ModeKind::decoder_helper, {}, {}, {}};
  std::span<const std::string> args = all;
  std::span<const std::string> server_args;
  if (first != all.end() && *first == "--soundminer" && all.end() - first >= 3 && *(first + 2) == "--") {
    args = std::span(all.begin(), first + 2);
    server_args = std::span(first + 3, all.end());
  }
  if (std::find(args.begin(), args.end(), "--mcp") != args.end()) return {ModeKind::mcp_bridge, {}, {}, {}};
  auto option = std::find_if(args.begin(), args.end(), is_mode);
  if (option == args.end()) return {ModeKind::desktop, {}, {}, {}};
  if (*option == "--help" || *option == "-h") return {ModeKind::help, {}, {}, {}};
  bool last = option + 1 == args.end();
  if (*option == "--soundminer")
    return {ModeKind::soundminer_relay,
            {},
            last ? std::string() : *(option + 1),
            std::vector<std::string>(server_args.begin(), server_args.end())};
  if (last) return {ModeKind::measure_usage, {}, {}, {}};
  return {ModeKind::measure_dual_mono, *(option + 1), {}, {}};
}

}  // namespace velmara::app
