// The values of a run of fetched rows of a record statement (the seven fixed columns, then the
// extras), copied out of SQLite by the fetching thread without a heap allocation per value (texts
// lie back to back in one buffer), so that turning them into records, which allocates, happens
// on the parallel workers. Reading rows out is safe from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/record_builder.h"
#include "sqlite/statement.h"

namespace velmara::sources {

// The fixed columns that open every record statement.
inline constexpr std::size_t kFixedColumnCount = 7;

// Rows per run when a statement's rows are fetched in runs (the record read cuts a small table finer).
inline constexpr std::size_t kFetchBatchRows = 2048;

class FetchedRows {
 public:
  // `extra_cells`: the cell of each extra column of a row; none: every cell after the seventh.
  explicit FetchedRows(std::vector<std::size_t> extra_cells = {}) : extra_cells_(std::move(extra_cells)) {}

  std::size_t size() const { return columns_ == 0 ? 0 : cells_.size() / columns_; }
  bool empty() const { return cells_.empty(); }
  // Empties the run, keeping its buffers for the next one.
  void clear() {
    cells_.clear();
    bytes_.clear();
  }

  // Appends the statement's current row. A run holds well under 4 GiB of text.
  void add(const sqlite::Statement& stmt);

  // Row `index` of the run with the record's rules applied to each column, written over `into`:
  // one row reused for every row a worker converts keeps its texts' buffers, so only the texts a
  // record takes away are allocated anew.
  void row(std::size_t index, RecordRow& into) const;

 private:
  struct Cell {
    union {
      std::int64_t integer;
      double real;
      struct {
        std::uint32_t offset;  // TEXT: its bytes in `bytes_`
        std::uint32_t size;
      } text;
    };
    sqlite::ColumnType type = sqlite::ColumnType::null;
  };

  std::string_view text(const Cell& cell) const {
    return std::string_view(bytes_).substr(cell.text.offset, cell.text.size);
  }
  static bool read_u32(const Cell& cell, std::uint32_t& out);
  bool read_text(const Cell& cell, std::string& out) const;
  void extra_text(const Cell& cell, std::optional<std::string>& out) const;

  std::size_t columns_ = 0;
  std::vector<std::size_t> extra_cells_;
  std::vector<Cell> cells_;
  std::string bytes_;
};

}  // namespace velmara::sources
