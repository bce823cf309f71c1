// The record statement, fetching its rows and converting them on the data-parallel pool.
#include "database/table_reader.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "app/status.h"
#include "database/columns.h"
#include "database/database_log.h"
#include "text/lower_case.h"
#include "text/utf8.h"

namespace velmara::database {
using text::is_valid_utf8;
using text::lower_ascii;
using text::lower_simple_unicode;

namespace {

constexpr std::string_view kGatherStage = "Gathering File Records";

// The record statement's first columns, in order.
constexpr std::array<std::string_view, 7> kFixedColumns = {"recid",    "filepath", "duration",  "description",
                                                           "channels", "bitdepth", "samplerate"};

// The fixed column that `name` names (SQLite ignores ASCII case in names), if any.
std::optional<std::size_t> fixed_column_of(std::string_view name) {
  for (std::size_t i = 0; i < kFixedColumns.size(); ++i) {
    if (lower_ascii(name) == kFixedColumns[i]) return i;
  }
  return std::nullopt;
}

// Where the value of each extra column lies in a row of the record statement: an extra that
// names a fixed column shares that column's cell; the others follow the fixed columns in order.
std::vector<std::size_t> extra_cells(const std::vector<std::string>& extra_columns) {
  std::vector<std::size_t> cells;
  std::size_t next = kFixedColumns.size();
  for (const auto& column : extra_columns) {
    const auto fixed = fixed_column_of(column);
    cells.push_back(fixed ? *fixed : next++);
  }
  return cells;
}

// The values of a run of fetched rows, copied out of SQLite by the fetching thread without a heap
// allocation per value (texts lie back to back in one buffer), so that turning them into
// records, which allocates, happens on the parallel workers.
class FetchedRows {
 public:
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

  // `extra_cells`: the cell of each extra column of a row; none: every cell after the seventh.
  explicit FetchedRows(std::vector<std::size_t> extra_cells = {}) : extra_cells_(std::move(extra_cells)) {}

  std::size_t size() const { return columns_ == 0 ? 0 : cells_.size() / columns_; }
  bool empty() const { return cells_.empty(); }
  // Empties the run, keeping its buffers for the next one.
  void clear() {
    cells_.clear();
    bytes_.clear();
  }

  void add(const sqlite::Statement& stmt) {
    if (columns_ == 0) {
      columns_ = static_cast<std::size_t>(stmt.column_count());
      if (extra_cells_.empty()) {
        for (std::size_t i = kFixedColumns.size(); i < columns_; ++i) extra_cells_.push_back(i);
      }
    }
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
          // A run never holds 4 GiB of text: a batch is a few thousand rows.
          cell.text = {static_cast<std::uint32_t>(bytes_.size()),
                       static_cast<std::uint32_t>(value.text.size())};
          bytes_.append(value.text);
          break;
        default:
          break;
      }
      cells_.push_back(cell);
    }
  }

  // Row `index` of the run with the record's rules applied to each column.
  RecordRow row(std::size_t index) const {
    const Cell* cells = &cells_[index * columns_];
    RecordRow row;
    std::uint32_t recid = 0;
    if (!read_u32(cells[0], recid)) row.unreadable = "recid";
    row.recid = recid;
    if (!read_text(cells[1], row.filepath) && !row.unreadable) row.unreadable = "filepath";
    if (!read_text(cells[2], row.duration) && !row.unreadable) row.unreadable = "duration";
    if (!read_text(cells[3], row.description) && !row.unreadable) row.unreadable = "description";
    if (!read_u32(cells[4], row.channels) && !row.unreadable) row.unreadable = "channels";
    if (!read_u32(cells[5], row.bitdepth) && !row.unreadable) row.unreadable = "bitdepth";
    if (!read_u32(cells[6], row.samplerate) && !row.unreadable) row.unreadable = "samplerate";
    row.extras.reserve(extra_cells_.size());
    for (std::size_t cell : extra_cells_) row.extras.push_back(extra_text(cells[cell]));
    return row;
  }

