// library_profile: the open database at a glance, read with counting queries on the blocking
// pool: the record count, for each profiled column how full it is, how many values it holds and
// its most common ones, and the drives and top folders of its files. Needs no search.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "mcp/mcp_app.h"
#include "mcp/message.h"

namespace velmara::mcp {

// The names of `columns` that `table` lacks, in order, repeats kept.
std::vector<std::string> columns_not_in_table(const std::vector<std::string>& columns,
                                              const std::vector<std::string>& table);
// The names of `columns` that `table` has, each once, in order.
std::vector<std::string> keep_table_columns(const std::vector<std::string>& columns,
                                            const std::vector<std::string>& table);

// Share of filled records in percent, one decimal, cut; 0.0 without records, within 0.0-100.0
// even when the two counts were taken apart on a changing database.
double filled_percent(std::int64_t records, std::int64_t empty);

boost::asio::awaitable<ToolOutcome> library_profile(const McpApp& app, const McpJson& arguments);

}  // namespace velmara::mcp
