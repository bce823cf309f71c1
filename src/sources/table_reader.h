// Reading a Soundminer table into FileRecords: the record statement (the seven fixed columns
// and the extra columns the searches need), playlist protection, parallel conversion with the
// row order kept, progress every 1231 rows. A read that fails leaves the previous records.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/event_sink.h"
#include "core/result.h"
#include "sources/database.h"
#include "sources/fetched_rows.h"
#include "sources/record_builder.h"
#include "sqlite/work_limit.h"

namespace velmara::sources {

// The distinct names among match_criteria and the rule columns, joined with ",".
std::string join_unique_columns(const ReadSettings& settings);

// The record statement over the metadata table: the seven fixed columns, then the given extra
// columns that are not among them (an extra naming a fixed column, in any ASCII case, is read
// from that column's cell: same value, same type).
std::string record_statement(const std::vector<std::string>& extra_columns);

// Runs a statement of the seven fixed columns and then extras, with `texts` bound to its
// parameters in order, and gives all its rows in order (columns 7 and on are the extras), in runs
// of kFetchBatchRows rows (the last may hold fewer). The statement stops within `bounds` (the
// limit's error then tells why).
Result<std::vector<FetchedRows>> fetch_record_rows(const DbPool& pool, std::string_view sql,
                                                   const std::vector<std::string>& texts = {},
                                                   sqlite::WorkBounds bounds = {});

// False, with a debug line naming the row, when a fixed column cannot be read as a record
// (outside the limits, or text that is not UTF-8); marks the row unreadable.
bool readable_row(RecordRow& row);

// Runs a record statement over the whole table and converts its rows, in parallel while they
// are fetched, into one-record groups in row order; drops Always Safe records, protected ids and
// rows outside the record limits (logged). Progress goes out through `sink` every 1231 rows, in
// row order, as parts of `expected_rows` (the count known from opening the source; 0: unknown,
// counted first).
// Rows beyond the expected ones are all read; their progress shows as 100. The read stops with
// "Aborted" soon after `cancel` turns true; a count taken here also stops at kCountTimeLimit (an
// endless view never finishes counting, and would never finish reading).
Result<RecordGroups> read_record_groups(const DbPool& pool, std::string_view sql,
                                        const std::vector<std::string>& extra_names,
                                        const ReadSettings& settings,
                                        const std::unordered_set<std::int64_t>& protected_ids,
                                        std::size_t expected_rows, core::EventSink& sink,
                                        const std::atomic<bool>* cancel = nullptr);

// Reads the whole metadata table of `database` into its `records` (replacing them only on
// success), stopping once its cancel flag is set. Blocking: run it on the pool for blocking work.
Result<void> gather_records(Database& database, const ReadSettings& settings, core::EventSink& sink);

// Column 0 of every row, as integers or as texts.
Result<std::vector<std::int64_t>> fetch_all_rows_int(const Database& database, std::string_view sql);
Result<std::vector<std::string>> fetch_all_rows_text(const Database& database, std::string_view sql);

}  // namespace velmara::sources
