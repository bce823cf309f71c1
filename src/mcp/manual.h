// Velmara's user manual, compiled in: a title line, then sections headed "## ", CRLF line ends.
#pragma once

#include <string_view>

namespace velmara::mcp {

std::string_view user_manual();

}  // namespace velmara::mcp