 private:
  std::string_view text(const Cell& cell) const {
    return std::string_view(bytes_).substr(cell.text.offset, cell.text.size);
  }

  // Fixed number columns: INTEGER from 0 to 4294967295, NULL reads as 0.
  static bool read_u32(const Cell& cell, std::uint32_t& out) {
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
  bool read_text(const Cell& cell, std::string& out) const {
    switch (cell.type) {
      case sqlite::ColumnType::null:
        out.clear();
        return true;
      case sqlite::ColumnType::text:
        out.assign(text(cell));
        return true;
      default:
        return false;
    }
  }

  // An extra column's text form: TEXT (valid UTF-8), NULL as empty, INTEGER in decimal, REAL in
  // its shortest form; BLOB and invalid text have none.
  std::optional<std::string> extra_text(const Cell& cell) const {
    switch (cell.type) {
      case sqlite::ColumnType::null:
        return std::string();
      case sqlite::ColumnType::integer:
        return std::to_string(cell.integer);
      case sqlite::ColumnType::real:
        return real_column_text(cell.real);
      case sqlite::ColumnType::text:
        if (!is_valid_utf8(text(cell))) return std::nullopt;
        return std::string(text(cell));
      default:
        return std::nullopt;
    }
  }

  std::size_t columns_ = 0;
  std::vector<std::size_t> extra_cells_;
  std::vector<Cell> cells_;
  std::string bytes_;
};

template <class T>
Result<std::vector<T>> fetch_first_column(const Database& database, std::string_view sql) {
  auto prepared = prepare_on_pool(database.pool, sql);
  if (!prepared) return tl::unexpected(prepared.error());
  sqlite::Statement& statement = prepared->statement;
  std::vector<T> values;
  for (;;) {
    auto more = statement.step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return values;
    if constexpr (std::is_same_v<T, std::int64_t>) {
      if (statement.column_type(0) != sqlite::ColumnType::integer) {
        return tl::unexpected(Error{"error occurred while decoding column 0: the value is not an integer"});
      }
      values.push_back(statement.column_int(0));
    } else {
      if (statement.column_type(0) != sqlite::ColumnType::text) {
        return tl::unexpected(Error{"error occurred while decoding column 0: the value is not text"});
      }
      std::string text = statement.column_text(0);
      if (!is_valid_utf8(text)) {
        return tl::unexpected(Error{"error occurred while decoding column 0: the text is not valid UTF-8"});
      }
      values.push_back(std::move(text));
    }
  }
}

}  // namespace

std::string join_unique_columns(const ReadSettings& settings) {
  std::vector<std::string_view> names;
  auto add = [&](std::string_view name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  for (const auto& name : settings.match_criteria) add(name);
  for (const auto& name : settings.rule_columns) add(name);
  std::string joined;
  for (std::string_view name : names) {
    if (!joined.empty()) joined += ',';
    joined += name;
  }
  return joined;
}

std::string record_statement(const std::vector<std::string>& extra_columns) {
  std::string sql = "SELECT recid, filepath, duration, description, channels, bitdepth, samplerate";
  for (const auto& column : extra_columns) {
    if (fixed_column_of(column)) continue;  // read once, as the fixed column
    sql += ", ";
    sql += quote_identifier(column);
  }
  sql += fmt::format(" FROM {} ORDER BY recid ASC", kMetadataTable);
  return sql;
}

Result<std::vector<RecordRow>> fetch_record_rows(const DbPool& pool, std::string_view sql,
                                                 const std::vector<std::string>& texts) {
  auto prepared = prepare_on_pool(pool, sql);
  if (!prepared) return tl::unexpected(prepared.error());
  sqlite::Statement& statement = prepared->statement;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (auto bound = statement.bind(static_cast<int>(i + 1), texts[i]); !bound)
      return tl::unexpected(bound.error());
  }
  FetchedRows fetched;
  for (;;) {
    auto more = statement.step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
    fetched.add(statement);
  }
  std::vector<RecordRow> rows;
  rows.reserve(fetched.size());
  for (std::size_t i = 0; i < fetched.size(); ++i) rows.push_back(fetched.row(i));
  return rows;
}

