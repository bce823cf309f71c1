// What the results showed of the rows a processing call sends: each record id with the full path
// its row was shown with. Before the call changes anything (under the application state, before
// the safety copy), the rows are read again; when one is gone or names another file now, the
// whole call is refused, since the user reviewed the set as it was shown.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "process/arguments.h"
#include "sources/source_pool.h"
#include "sqlite/connection.h"

namespace velmara::process {

using ShownPaths = std::map<std::uint64_t, std::string>;

// An object from record ids written as decimal text to the full paths shown; the reason is the
// JSON reader's.
Result<ShownPaths> read_shown_paths(const Json& value);

// Steps through the rows of `ids` of the metadata table, `columns` selected ("{id_column}, FilePath"),
// binding at most 500 ids to a statement; `row` sees each row found.
Result<void> for_each_row_of(sqlite::Connection& connection, std::string_view columns,
                             std::string_view id_column, const std::vector<std::uint64_t>& ids,
                             const std::function<void(const sqlite::Statement&)>& row);

// Every record id a remove_records call sends: its removals and its file jobs, each once.
std::vector<std::uint64_t> sent_record_ids(const RemoveRecordsArgs& args);

// The first of `ids` that `shown` has no path for.
std::optional<std::uint64_t> first_unshown(const std::vector<std::uint64_t>& ids, const ShownPaths& shown);

// Reads the rows of `ids` (by `id_column`, "recid" or "rowid") and refuses with "{n} records
// changed since the search (another program edited the database). Search again." when any of
// them is gone or its FilePath is no longer the path shown: as stored or with its Mac volume
// mapped, as written or in the page's form, compared as every path rule compares paths (either
// Unicode form, either separator).
Result<void> check_shown_rows(const sources::DbPool& pool, std::string_view id_column,
                              const std::vector<std::uint64_t>& ids, const ShownPaths& shown);

}  // namespace velmara::process
