#include "app/process_mode.h"

#include <algorithm>

namespace velmara::app {

ProcessMode choose_process_mode(std::span<const std::string> args) {
  if (std::find(args.begin(), args.end(), "--mcp") != args.end()) return {ModeKind::mcp_bridge, {}};
  auto measure = std::find(args.begin(), args.end(), "--measure-dual-mono");
  if (measure == args.end()) return {ModeKind::desktop, {}};
  if (measure + 1 == args.end()) return {ModeKind::measure_usage, {}};
  return {ModeKind::measure_dual_mono, *(measure + 1)};
}

}  // namespace velmara::app