bool readable_row(RecordRow& row) {
  if (row.unreadable == nullptr &&
      !(is_valid_utf8(row.filepath) && is_valid_utf8(row.duration) && is_valid_utf8(row.description))) {
    row.unreadable = "text";
  }
  if (row.unreadable == nullptr) return true;
  filerecord_log().debug("Skipping row with ID {}: its {} cannot be read", row.recid, row.unreadable);
  return false;
}

Result<RecordGroups> read_record_groups(const DbPool& pool, std::string_view sql,
                                        const std::vector<std::string>& extra_names,
                                        const ReadSettings& settings,
                                        const std::unordered_set<std::int64_t>& protected_ids,
                                        std::size_t expected_rows, core::EventSink& sink) {
  // One read transaction: a row count taken here and the rows come from one snapshot.
  auto snapshot = prepare_on_pool(pool, "BEGIN");
  if (!snapshot) return tl::unexpected(snapshot.error());
  sqlite::Connection& db = *snapshot->connection;
  if (auto begun = snapshot->statement.step(); !begun) return tl::unexpected(begun.error());
  struct EndRead {
    sqlite::Connection& db;
    ~EndRead() { (void)db.exec("COMMIT"); }
  } end_read{db};

  // The progress total. Counting walks the whole table, a pass over the file as long as the read
  // itself, so only an unknown count (none when the source was opened) is taken here.
  std::size_t total = expected_rows;
  if (total == 0) {
    auto count = db.prepare(fmt::format("SELECT COUNT(*) FROM {}", kMetadataTable));
    if (!count) return tl::unexpected(count.error());
    if (auto counted = count->step(); !counted) return tl::unexpected(counted.error());
    total = static_cast<std::size_t>(std::max<std::int64_t>(0, count->column_int(0)));
  }
  auto statement = db.prepare(sql);
  if (!statement) return tl::unexpected(statement.error());

  struct Batch {
    std::size_t first = 0;      // the row count before this batch
    std::size_t converted = 0;  // its rows, counted when they were converted
    FetchedRows rows;
    std::vector<RecordGroup> groups;  // one per kept row, in row order
  };
  constexpr std::size_t kBatchRows = 2048;
  RecordGroups groups;
  groups.reserve(total);
  std::optional<Error> failure;
  std::size_t fetched = 0;
  bool done = false;
  std::atomic<std::size_t> skipped{0};
  const std::size_t tokens = 2 * static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  std::mutex spare_mutex;
  std::vector<std::unique_ptr<Batch>> spare;

  // Fetching is the one serial stage: it only copies values out of SQLite.
  auto fetch = [&](tbb::flow_control& flow) -> std::unique_ptr<Batch> {
    if (done) {
      flow.stop();
      return nullptr;
    }
    std::unique_ptr<Batch> batch;
    {
      std::lock_guard lock(spare_mutex);
      if (!spare.empty()) {
        batch = std::move(spare.back());
        spare.pop_back();
      }
    }
    if (!batch) {
      batch = std::make_unique<Batch>();
      batch->rows = FetchedRows(extra_cells(extra_names));
    }
    batch->first = fetched;
    while (batch->rows.size() < kBatchRows) {
      auto more = statement->step();
      if (!more) {
        failure = more.error();
        flow.stop();
        return nullptr;
      }
      if (!*more) {
        done = true;  // stepping a finished statement would start it again
        break;
      }
      batch->rows.add(*statement);
    }
    if (batch->rows.empty()) {
      flow.stop();
      return nullptr;
    }
    fetched += batch->rows.size();
    return batch;
  };
  auto convert = [&](std::unique_ptr<Batch> batch) {
    const std::size_t count = batch->rows.size();
    batch->converted = count;
    batch->groups.reserve(count);
    std::size_t unreadable = 0;
    for (std::size_t j = 0; j < count; ++j) {
      RecordRow row = batch->rows.row(j);
      if (!readable_row(row)) {
        ++unreadable;
        continue;
      }
      auto record = record_from_row(std::move(row), extra_names, settings);
      if (record && !protected_ids.contains(static_cast<std::int64_t>(record->id))) {
        RecordGroup& group = batch->groups.emplace_back();
        group.reserve(1);
        group.push_back(std::move(*record));
      }
    }
    if (unreadable > 0) skipped.fetch_add(unreadable);
    batch->rows.clear();
    return batch;
  };
  // Spent batches go back for the fetching stage to refill, so their buffers are not allocated
  // (and their pages not touched for the first time) anew for every batch.
  // Progress leaves from here, the one stage that sees the batches in row order: every row whose
  // count is a multiple of the interval reports, and the counts only grow.
  auto collect = [&](std::unique_ptr<Batch> batch) {
    app::for_each_progress_point(batch->first, batch->converted, [&](std::size_t n) {
      const std::size_t shown = std::max(total, n);
      app::report_search_progress(sink, kGatherStage, static_cast<unsigned>(n * 100 / shown),
                                  fmt::format(" Processing Records into Memory: {}/{}", n - 1, shown));
    });
    for (auto& group : batch->groups) groups.push_back(std::move(group));
    batch->groups.clear();
    std::lock_guard lock(spare_mutex);
    spare.push_back(std::move(batch));
  };
  tbb::parallel_pipeline(
      tokens, tbb::make_filter<void, std::unique_ptr<Batch>>(tbb::filter_mode::serial_in_order, fetch) &
                  tbb::make_filter<std::unique_ptr<Batch>, std::unique_ptr<Batch>>(tbb::filter_mode::parallel,
                                                                                   convert) &
                  tbb::make_filter<std::unique_ptr<Batch>, void>(tbb::filter_mode::serial_in_order, collect));
  if (failure) return tl::unexpected(*failure);
  database_log().info("{} Rows Found", fetched);
  if (auto count_skipped = skipped.load(); count_skipped > 0) {
    database_log().warn("Skipped {} rows whose fixed columns cannot be read as a record", count_skipped);
  }
  groups.shrink_to_fit();
  return groups;
}

