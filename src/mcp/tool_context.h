// What the library tools take from AppState: the open database (its display name and a shared
// pool that stays usable after the lock is released) and the stored LastSearch, both taken
// under one acquisition so a tool never pairs one source's database with another's search. Also
// the column expressions of the tools' queries and the groups of a LastSearch as the tools see
// them. Nothing here holds the lock beyond copying two references.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "runtime/blocking_pool.h"
#include "commands/search_commands.h"
#include "sources/source_pool.h"
#include "mcp/mcp_app.h"
#include "mcp/tool_arguments.h"
#include "sqlite/statement.h"

namespace velmara::mcp {

using runtime::on_blocking_pool;
using commands::LastSearch;
using LastSearchRef = std::shared_ptr<const LastSearch>;

inline constexpr std::string_view kNoDuplicateGroups =
    "No duplicate groups to work with: run a Duplicates or Similarity search in Velmara first (and search "
    "again "
    "after processing records).";

// CAST(<quoted name> AS TEXT)
std::string cast_as_text(std::string_view name);

struct ToolDatabase {
  std::string name;  // the display name, empty when the address gives none
  sources::DbPool pool;
};

// The open database (none without a connection: nothing open, or a folder search) and the
// stored LastSearch (null when none is stored), as they stood together at one moment.
struct ToolState {
  std::optional<ToolDatabase> database;
  LastSearchRef last_search;
};

boost::asio::awaitable<ToolState> tool_state(const McpApp& app);

// The stored LastSearch, or kNoDuplicateGroups.
tl::expected<LastSearchRef, std::string> duplicate_groups_source(const ToolState& state);

// The metadata table's column names in table order, names beginning with "_" left out; the
// database's own text when the read fails (a locked database among them), never a list taken
// as empty.
tl::expected<std::vector<std::string>, std::string> metadata_columns(const ToolDatabase& database);

// Every group as the tools see it, records in stored order (a Similarity group's matched copies,
// then its Subset copies).
sources::RecordGroups search_groups(const LastSearch& last);

// Each stored record, to change a private copy's records in place.
void for_each_record(LastSearch& last, const std::function<void(sources::FileRecord&)>& change);

// The Keep Order in use: the page's `preservation_order` ("settings", 20 s); when the page gives
// none that reads, the Keep Order `last` ran with. Never fails and reports nothing.
boost::asio::awaitable<Rules> current_keep_order(const McpApp& app, const LastSearch& last);

}  // namespace velmara::mcp

namespace velmara::mcp {

// Runs one statement over the tool database's pool, handing each row to `row`; fails with the
// database's own text.
tl::expected<void, std::string> query_rows(const ToolDatabase& database, std::string_view sql,
                                           const std::function<void(const sqlite::Statement&)>& row);

// The first column of the first row as a count; 0 without a row.
tl::expected<std::int64_t, std::string> query_count(const ToolDatabase& database, std::string_view sql);

}  // namespace velmara::mcp
