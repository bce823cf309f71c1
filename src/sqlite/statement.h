// One prepared SQLite statement: typed binds (1-based, as "?1" in SQL), stepping, and typed
// columns (0-based). Finalised on destruction. A statement of only spaces or comments has no
// rows. Every failure is an error value worded as its connection words them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velmara::sqlite {

enum class ErrorWording;

// SQLite's storage classes, with SQLite's numbers.
enum class ColumnType { integer = 1, real = 2, text = 3, blob = 4, null = 5 };

// One column of the current row. `text` is valid until the next step or reset.
struct ColumnValue {
  ColumnType type = ColumnType::null;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view text;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind_double(int index, double value);
  // A zero-length blob stays a blob, never NULL.
  Result<void> bind_blob(int index, std::span<const std::uint8_t> bytes);
  Result<void> bind_null(int index);

  // True when a row is ready, false once the statement is done.
  Result<bool> step();
  // Runs the statement to its end, ignoring rows.
  Result<void> run();
  // Back to the start with every parameter unbound.
  void reset();

  int column_count() const;
  std::string column_name(int column) const;
  ColumnType column_type(int column) const;
  // The column as stored: its type and the one value of that type (blobs carry no value).
  ColumnValue column_value(int column) const;
  bool is_null(int column) const { return column_type(column) == ColumnType::null; }
  std::int64_t column_int(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  // Valid until the next step or reset.
  std::string_view column_text_view(int column) const;
  std::vector<std::uint8_t> column_blob(int column) const;
  // Valid until the next step or reset; empty for NULL and for an empty blob.
  std::span<const std::uint8_t> column_blob_view(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, ErrorWording wording)
      : db_(db), stmt_(stmt), wording_(wording) {}
  Result<void> check_bind(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  ErrorWording wording_{};
};

}  // namespace velmara::sqlite
