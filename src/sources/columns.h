// The metadata table's columns: the column list the page offers, the column-list rows, the SQL
// condition of the metadata text search and the test for permission and lock failures.
// Column names are always written into SQL as quoted identifiers; search texts are bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "sources/database.h"

namespace velmara::sources {

struct Blob {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Blob&) const = default;
};

// One value of a result row, by SQLite storage class.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// One result row: column names and values in statement order.
struct SqlRow {
  std::vector<std::string> names;
  std::vector<SqlValue> values;
};

// "PRAGMA table_info(justinmetadata);"
std::string table_info_sql();

// Runs a statement and gives all its rows.
Result<std::vector<SqlRow>> fetch_table_info(const DbPool& pool, std::string_view sql);

// The value of the named column when it is text; none for a missing column or another type.
std::optional<std::string> row_text_by_name(const SqlRow& row, std::string_view name);

// The column name a table_info row holds, or none when unreadable or beginning with "_".
std::optional<std::string> column_name_of_row(const SqlRow& row);

// Every readable column name not beginning with "_", in ascending byte order.
Result<std::vector<std::string>> table_columns(const DbPool& pool);

// The source's pool; "error with configuration: Database is not a SQLite pool" without one.
Result<DbPool> sqlite_pool(const Database& database);

// "col" quoted as an SQL identifier: in double quotes, inner double quotes doubled.
std::string quote_identifier(std::string_view name);

// A condition with one parameter (the search text) that holds when the column's text contains
// it; both sides lower-cased (A-Z only) unless case-sensitive.
std::string text_match_condition(std::string_view column, bool case_sensitive);

// The metadata table's own spelling of `column` (ASCII case ignored, as SQLite compares names);
// "no such column: {}" when the table has none, so no statement is ever built from the name.
Result<std::string> metadata_column_name(const DbPool& pool, std::string_view column);

// The metadata search over one column: the seven record columns, then the column as
// `velmara_value`, for the rows whose value contains the statement's one parameter (the search
// text). The column must name a column of the metadata table (ASCII case ignored, as SQLite
// compares names); it is written in the table's own spelling as a quoted identifier. Fails with
// "no such column: {}" for any other name, without running anything built from it.
Result<std::string> metadata_search_statement(const DbPool& pool, std::string_view column,
                                              bool case_sensitive);

// How long the metadata search's statement may run before it stops with "The database didn't
// answer within {} s".
inline constexpr std::chrono::milliseconds kMetadataSearchTimeLimit{120'000};

// True for permission, read-only storage and lock failures, by the cause the SQLite layer (or the
// system call) set: access refused, a database that cannot be written, a busy or locked database.
bool is_permission_error(const Error& error);

}  // namespace velmara::sources
