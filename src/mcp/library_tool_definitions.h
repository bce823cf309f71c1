// The seven library tools as tools/list offers them: fixed texts, the same on every call and in
// both processes, with the Keep Order rules schema written out in full under each tool that
// takes rules. Depends on no state.
#pragma once

#include "mcp/message.h"

namespace velmara::mcp {

// The schema of a `rules` argument: an array of {column, operator, variable}.
McpJson keep_order_rules_schema();

// get_settings, library_profile, results_summary, duplicate_differences, preview_keep_order,
// get_groups, propose_keep_order.
McpJson library_tool_definitions();

}  // namespace velmara::mcp
