// Reading the shown paths and checking the rows against them.
#include "process/shown_rows.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "app/json_scalars.h"
#include "platform/path_compare.h"
#include "platform/volume_paths.h"
#include "results/frontend_records.h"
#include "text/number.h"

namespace velmara::process {
namespace {

// Ids bound to one statement at most.
constexpr std::size_t kIdsPerRead = 500;

// The path as stored or as the page joins it is `shown`, compared as every path rule compares.
bool shows_as(std::string_view path, std::string_view shown) {
  // The cheaper comparison with the stored text comes first; the page's form is built when that
  // one fails.
  return platform::same_path(path, shown) || platform::same_path(results::page_full_path(path), shown);
}

// Whether the row's FilePath is still the one its row was shown with, its Mac volume mapped or not.
bool still_shown(std::string_view stored, std::string_view shown) {
  if (shows_as(stored, shown)) return true;
  // Mapping gives no value for a path that it doesn't apply to; the row then counts as changed.
  auto mapped = platform::volumes_path_to_drive(stored);
  return mapped && shows_as(*mapped, shown);
}

}  // namespace

Result<ShownPaths> read_shown_paths(const Json& value) {
  if (!value.is_object()) return app::invalid_json_type(value, "a map");
  ShownPaths out;
  for (const auto& [key, path] : value.items()) {
    // Keys are JSON strings, so the id is parsed from text; one unreadable key refuses the whole
    // map.
    auto id = text::read_unsigned_decimal<std::uint64_t>(key);
    if (!id) return fail("invalid value: string {:?}, expected a record id", key);
    auto text = app::read_json_string(path);
    if (!text) return tl::unexpected(text.error());
    out[*id] = std::move(*text);
  }
  return out;
}

// The set drops an id that is both removed and converted, and sorts the rest: removals 9, 4 and a
// trim of 9 give 4, 9.
std::vector<std::uint64_t> sent_record_ids(const RemoveRecordsArgs& args) {
  std::set<std::uint64_t> ids(args.records.begin(), args.records.end());
  for (const auto& job : args.dual_mono) ids.insert(job.id);
  for (const auto& job : args.trims) ids.insert(job.id);
  for (const auto& job : args.downsamples) ids.insert(job.id);
  return {ids.begin(), ids.end()};
}

std::optional<std::uint64_t> first_unshown(const std::vector<std::uint64_t>& ids, const ShownPaths& shown) {
  for (auto id : ids)
    if (shown.count(id) == 0) return id;
  return std::nullopt;
}

Result<void> for_each_row_of(sqlite::Connection& connection, std::string_view columns,
                             std::string_view id_column, const std::vector<std::uint64_t>& ids,
                             const std::function<void(const sqlite::Statement&)>& row) {
  // 1200 ids make three statements, of 500, 500 and 200 ids; an empty list makes none.
  for (std::size_t start = 0; start < ids.size(); start += kIdsPerRead) {
    const std::size_t count = std::min(kIdsPerRead, ids.size() - start);
    // The column names go into the SQL as text and must be names fixed by the code; the ids are
    // bound as parameters.
    std::string sql = fmt::format("SELECT {} FROM justinmetadata WHERE {} IN (", columns, id_column);
    for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
    auto statement = connection.prepare(sql);
    if (!statement) return tl::unexpected(statement.error());
    for (std::size_t i = 0; i < count; ++i) {
      // Parameters count from 1 while the ids of this batch start at `start`.
      if (auto bound = statement->bind(static_cast<int>(i + 1), static_cast<std::int64_t>(ids[start + i]));
          !bound)
        return bound;
    }
    while (true) {
      auto stepped = statement->step();
      if (!stepped) return tl::unexpected(stepped.error());
      if (!*stepped) break;
      // The callback runs between steps, so text views taken from the row must not outlive the
      // call.
      row(*statement);
    }
  }
  return {};
}

Result<void> check_shown_rows(const sources::DbPool& pool, std::string_view id_column,
                              const std::vector<std::uint64_t>& sent, const ShownPaths& shown) {
  // Duplicates go first because the count of changed records below is a difference of sizes: an id
  // sent twice would otherwise count as one changed.
  const std::set<std::uint64_t> distinct(sent.begin(), sent.end());
  const std::vector<std::uint64_t> ids(distinct.begin(), distinct.end());
  // With nothing to check the call succeeds even without a database connection.
  if (ids.empty()) return {};
  if (!pool) return tl::unexpected(sources::config_error("No database connection available"));
  auto connection = pool->acquire();
  if (!connection) return tl::unexpected(connection.error());
  // Collects the ids that still match, not those that fail, because a deleted row never reaches
  // the callback and could not be counted there.
  std::set<std::uint64_t> unchanged;
  auto read = for_each_row_of(
      **connection, fmt::format("{}, FilePath", id_column), id_column, ids,
      [&](const sqlite::Statement& row) {
        const auto id = static_cast<std::uint64_t>(row.column_int(0));
        // A NULL FilePath is compared as an empty path.
        const std::string_view stored = row.is_null(1) ? std::string_view() : row.column_text_view(1);
        // An id without a shown path is not added and so counts as changed.
        if (auto found = shown.find(id); found != shown.end() && still_shown(stored, found->second))
          unchanged.insert(id);
      });
  if (!read) return read;
  // With 5 distinct ids, one row gone and one renamed, 3 are unchanged and the message says 2.
  const std::size_t changed = ids.size() - unchanged.size();
  if (changed == 0) return {};
  return fail_as(ErrorKind::refused,
                 "{} records changed since the search (another program edited the database). Search again.",
                 changed);
}

}  // namespace velmara::process
