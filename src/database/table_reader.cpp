// The record statement, fetching its rows and converting them on the data-parallel pool.
#include "database/table_reader.h"

#include <sqlite3.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <limits>
#include <unordered_set>

#include "app/status.h"
#include "database/columns.h"
#include "database/database_log.h"
#include "database/text.h"

namespace velmara::database {
namespace {

constexpr std::string_view kGatherStage = "Gathering File Records";

// Fixed number columns: INTEGER from 0 to 4294967295, NULL reads as 0.
bool read_u32(sqlite3_stmt* stmt, int column, std::uint32_t& out) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_NULL:
      out = 0;
      return true;
    case SQLITE_INTEGER: {
      auto value = sqlite3_column_int64(stmt, column);
      if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) return false;
      out = static_cast<std::uint32_t>(value);
      return true;
    }
    default:
      return false;
  }
}

// Fixed text columns: TEXT, NULL reads as empty text. UTF-8 validity is checked in parallel later.
bool read_text(sqlite3_stmt* stmt, int column, std::string& out) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_NULL:
      out.clear();
      return true;
    case SQLITE_TEXT: {
      auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      out.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
      return true;
    }
    default:
      return false;
  }
}

// An extra column's text form: TEXT (valid UTF-8), NULL as empty, INTEGER in decimal, REAL in
// its shortest form; BLOB and invalid text have none.
std::optional<std::string> extra_text(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_NULL:
      return std::string();
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT:
      return real_column_text(sqlite3_column_double(stmt, column));
    case SQLITE_TEXT: {
      auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      std::string value(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
      if (!is_valid_utf8(value)) return std::nullopt;
      return value;
    }
    default:
      return std::nullopt;
  }
}

// One row of a record statement: the fixed columns checked against the record limits, the
// extras in their text form.
RecordRow read_row(sqlite3_stmt* stmt) {
  const int columns = sqlite3_column_count(stmt);
  RecordRow row;
  std::uint32_t recid = 0;
  if (!read_u32(stmt, 0, recid)) row.unreadable = "recid";
  row.recid = recid;
  if (!read_text(stmt, 1, row.filepath) && !row.unreadable) row.unreadable = "filepath";
  if (!read_text(stmt, 2, row.duration) && !row.unreadable) row.unreadable = "duration";
  if (!read_text(stmt, 3, row.description) && !row.unreadable) row.unreadable = "description";
  if (!read_u32(stmt, 4, row.channels) && !row.unreadable) row.unreadable = "channels";
  if (!read_u32(stmt, 5, row.bitdepth) && !row.unreadable) row.unreadable = "bitdepth";
  if (!read_u32(stmt, 6, row.samplerate) && !row.unreadable) row.unreadable = "samplerate";
  if (columns > 7) {
    row.extras.reserve(static_cast<std::size_t>(columns - 7));
    for (int i = 7; i < columns; ++i) row.extras.push_back(extra_text(stmt, i));
  }
  return row;
}

