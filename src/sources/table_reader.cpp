// The record statement, fetching its rows and converting them on the data-parallel pool.
#include "sources/table_reader.h"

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
#include "sources/columns.h"
#include "sources/database_log.h"
#include "sources/fetched_rows.h"
#include "text/lower_case.h"
#include "text/utf8.h"

namespace velmara::sources {
using text::is_valid_utf8;
using text::lower_ascii;
using text::lower_simple_unicode;

namespace {

constexpr std::string_view kGatherStage = "Gathering File Records";

// The record statement's first columns, in order.
constexpr std::array<std::string_view, kFixedColumnCount> kFixedColumns = {
    "recid", "filepath", "duration", "description", "channels", "bitdepth", "samplerate"};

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

Result<std::vector<FetchedRows>> fetch_record_rows(const DbPool& pool, std::string_view sql,
                                                   const std::vector<std::string>& texts,
                                                   sqlite::WorkBounds bounds) {
  auto prepared = prepare_on_pool(pool, sql);
  if (!prepared) return tl::unexpected(prepared.error());
  sqlite::WorkLimit limit(*prepared->connection, bounds);
  sqlite::Statement& statement = prepared->statement;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (auto bound = statement.bind(static_cast<int>(i + 1), texts[i]); !bound)
      return tl::unexpected(bound.error());
  }
  std::vector<FetchedRows> batches;
  for (;;) {
    auto more = statement.step();
    if (!more) return tl::unexpected(limit.explain(more.error()));
    if (!*more) break;
    if (batches.empty() || batches.back().size() == kFetchBatchRows) batches.emplace_back();
    batches.back().add(statement);
  }
  return batches;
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
                                        std::size_t expected_rows, core::EventSink& sink,
                                        const std::atomic<bool>* cancel) {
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
    sqlite::WorkLimit limit(db, {.cancel = cancel, .time_limit = kCountTimeLimit});
    auto count = db.prepare(fmt::format("SELECT COUNT(*) FROM {}", kMetadataTable));
    if (!count) return tl::unexpected(count.error());
    if (auto counted = count->step(); !counted) return tl::unexpected(limit.explain(counted.error()));
    total = static_cast<std::size_t>(std::max<std::int64_t>(0, count->column_int(0)));
  }
  sqlite::WorkLimit limit(db, {.cancel = cancel});
  auto statement = db.prepare(sql);
  if (!statement) return tl::unexpected(statement.error());

  struct Batch {
    std::size_t first = 0;      // the row count before this batch
    std::size_t converted = 0;  // its rows, counted when they were converted
    FetchedRows rows;
    std::vector<RecordGroup> groups;  // one per kept row, in row order
  };
  RecordGroups groups;
  groups.reserve(total);
  std::optional<Error> failure;
  std::size_t fetched = 0;
  bool done = false;
  std::atomic<std::size_t> skipped{0};
  const std::size_t tokens = 2 * static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
  // A small table is cut finer, so that its rows are converted on every worker and not on two.
  const std::size_t batch_rows =
      std::clamp<std::size_t>(total / tokens, kFetchBatchRows / 8, kFetchBatchRows);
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
    while (batch->rows.size() < batch_rows) {
      auto more = statement->step();
      if (!more) {
        failure = limit.explain(more.error());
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
  const ColumnPlan plan = column_plan(extra_names, settings);
  auto convert = [&](std::unique_ptr<Batch> batch) {
    const std::size_t count = batch->rows.size();
    batch->converted = count;
    batch->groups.reserve(count);
    std::size_t unreadable = 0;
    RecordRow row;
    for (std::size_t j = 0; j < count; ++j) {
      batch->rows.row(j, row);
      if (!readable_row(row)) {
        ++unreadable;
        continue;
      }
      auto record = record_from_row(std::move(row), plan, settings);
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
                                   static_cast<std::size_t>(database.size), sink, database.cancelled.get());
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

}  // namespace velmara::sources
