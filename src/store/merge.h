// Merging another saved-audio-data file into velmara.sqlite: rows the store lacks are added,
// rows it has are only filled where it holds NULL and the file is unchanged, and results that
// later migrations would have recomputed are dropped on the way in. One transaction.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "store/store_context.h"

namespace velmara::store {

using ColumnSets = std::map<std::string, std::set<std::string>>;

// "CASE WHEN a OR b THEN NULL ELSE column END", or the column alone without conditions.
std::string sql_or_join(const std::string& column, const std::vector<std::string>& conditions);

// (table, statement) for files, levels, details, each only when the source has the table.
std::vector<std::pair<std::string, std::string>> merge_table_sql(std::int64_t source_version,
                                                                 const ColumnSets& columns);

// "file:{path with #, %, ? escaped}?mode=ro" plus "&immutable=1" when no WAL content lies beside it.
std::string source_uri(const std::filesystem::path& source);

struct ProgressWindow {
  std::uint64_t start = 0;
  std::uint64_t end = 1000;
};

// Returns the number of rows in the source's files table.
Result<std::uint64_t> merge_saved_data(const StoreContext& context, const std::filesystem::path& store_file,
                                       const std::filesystem::path& source, ProgressWindow window);

}  // namespace velmara::store
