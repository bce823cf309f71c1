// duplicate_differences: column by column, in how many of the last search's groups the copies
// disagree, with a few of the disagreeing values. And read_group_columns, which gives a private
// copy of a LastSearch the values of further table columns, read for the groups' records only,
// 500 ids per statement. The stored LastSearch is never changed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "mcp/mcp_app.h"
#include "mcp/message.h"
#include "mcp/tool_context.h"

namespace velmara::mcp {

inline constexpr std::size_t kIdsPerStatement = 500;

// A copy of `state.last_search` (which must be set) whose records also carry the columns of
// `columns` that the table has and the search did not read; unchanged after a folder search or
// without a database. Fails with the database's text. Blocks: run it on the blocking pool.
tl::expected<std::shared_ptr<LastSearch>, std::string> read_group_columns(
    const ToolState& state, const std::vector<std::string>& columns);

boost::asio::awaitable<ToolOutcome> duplicate_differences(const McpApp& app, const McpJson& arguments);

}  // namespace velmara::mcp
