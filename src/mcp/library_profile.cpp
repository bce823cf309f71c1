// Three queries per profiled column and two over the table; the file paths are counted while
// they stream, never held.
#include "mcp/library_profile.h"

#include <fmt/format.h>

#include <algorithm>

#include "sources/database.h"
#include "mcp/tool_answer_values.h"
#include "mcp/tool_context.h"
#include "text/utf8.h"

namespace velmara::mcp {
namespace {

// Names match byte for byte, so "library" is not found in a table that has "Library".
bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Runs three queries one after the other and stops at the first that fails. The column name
// becomes part of the SQL text, so profile passes only names that the table itself listed.
tl::expected<McpJson, std::string> profile_column(const ToolDatabase& db, const std::string& column,
                                                  std::int64_t records) {
  const std::string expression = cast_as_text(column);
  const std::string_view table = sources::kMetadataTable;
  // NULL and the empty string both count as empty; filled_percent turns this count into the share
  // of filled records.
  auto empty = query_count(
      db, fmt::format("SELECT COUNT(*) FROM {0} WHERE {1} IS NULL OR {1} = ''", table, expression));
  if (!empty) return tl::unexpected(empty.error());
  McpJson common = McpJson::array();
  // Leaves out what the query above counted as empty. Values with equal counts come in no fixed
  // order, so which of them gets the last of the eight places can vary.
  auto listed = query_rows(
      db,
      fmt::format(
          "SELECT {0} AS v, COUNT(*) AS n FROM {1} WHERE {0} IS NOT NULL AND {0} <> '' GROUP BY v ORDER BY n "
          "DESC LIMIT 8",
          expression, table),
      [&common](const sqlite::Statement& row) {
        common.push_back(
            McpJson{{"count", row.column_int(1)}, {"value", shorten_text(row.column_text_view(0))}});
      });
  if (!listed) return tl::unexpected(listed.error());
  auto distinct = query_count(db, fmt::format("SELECT COUNT(DISTINCT {}) FROM {}", expression, table));
  if (!distinct) return tl::unexpected(distinct.error());
  return McpJson{{"column", column},
                 {"common_values", std::move(common)},
                 {"distinct_values", *distinct},
                 {"filled_percent", filled_percent(records, *empty)}};
}

// A query that fails ends the whole profile with its error, so the caller gets a full answer or
// none.
tl::expected<McpJson, std::string> profile(const ToolDatabase& db, const std::vector<std::string>& chosen) {
  auto table_columns = metadata_columns(db);
  if (!table_columns) return tl::unexpected(table_columns.error());
  const std::vector<std::string> missing = columns_not_in_table(chosen, *table_columns);
  const std::vector<std::string> profiled = keep_table_columns(chosen, *table_columns);
  const std::string_view table = sources::kMetadataTable;

  // Taken once and used as the total for each column. A write between the queries can leave it
  // smaller than a column's empty count, which filled_percent allows for.
  auto records = query_count(db, fmt::format("SELECT COUNT(*) FROM {}", table));
  if (!records) return tl::unexpected(records.error());
  McpJson columns = McpJson::array();
  for (const auto& column : profiled) {
    auto one = profile_column(db, column, *records);
    if (!one) return tl::unexpected(one.error());
    columns.push_back(std::move(*one));
  }
  CountMap drives;
  CountMap folders;
  // Each row adds one to a single drive and one to a single folder, so before top_counts each map
  // sums to the number of rows read.
  auto paths =
      query_rows(db, fmt::format("SELECT filepath FROM {}", table), [&](const sqlite::Statement& row) {
        const std::string text = path_text(row.column_text_view(0));
        ++drives[path_drive(text)];
        ++folders[path_top_folder(text)];
      });
  if (!paths) return tl::unexpected(paths.error());

  McpJson answer{{"columns", std::move(columns)},
                 {"database", text::utf8_lossy(db.name)},
                 {"drives", top_counts(std::move(drives), 15)},
                 {"records", *records},
                 {"top_folders", top_counts(std::move(folders), 20)}};
  // The key is there only when a wanted column is missing; such names never reach the SQL.
  if (!missing.empty()) answer["not_in_this_database"] = missing;
  return answer;
}

}  // namespace

std::vector<std::string> columns_not_in_table(const std::vector<std::string>& columns,
                                              const std::vector<std::string>& table) {
  std::vector<std::string> missing;
  for (const auto& column : columns) {
    if (!has(table, column)) missing.push_back(column);
  }
  return missing;
}

std::vector<std::string> keep_table_columns(const std::vector<std::string>& columns,
                                            const std::vector<std::string>& table) {
  std::vector<std::string> kept;
  for (const auto& column : columns) {
    // The second test drops repeats: {A, B, A} against a table with A and B gives {A, B}, so a
    // rule column that is also a default is profiled once.
    if (has(table, column) && !has(kept, column)) kept.push_back(column);
  }
  return kept;
}

double filled_percent(std::int64_t records, std::int64_t empty) {
  if (records < 1) return 0.0;
  // With 100 records and 103 empty, the difference of -3 becomes 0.
  const std::int64_t filled = std::clamp<std::int64_t>(records - empty, 0, records);
  // The integer division cuts before the decimal is set: 2 of 3 gives 2000 / 3 = 666, so 66.6.
  // 100.0 therefore appears only when no record is empty.
  return static_cast<double>(filled * 1000 / records) / 10.0;
}

boost::asio::awaitable<ToolOutcome> library_profile(const McpApp& app, const McpJson& arguments) {
  std::vector<std::string> chosen = columns_argument(arguments);
  ToolState state = co_await tool_state(app);
  if (!state.database) co_return tl::unexpected(std::string("No database is open in Velmara"));
  // Columns the caller names replace the defaults altogether; the rules' columns join only the
  // default list, and only after a search.
  if (chosen.empty()) {
    chosen = default_profile_columns();
    if (state.last_search) {
      for (auto& column : distinct_rule_columns(state.last_search->preferences.preservation_order))
        chosen.push_back(std::move(column));
    }
  }
  // The job borrows state and chosen from this coroutine's frame, so both must stay alive and
  // untouched until it has ended.
  auto work = [&state, &chosen]() { return profile(*state.database, chosen); };
  auto answer = co_await on_blocking_pool(app.blocking, work);
  if (!answer) co_return tl::unexpected(answer.error());
  co_return std::move(*answer);
}

}  // namespace velmara::mcp
