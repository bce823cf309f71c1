// The Keep Order tools: preview_keep_order (a dry run of rules over the last search's groups),
// get_groups (the ranked groups, filtered and paged) and propose_keep_order (the user decides in
// the window's dialog). Each tool takes the application state once, and all three rank through one
// report: the groups marked again with the given rules and with the Keep Order in use (once when
// they are the same rules), in one job on the blocking pool that owns its data, so a report nobody
// waits for any more ends harmlessly. Nothing here writes.
//
//   report: groups source -> Keep Order in use ("settings", unless the tool has it) -> job [read
//     rule columns, rank with the rules, rank with the Keep Order in use] -> counts, labels,
//     changed groups
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "sources/file_record.h"
#include "mcp/mcp_app.h"
#include "mcp/message.h"
#include "mcp/tool_arguments.h"

namespace velmara::mcp {

struct ToolState;

struct KeepOrderReport {
  sources::RecordGroups ranked;  // ranked with the given rules, in stored order
  McpJson report;
  std::set<std::size_t> changed;  // positions whose kept copy differs under the Keep Order in use
};

// How long propose_keep_order waits for its report, and for the window all told.
inline constexpr std::chrono::seconds kProposalPreviewLimit{35};
inline constexpr std::chrono::seconds kProposalWindowBudget{50};
inline constexpr std::chrono::seconds kProposalWindowMinimum{10};

// The rule columns the metadata table of the state's database lacks (byte comparison), in rule
// order; empty without a database; the database's text when its columns cannot be read.
boost::asio::awaitable<tl::expected<std::vector<std::string>, std::string>> check_rule_columns(
    const McpApp& app, const ToolState& state, const Rules& rules);

// The report over the state's groups for `rules` against the Keep Order in use: `in_use` when
// the caller has it, else the page's. None when `limit` passed first; the job then finishes on
// its own and its result is dropped.
boost::asio::awaitable<std::optional<tl::expected<KeepOrderReport, std::string>>> preview_keep_order_report(
    const McpApp& app, const ToolState& state, const Rules& rules,
    const std::optional<Rules>& in_use = std::nullopt,
    std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

// The window time-out of a proposal whose preview took `elapsed`.
std::chrono::nanoseconds proposal_window_timeout(std::chrono::steady_clock::duration elapsed);

boost::asio::awaitable<ToolOutcome> preview_keep_order(const McpApp& app, const McpJson& arguments);
boost::asio::awaitable<ToolOutcome> get_groups(const McpApp& app, const McpJson& arguments);
boost::asio::awaitable<ToolOutcome> propose_keep_order(const McpApp& app, const McpJson& arguments);

}  // namespace velmara::mcp