Result<void> gather_records(Database& database, const ReadSettings& settings, core::EventSink& sink) {
  auto& log = database_log();
  log.debug("Gathering all records from database");
  std::unordered_set<std::string> table_names;
  if (database.pool) {
    if (auto columns = table_columns(database.pool)) {
      for (const auto& name : *columns) table_names.insert(lower_simple_unicode(name));
    }
  }
  std::vector<std::string> extras;
  std::string joined = join_unique_columns(settings);
  for (std::size_t start = 0; start <= joined.size();) {
    auto end = joined.find(',', start);
    if (end == std::string::npos) end = joined.size();
    std::string name = joined.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    if (!table_names.empty() && !table_names.contains(lower_simple_unicode(name))) continue;
    extras.push_back(std::move(name));
  }
  std::string sql = record_statement(extras);
  if (!database.pool) return tl::unexpected(config_error("No database connection available"));
  log.debug("Fetching file records with query: {}", sql);

  std::unordered_set<std::int64_t> protected_ids;
  if (settings.safe_playlists) {
    log.debug("Attempting to fetch database playlist records ");
    auto ids = fetch_all_rows_int(database, "SELECT metadataRecID FROM justinlinks");
    if (!ids) return tl::unexpected(ids.error());
    protected_ids.insert(ids->begin(), ids->end());
  }

  auto groups = read_record_groups(database.pool, sql, extras, settings, protected_ids,
                                   static_cast<std::size_t>(database.size), sink);
  if (!groups) return tl::unexpected(groups.error());
  app::report_search_progress(sink, kGatherStage, 100, "Complete");
  database.records = std::move(*groups);
  log.debug("Fetched {} records from database", database.records.size());
  return {};
}

Result<std::vector<std::int64_t>> fetch_all_rows_int(const Database& database, std::string_view sql) {
  return fetch_first_column<std::int64_t>(database, sql);
}

Result<std::vector<std::string>> fetch_all_rows_text(const Database& database, std::string_view sql) {
  return fetch_first_column<std::string>(database, sql);
}

}  // namespace velmara::database