template <class T>
Result<std::vector<T>> fetch_first_column(const Database& database, std::string_view sql) {
  auto prepared = prepare_on_pool(database.pool, sql);
  if (!prepared) return tl::unexpected(prepared.error());
  Statement* statement = &prepared->statement;
  std::vector<T> values;
  for (;;) {
    auto more = statement->step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return values;
    sqlite3_stmt* stmt = statement->get();
    if constexpr (std::is_same_v<T, std::int64_t>) {
      if (sqlite3_column_type(stmt, 0) != SQLITE_INTEGER) {
        return tl::unexpected(Error{"error occurred while decoding column 0: the value is not an integer"});
      }
      values.push_back(sqlite3_column_int64(stmt, 0));
    } else {
      if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) {
        return tl::unexpected(Error{"error occurred while decoding column 0: the value is not text"});
      }
      std::string text(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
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
    sql += ", ";
    sql += quote_identifier(column);
  }
  sql += fmt::format(" FROM {} ORDER BY recid ASC", kMetadataTable);
  return sql;
}

Result<std::vector<RecordRow>> fetch_record_rows(const DbPool& pool, std::string_view sql) {
  auto prepared = prepare_on_pool(pool, sql);
  if (!prepared) return tl::unexpected(prepared.error());
  Statement& statement = prepared->statement;
  std::vector<RecordRow> rows;
  for (;;) {
    auto more = statement.step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return rows;
    rows.push_back(read_row(statement.get()));
  }
}

Result<RecordGroups> read_record_groups(const DbPool& pool, std::string_view sql,
                                        const std::vector<std::string>& extra_names,
                                        const ReadSettings& settings,
                                        const std::unordered_set<std::int64_t>& protected_ids,
                                        app::EventSink& sink) {
  // One read transaction: the row count for the progress and the rows come from one snapshot.
  auto snapshot = prepare_on_pool(pool, "BEGIN");
  if (!snapshot) return tl::unexpected(snapshot.error());
  sqlite3* db = snapshot->connection.get();
  if (auto begun = snapshot->statement.step(); !begun) return tl::unexpected(begun.error());
  struct EndRead {
    sqlite3* db;
    ~EndRead() { sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); }
  } end_read{db};

  auto count = Statement::prepare(db, fmt::format("SELECT COUNT(*) FROM {}", kMetadataTable));
  if (!count) return tl::unexpected(count.error());
  if (auto counted = count->step(); !counted) return tl::unexpected(counted.error());
  const auto total =
      static_cast<std::size_t>(std::max<sqlite3_int64>(0, sqlite3_column_int64(count->get(), 0)));
  auto statement = Statement::prepare(db, sql);
  if (!statement) return tl::unexpected(statement.error());
  database_log().info("{} Rows Found", total);

  struct Batch {
    std::size_t first = 0;
    std::vector<RecordRow> rows;
    std::vector<std::optional<FileRecord>> records;
  };
  constexpr std::size_t kBatchRows = 2048;
  RecordGroups groups;
  groups.reserve(total);
  std::optional<Error> failure;
  std::size_t fetched = 0;
  bool done = false;
  std::atomic<std::size_t> converted{0};
  std::atomic<std::size_t> skipped{0};
  const std::size_t tokens = 2 * static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());

  tbb::parallel_pipeline(
      tokens,
      tbb::make_filter<void, std::shared_ptr<Batch>>(
          tbb::filter_mode::serial_in_order,
          [&](tbb::flow_control& flow) -> std::shared_ptr<Batch> {
            if (done) {
              flow.stop();
              return nullptr;
            }
            auto batch = std::make_shared<Batch>();
            batch->first = fetched;
            batch->rows.reserve(kBatchRows);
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
              batch->rows.push_back(read_row(statement->get()));
            }
            if (batch->rows.empty()) {
              flow.stop();
              return nullptr;
            }
            fetched += batch->rows.size();
            return batch;
          }) &
          tbb::make_filter<std::shared_ptr<Batch>, std::shared_ptr<Batch>>(
              tbb::filter_mode::parallel,
              [&](std::shared_ptr<Batch> batch) {
                batch->records.resize(batch->rows.size());
                for (std::size_t j = 0; j < batch->rows.size(); ++j) {
                  std::size_t n = converted.fetch_add(1) + 1;
                  if (n % app::kProgressInterval == 0) {
                    std::size_t shown = std::max(total, n);
                    app::report_search_progress(
                        sink, kGatherStage, static_cast<unsigned>(n * 100 / shown),
                        fmt::format(" Processing Records into Memory: {}/{}", batch->first + j, shown));
                  }
                  RecordRow& row = batch->rows[j];
                  if (row.unreadable == nullptr &&
                      !(is_valid_utf8(row.filepath) && is_valid_utf8(row.duration) &&
                        is_valid_utf8(row.description))) {
                    row.unreadable = "text";
                  }
                  if (row.unreadable != nullptr) {
                    filerecord_log().debug("Skipping row with ID {}: its {} cannot be read", row.recid,
                                           row.unreadable);
                    skipped.fetch_add(1);
                    continue;
                  }
                  auto record = record_from_row(std::move(row), extra_names, settings);
                  if (record && !protected_ids.contains(static_cast<std::int64_t>(record->id))) {
                    batch->records[j] = std::move(record);
                  }
                }
                batch->rows = {};
                return batch;
              }) &
          tbb::make_filter<std::shared_ptr<Batch>, void>(tbb::filter_mode::serial_in_order,
                                                         [&](std::shared_ptr<Batch> batch) {
                                                           for (auto& record : batch->records) {
                                                             if (!record) continue;
                                                             groups.emplace_back();
                                                             groups.back().reserve(1);
                                                             groups.back().push_back(std::move(*record));
                                                           }
                                                         }));
  if (failure) return tl::unexpected(*failure);
  if (auto count_skipped = skipped.load(); count_skipped > 0) {
    database_log().warn("Skipped {} rows whose fixed columns cannot be read as a record", count_skipped);
  }
  groups.shrink_to_fit();
  return groups;
}

Result<void> gather_records(Database& database, const ReadSettings& settings, app::EventSink& sink) {
  auto& log = database_log();
  log.debug("Gathering all records from database");
  std::unordered_set<std::string> table_names;
  if (database.pool) {
    if (auto columns = table_columns(database.pool)) {
      for (const auto& name : *columns) table_names.insert(lower_text(name));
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
    if (!table_names.empty() && !table_names.contains(lower_text(name))) continue;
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

  auto groups = read_record_groups(database.pool, sql, extras, settings, protected_ids, sink);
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
