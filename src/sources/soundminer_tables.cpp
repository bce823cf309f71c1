// Checks the schema of a source against the columns the record reader and the playlist
// protection select.
#include "sources/soundminer_tables.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <string>
#include <unordered_set>
#include <vector>

#include "text/lower_case.h"

namespace velmara::sources {
namespace {

// Refuses a database that lacks a table or column the searches need. The check goes through a
// fixed list of tables, reads each one's column names from the schema and compares them without
// regard to ASCII case. It stops at the first table that falls short, while SQLite's own failures
// are passed on unchanged.
struct RequiredTable {
  std::string_view name;
  std::vector<std::string_view> columns;
};

// The fixed columns of the record statement and the playlist links.
const std::array<RequiredTable, 2>& required_tables() {
  static const std::array<RequiredTable, 2> tables{{
      {"justinmetadata",
       {"recid", "Filename", "FilePath", "Duration", "Description", "Channels", "BitDepth", "SampleRate"}},
      {"justinlinks", {"metadataRecID"}},
  }};
  return tables;
}

Error refusal(std::string_view file, std::string_view lack) {
  return Error{fmt::format("{} is not a Soundminer database: {}.", file, lack), ErrorKind::refused};
}

}  // namespace

Error not_an_sqlite_file(std::string_view file) {
  return refusal(file, "it is not an SQLite database file");
}

Result<void> check_soundminer_tables(const DbPool& pool, std::string_view file) {
  for (const RequiredTable& table : required_tables()) {
    auto prepared = prepare_on_pool(pool, "SELECT name FROM pragma_table_info(?1)");
    if (!prepared) return tl::unexpected(prepared.error());
    if (auto bound = prepared->statement.bind(1, table.name); !bound) return tl::unexpected(bound.error());
    std::unordered_set<std::string> present;  // SQLite's column names ignore ASCII case
    for (;;) {
      auto more = prepared->statement.step();
      if (!more) return tl::unexpected(more.error());
      if (!*more) break;
      present.insert(text::lower_ascii(prepared->statement.column_text(0)));
    }
    // A table has at least one column, so an empty set means it doesn't exist.
    if (present.empty()) return tl::unexpected(refusal(file, fmt::format("it has no table {}", table.name)));
    // Gathered in full, so one message can read "has no column BitDepth, SampleRate".
    std::vector<std::string_view> missing;
    for (std::string_view column : table.columns) {
      // Both sides are lowered, so "FilePath" matches a column created as "filepath".
      if (!present.contains(text::lower_ascii(column))) missing.push_back(column);
    }
    if (!missing.empty()) {
      return tl::unexpected(
          refusal(file, fmt::format("its table {} has no column {}", table.name, fmt::join(missing, ", "))));
    }
  }
  return {};
}

}  // namespace velmara::sources
