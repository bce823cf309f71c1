// Column lists of the metadata table and the small SQL builders that go with them.
#include "sources/columns.h"

#include "text/lower_case.h"

namespace velmara::sources {
using text::lower_ascii;

std::string table_info_sql() {
  return fmt::format("PRAGMA table_info({});", kMetadataTable);
}

// Steps the statement to its end and copies every value out, so the rows stay usable after it is
// gone. Each row carries its own copy of the column names.
Result<std::vector<SqlRow>> fetch_table_info(const DbPool& pool, std::string_view sql) {
  auto prepared = prepare_on_pool(pool, sql);
  if (!prepared) return tl::unexpected(prepared.error());
  // A reference into `prepared`, which therefore has to live as long as the loop below.
  sqlite::Statement& statement = prepared->statement;
  std::vector<SqlRow> rows;
  std::vector<std::string> names;
  for (int i = 0, n = statement.column_count(); i < n; ++i) names.push_back(statement.column_name(i));
  for (;;) {
    // Two outcomes are kept apart: no value is a failure, which drops the rows read so far, and a
    // false value is the normal end.
    auto more = statement.step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
    SqlRow row{names, {}};
    row.values.reserve(names.size());
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
      // The type is asked for on every row because SQLite gives a storage class to each value, not
      // to the column.
      switch (statement.column_type(i)) {
        case sqlite::ColumnType::integer:
          row.values.emplace_back(statement.column_int(i));
          break;
        case sqlite::ColumnType::real:
          row.values.emplace_back(statement.column_double(i));
          break;
        case sqlite::ColumnType::text:
          row.values.emplace_back(statement.column_text(i));
          break;
        case sqlite::ColumnType::blob:
          row.values.emplace_back(Blob{statement.column_blob(i)});
          break;
        default:
          // NULL still takes a place, so that values[i] keeps belonging to names[i].
          row.values.emplace_back(std::monostate{});
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::string> row_text_by_name(const SqlRow& row, std::string_view name) {
  // The first column with the name decides: when its value is not text the search stops there.
  for (std::size_t i = 0; i < row.names.size() && i < row.values.size(); ++i) {
    if (row.names[i] != name) continue;
    if (auto* text = std::get_if<std::string>(&row.values[i])) return *text;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> column_name_of_row(const SqlRow& row) {
  auto name = row_text_by_name(row, "name");
  if (!name || name->starts_with('_')) return std::nullopt;
  return name;
}

Result<std::vector<std::string>> table_columns(const DbPool& pool) {
  auto rows = fetch_table_info(pool, table_info_sql());
  if (!rows) return tl::unexpected(rows.error());
  std::vector<std::string> names;
  for (const SqlRow& row : *rows) {
    if (auto name = column_name_of_row(row)) names.push_back(std::move(*name));
  }
  // Strings compare byte by byte, so upper case sorts before lower case: "Zoom" comes before
  // "artist".
  std::stable_sort(names.begin(), names.end());
  return names;
}

Result<DbPool> sqlite_pool(const Database& database) {
  if (!database.pool) return tl::unexpected(config_error("Database is not a SQLite pool"));
  return database.pool;
}

std::string quote_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    // An inner quote is written twice, so a"b becomes "a""b" and cannot end the identifier early.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The cast lets numbers match by their digits: 48000 contains "800". With instr, unlike LIKE, a %
// or _ in the search text stands for itself. A NULL value gives NULL, so its row is not selected.
std::string text_match_condition(std::string_view column, bool case_sensitive) {
  std::string value = fmt::format("CAST({} AS TEXT)", quote_identifier(column));
  if (case_sensitive) return fmt::format("instr({}, ?) > 0", value);
  return fmt::format("instr(lower({}), lower(?)) > 0", value);
}

// Looks through the table's rows directly instead of table_columns(), so a column beginning with
// "_" is found here although it is not listed there.
Result<std::string> metadata_column_name(const DbPool& pool, std::string_view column) {
  auto rows = fetch_table_info(pool, table_info_sql());
  if (!rows) return tl::unexpected(rows.error());
  const std::string wanted = lower_ascii(column);
  for (const SqlRow& row : *rows) {
    auto name = row_text_by_name(row, "name");
    if (name && lower_ascii(*name) == wanted) return *name;
  }
  return fail("no such column: {}", column);
}

Result<std::string> metadata_search_statement(const DbPool& pool, std::string_view column,
                                              bool case_sensitive) {
  auto name = metadata_column_name(pool, column);
  if (!name) return tl::unexpected(name.error());
  // The name appears twice, as the selected value and inside the condition, and both times it goes
  // through quote_identifier. The search text is not in the result: one "?" is left for the caller
  // to bind.
  return fmt::format(
      "SELECT rowid, filepath, duration, description, channels, bitdepth, samplerate, {} AS velmara_value "
      "FROM {} WHERE {}",
      quote_identifier(*name), kMetadataTable, text_match_condition(*name, case_sensitive));
}

bool is_permission_error(const Error& error) {
  return error.cause == ErrorCause::permission_denied || error.cause == ErrorCause::database_readonly ||
         error.cause == ErrorCause::database_locked;
}

}  // namespace velmara::sources
