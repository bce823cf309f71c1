/*
 * Copies the rows of a record statement into flat buffers and later turns them into record rows.
 * add takes each value from the statement's current row as a small typed cell, with text bytes
 * gathered in one shared string; row then reads the cells of one index back and applies the rules
 * for numbers, texts and extras. Cells refer to text by offset, so growth of the shared string
 * does not break them. All add calls for a run must be finished before rows are read from several
 * threads.
 */
#include "sources/fetched_rows.h"

#include <charconv>
#include <limits>

#include "text/utf8.h"

namespace velmara::sources {

void FetchedRows::add(const sqlite::Statement& stmt) {
  // The first row fixes the width, and clear keeps it, so a run that is reused must be fed rows
  // with the same number of columns. Without a given list the extras are the cells from index 7
  // on: 7 and 8 for a row of nine.
  if (columns_ == 0) {
    columns_ = static_cast<std::size_t>(stmt.column_count());
    if (extra_cells_.empty()) {
      for (std::size_t i = kFixedColumnCount; i < columns_; ++i) extra_cells_.push_back(i);
    }
  }
  // Each row adds exactly `columns_` cells, whatever their types; row finds its first cell at
  // index * columns_ by relying on this.
  for (std::size_t i = 0; i < columns_; ++i) {
    const sqlite::ColumnValue value = stmt.column_value(static_cast<int>(i));
    Cell cell;
    cell.integer = 0;
    cell.type = value.type;
    switch (cell.type) {
      case sqlite::ColumnType::integer:
        cell.integer = value.integer;
        break;
      case sqlite::ColumnType::real:
        cell.real = value.real;
        break;
      case sqlite::ColumnType::text:
        // The offset is the buffer's size before the append, which is where this text will begin.
        cell.text = {static_cast<std::uint32_t>(bytes_.size()),
                     static_cast<std::uint32_t>(value.text.size())};
        bytes_.append(value.text);
        break;
      // NULL and BLOB cells keep only their type; the readers tell them apart by it.
      default:
        break;
    }
    cells_.push_back(cell);
  }
}

void FetchedRows::row(std::size_t index, RecordRow& row) const {
  const Cell* cells = &cells_[index * columns_];
  // Only the first column that breaks its rule is named; the columns after it are still converted.
  row.unreadable = nullptr;
  // read_u32 leaves its output alone when it refuses a cell, so a refused recid becomes 0 and not
  // the one of the row converted before.
  std::uint32_t recid = 0;
  if (!read_u32(cells[0], recid)) row.unreadable = "recid";
  row.recid = recid;
  if (!read_text(cells[1], row.filepath) && !row.unreadable) row.unreadable = "filepath";
  if (!read_text(cells[2], row.duration) && !row.unreadable) row.unreadable = "duration";
  if (!read_text(cells[3], row.description) && !row.unreadable) row.unreadable = "description";
  if (!read_u32(cells[4], row.channels) && !row.unreadable) row.unreadable = "channels";
  if (!read_u32(cells[5], row.bitdepth) && !row.unreadable) row.unreadable = "bitdepth";
  if (!read_u32(cells[6], row.samplerate) && !row.unreadable) row.unreadable = "samplerate";
  // Resizing keeps the texts already there, so extra_text can reuse their buffers.
  row.extras.resize(extra_cells_.size());
  for (std::size_t i = 0; i < extra_cells_.size(); ++i) extra_text(cells[extra_cells_[i]], row.extras[i]);
}

// Fixed number columns: INTEGER from 0 to 4294967295, NULL reads as 0.
bool FetchedRows::read_u32(const Cell& cell, std::uint32_t& out) {
  switch (cell.type) {
    case sqlite::ColumnType::null:
      out = 0;
      return true;
    case sqlite::ColumnType::integer:
      if (cell.integer < 0 || cell.integer > std::numeric_limits<std::uint32_t>::max()) return false;
      out = static_cast<std::uint32_t>(cell.integer);
      return true;
    default:
      return false;
  }
}

// Fixed text columns: TEXT, NULL reads as empty text. UTF-8 validity is checked later.
bool FetchedRows::read_text(const Cell& cell, std::string& out) const {
  switch (cell.type) {
    case sqlite::ColumnType::null:
      out.clear();
      return true;
    case sqlite::ColumnType::text:
      out.assign(text(cell));
      return true;
    default:
      out.clear();
      return false;
  }
}

// An extra column's text form: TEXT (valid UTF-8), NULL as empty, INTEGER in decimal, REAL in
// its shortest form; BLOB and invalid text have none. A text already in `out` lends its buffer.
void FetchedRows::extra_text(const Cell& cell, std::optional<std::string>& out) const {
  auto set = [&out](std::string_view value) {
    if (out) {
      out->assign(value);
    } else {
      out.emplace(value);
    }
  };
  switch (cell.type) {
    case sqlite::ColumnType::null:
      set({});
      return;
    case sqlite::ColumnType::integer: {
      // The longest 64-bit integer, the lowest negative one, takes 20 characters, so the
      // conversion always fits and its error needs no check.
      char digits[24];
      const auto [end, error] = std::to_chars(digits, digits + sizeof digits, cell.integer);
      set(std::string_view(digits, static_cast<std::size_t>(end - digits)));
      return;
    }
    case sqlite::ColumnType::real:
      set(real_column_text(cell.real));
      return;
    case sqlite::ColumnType::text:
      if (text::is_valid_utf8(text(cell))) {
        set(text(cell));
        return;
      }
      break;
    default:
      break;
  }
  // No text at all is kept apart from the empty text that NULL gives.
  out.reset();
}

}  // namespace velmara::sources
