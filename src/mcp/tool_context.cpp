// AppState is locked once per tool call and only to copy the pool and the LastSearch handle.
#include "mcp/tool_context.h"

#include <fmt/format.h>

#include <chrono>
#include <variant>

#include "sources/columns.h"
#include "sources/database.h"
#include "mcp/gui_request.h"

namespace velmara::mcp {
namespace {

// Joins several lambdas into one callable, so that std::visit picks the branch by the type of the
// alternative held. An outcome type that no branch accepts fails to compile instead of being
// passed over.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Tells the compiler to take F from the lambdas in the braces, which C++17 does not work out for
// an aggregate by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Quoting lets a column name hold spaces or SQL keywords. The cast makes SQLite return a stored
// number such as 48000 as the text '48000'; NULL stays NULL.
std::string cast_as_text(std::string_view name) {
  return fmt::format("CAST({} AS TEXT)", sources::quote_identifier(name));
}

boost::asio::awaitable<ToolState> tool_state(const McpApp& app) {
  ToolState taken;
  if (!app.state) co_return taken;
  // This guard lives until the coroutine returns, so the pool and the search are copied under the
  // same lock. Letting go between the two would allow a new source to slip in.
  auto state = co_await app.state->lock();
  if (state->database.pool) {
    taken.database =
        ToolDatabase{sources::database_display_name(state->database.url).value_or(""), state->database.pool};
  }
  taken.last_search = state->last_search;
  co_return taken;
}

// Only a missing search is refused. A stored one whose outcome is NoGroups passes, and
// search_groups then returns an empty list for it.
tl::expected<LastSearchRef, std::string> duplicate_groups_source(const ToolState& state) {
  if (!state.last_search) return tl::unexpected(std::string(kNoDuplicateGroups));
  return state.last_search;
}

tl::expected<std::vector<std::string>, std::string> metadata_columns(const ToolDatabase& tool_database) {
  std::vector<std::string> names;
  auto rows = sources::fetch_table_info(tool_database.pool,
                                         fmt::format("PRAGMA table_info({});", sources::kMetadataTable));
  if (!rows) return tl::unexpected(rows.error().message);
  for (const auto& row : *rows) {
    // A row that yields no name is skipped without an error, so the result can be shorter than the
    // table.
    if (auto name = sources::column_name_of_row(row)) names.push_back(std::move(*name));
  }
  return names;
}

// Builds fresh groups and leaves the stored search as it is, so the result may be changed freely;
// the price is a copy of the records on each call.
sources::RecordGroups search_groups(const LastSearch& last) {
  return std::visit(Overloaded{[](const search::NoGroups&) { return sources::RecordGroups{}; },
                               [](const search::DuplicateSnapshot& snapshot) {
                                 sources::RecordGroups groups;
                                 groups.reserve(snapshot.groups.size());
                                 for (std::size_t g = 0; g < snapshot.groups.size(); ++g)
                                   groups.push_back(search::unmarked_group(snapshot, g));
                                 return groups;
                               },
                               [](const search::AudioGroups& audio) {
                                 sources::RecordGroups groups;
                                 groups.reserve(audio.groups.size());
                                 for (const auto& snapshot : audio.groups) {
                                   sources::RecordGroup group = snapshot.whole_files;
                                   // Clips go behind the whole files: with two whole files and one
                                   // clip, the clip is at index 2. for_each_record visits a group
                                   // in the same order.
                                   group.insert(group.end(), snapshot.clips.begin(), snapshot.clips.end());
                                   groups.push_back(std::move(group));
                                 }
                                 return groups;
                               }},
                    last.outcome);
}

// Needs a LastSearch of the caller's own, since LastSearchRef points to a const one that others
// may be reading. Records change in place; groups are neither added nor removed.
void for_each_record(LastSearch& last, const std::function<void(sources::FileRecord&)>& change) {
  std::visit(Overloaded{[](search::NoGroups&) {},
                        [&change](search::DuplicateSnapshot& snapshot) {
                          for (auto& group : snapshot.groups) {
                            for (auto& record : group) change(record);
                          }
                        },
                        [&change](search::AudioGroups& audio) {
                          for (auto& snapshot : audio.groups) {
                            for (auto& record : snapshot.whole_files) change(record);
                            for (auto& record : snapshot.clips) change(record);
                          }
                        }},
             last.outcome);
}

// Both references must outlive the wait for the page, because `last` is read only after it.
boost::asio::awaitable<Rules> current_keep_order(const McpApp& app, const LastSearch& last) {
  using namespace std::chrono_literals;
  McpGuiRequest request{"settings", McpJson::object(), 20s, &app};
  GuiReply answer = co_await mcp_gui_request(std::move(request));
  // Stays null when the page fails, answers with something other than an object or lacks the key.
  // The fallback is taken only when the reader refuses the value, so an empty order that it
  // accepts is returned as it is.
  McpJson order;
  if (answer && answer->is_object() && answer->contains("preservation_order"))
    order = (*answer)["preservation_order"];
  auto rules = preservation_logic_from_value(order);
  if (rules) co_return std::move(*rules);
  co_return last.preferences.preservation_order;
}

// Works on the calling thread until the last row. `row` sees the statement at its current row and
// must copy what it wants to keep, as the next step moves on. After a failure some rows may
// already have been handed over.
tl::expected<void, std::string> query_rows(const ToolDatabase& tool_database, std::string_view sql,
                                           const std::function<void(const sqlite::Statement&)>& row) {
  auto prepared = sources::prepare_on_pool(tool_database.pool, sql);
  if (!prepared) return tl::unexpected(prepared.error().message);
  for (;;) {
    auto more = prepared->statement.step();
    if (!more) return tl::unexpected(more.error().message);
    if (!*more) return {};
    row(prepared->statement);
  }
}

tl::expected<std::int64_t, std::string> query_count(const ToolDatabase& tool_database, std::string_view sql) {
  std::optional<std::int64_t> count;
  auto ran = query_rows(tool_database, sql, [&count](const sqlite::Statement& statement) {
    // Each row is still stepped through, but the first one wins: rows 5 and 7 give 5. An error on
    // a later row fails the whole count.
    if (!count) count = statement.column_int(0);
  });
  if (!ran) return tl::unexpected(ran.error());
  return count.value_or(0);
}

}  // namespace velmara::mcp
