// Values are compared byte for byte; only the examples are shortened (and made valid text).
#include "mcp/copy_differences.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>
#include <unordered_map>

#include "sources/database.h"
#include "mcp/tool_answer_values.h"
#include "preferences/keep_order.h"
#include "text/number.h"
#include "text/utf8.h"

namespace velmara::mcp {
namespace {

using sources::FileRecord;

// Sent with each answer because comparison_columns works these three out from the record's path
// instead of reading them from the table.
constexpr std::string_view kDifferencesNote =
    "Only columns that differ can decide a group. Drive, Folder and Filename aren't database columns: for "
    "rules use "
    "Pathname (folder) or Filename.";

// Each column yields its value as text, so numbers, path parts and table columns all go through
// the same comparison in differences.
struct ComparisonColumn {
  std::string name;
  std::function<std::string(const FileRecord&)> value;
};

// The eight fixed columns come first, then the further ones of `last.columns`. The order matters,
// since differences keeps it among columns that differ in equally many groups.
std::vector<ComparisonColumn> comparison_columns(const LastSearch& last) {
  std::vector<ComparisonColumn> columns{
      {"Drive", [](const FileRecord& r) { return path_drive(path_text(r.path)); }},
      {"Folder", [](const FileRecord& r) { return path_top_folder(path_text(r.path)); }},
      {"Filename", [](const FileRecord& r) { return std::string(preferences::file_name_of(r.path)); }},
      {"Duration", [](const FileRecord& r) { return r.duration; }},
      {"SampleRate", [](const FileRecord& r) { return std::to_string(r.samplerate); }},
      {"BitDepth", [](const FileRecord& r) { return std::to_string(r.bitdepth); }},
      {"Channels", [](const FileRecord& r) { return std::to_string(r.channels); }},
      {"Description", [](const FileRecord& r) { return r.description; }},
  };
  if (!last.columns) return columns;
  for (const auto& name : *last.columns) {
    // The name must match exactly. The fixed column wins, so a "Description" in `last.columns`
    // isn't listed a second time.
    auto same = [&name](const ComparisonColumn& c) { return c.name == name; };
    if (std::any_of(columns.begin(), columns.end(), same)) continue;
    // The function holds its own copy of the name, as it is called long after this loop. A value
    // the record lacks reads as "", so absent and empty count as equal.
    columns.push_back(
        {name, [name](const FileRecord& r) { return std::string(r.data.find(name).value_or("")); }});
  }
  return columns;
}

// Each column is run over all groups to count those whose copies disagree, and the columns are
// then ordered by that count.
McpJson differences(const LastSearch& last) {
  const sources::RecordGroups groups = search_groups(last);
  std::vector<std::pair<std::uint64_t, McpJson>> found;
  for (const auto& column : comparison_columns(last)) {
    std::uint64_t differing = 0;
    McpJson examples;
    for (const auto& group : groups) {
      // A lone record has nothing to disagree with, yet its group still counts in the total that
      // the percentage is taken from.
      if (group.size() < 2) continue;
      std::vector<std::string> values;
      values.reserve(group.size());
      for (const auto& copy : group) values.push_back(column.value(copy));
      // Comparing with the first value is enough: if all equal it, they equal each other. The size
      // check above ensures that it exists.
      const bool differs =
          std::any_of(values.begin(), values.end(), [&](const auto& v) { return v != values[0]; });
      if (!differs) continue;
      ++differing;
      // Examples come from the first differing group only, later ones are just counted. For a
      // column that never differs, `examples` stays null in the answer.
      if (!examples.is_null()) continue;
      examples = McpJson::array();
      std::vector<std::string> shown;
      for (const auto& value : values) {
        std::string shortened = shorten_text(value);
        // The comparison used the full values, so two that differ may still look alike once
        // shortened. Such repeats are left out, and a differing group can end up showing a single
        // example.
        if (std::find(shown.begin(), shown.end(), shortened) != shown.end()) continue;
        shown.push_back(std::move(shortened));
        if (shown.size() == 3) break;
      }
      examples = shown;
    }
    // Whole-number division in tenths of a percent cuts instead of rounding: 2 of 3 groups give
    // 2000 / 3 = 666, shown as 66.6. The max() prevents a division by zero when there are no
    // groups.
    const std::uint64_t share = differing * 1000 / std::max<std::uint64_t>(groups.size(), 1);
    found.emplace_back(differing, McpJson{{"column", text::utf8_lossy(column.name)},
                                          {"example_values", std::move(examples)},
                                          {"groups_differing", differing},
                                          {"percent", static_cast<double>(share) / 10.0}});
  }
  // Most often differing columns first; a stable sort leaves ties in the order of
  // comparison_columns.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  McpJson list = McpJson::array();
  for (auto& entry : found) list.push_back(std::move(entry.second));
  return McpJson{{"differences", std::move(list)}, {"groups", groups.size()}, {"note", kDifferencesNote}};
}

}  // namespace

tl::expected<std::shared_ptr<LastSearch>, std::string> read_group_columns(
    const ToolState& state, const std::vector<std::string>& columns) {
  // Everything below changes this copy only. `state.last_search` is dereferenced unchecked, hence
  // the caller's duty to have it set.
  auto copy = std::make_shared<LastSearch>(*state.last_search);
  if (!copy->columns || !state.database) return copy;
  const ToolDatabase& db = *state.database;
  auto table_columns = metadata_columns(db);
  if (!table_columns) return tl::unexpected(table_columns.error());
  std::set<std::string> missing;
  for (const auto& name : columns) {
    // Only names found in the table get into the SQL text; others are dropped without an error.
    // The set also merges names asked for twice and fixes the order used for c0, c1 and so on.
    if (std::find(table_columns->begin(), table_columns->end(), name) != table_columns->end() &&
        !copy->columns->contains(name))
      missing.insert(name);
  }
  if (missing.empty()) return copy;

  std::vector<std::uint64_t> ids;
  {
    // A record that occurs more than once is asked for once, in the order first met.
    std::set<std::uint64_t> seen;
    for_each_record(*copy, [&](FileRecord& record) {
      if (seen.insert(record.id).second) ids.push_back(record.id);
    });
  }
  const std::vector<std::string> names(missing.begin(), missing.end());
  std::string value_list;
  // Two names give "... AS c0, ... AS c1". The id is selected ahead of them, so names[i] is result
  // column i + 1.
  for (std::size_t i = 0; i < names.size(); ++i)
    value_list += fmt::format("{}{} AS c{}", i == 0 ? "" : ", ", cast_as_text(names[i]), i);
  const std::string id_expression = cast_as_text("recid");

  std::unordered_map<std::uint64_t, std::vector<std::string>> values;
  // 1,200 ids make three statements, of 500, 500 and 200 ids.
  for (std::size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
    const std::size_t end = std::min(ids.size(), start + kIdsPerStatement);
    std::string id_list;
    for (std::size_t i = start; i < end; ++i) id_list += fmt::format("{}{}", i == start ? "" : ", ", ids[i]);
    auto read = query_rows(db,
                           fmt::format("SELECT {} AS rid, {} FROM {} WHERE recid IN ({})", id_expression,
                                       value_list, sources::kMetadataTable, id_list),
                           [&](const sqlite::Statement& row) {
                             // A row whose id is null or not an unsigned decimal can't be matched
                             // to a record and is passed over.
                             if (row.is_null(0)) return;
                             auto rid = text::read_unsigned_decimal<std::uint64_t>(row.column_text_view(0));
                             if (!rid) return;
                             std::vector<std::string> texts;
                             texts.reserve(names.size());
                             for (std::size_t i = 0; i < names.size(); ++i)
                               texts.push_back(row.column_text(static_cast<int>(i) + 1));
                             values[*rid] = std::move(texts);
                           });
    // One failed batch fails the whole call, so a partly filled copy is never returned.
    if (!read) return tl::unexpected(read.error());
  }
  // Here repeats of an id are not skipped, so each occurrence gets the values. A record without a
  // row keeps its data as it was.
  for_each_record(*copy, [&](FileRecord& record) {
    auto found = values.find(record.id);
    if (found == values.end()) return;
    for (std::size_t i = 0; i < names.size(); ++i) record.data.set(names[i], found->second[i]);
  });
  // comparison_columns takes its further columns from this set, so without the insert the values
  // just read would not be compared.
  copy->columns->insert(names.begin(), names.end());
  return copy;
}

boost::asio::awaitable<ToolOutcome> duplicate_differences(const McpApp& app, const McpJson& arguments) {
  const std::vector<std::string> asked = columns_argument(arguments);
  ToolState state = co_await tool_state(app);
  auto source = duplicate_groups_source(state);
  if (!source) co_return tl::unexpected(source.error());
  // Default columns, those the preservation rules use and those asked for may overlap;
  // read_group_columns merges them.
  std::vector<std::string> to_read = default_profile_columns();
  for (auto& column : distinct_rule_columns((*source)->preferences.preservation_order))
    to_read.push_back(column);
  to_read.insert(to_read.end(), asked.begin(), asked.end());
  // The lambda refers to locals of this coroutine, so it has to be awaited here and not handed on
  // to run later.
  auto work = [&state, &to_read]() -> ToolOutcome {
    auto copy = read_group_columns(state, to_read);
    if (!copy) return tl::unexpected(copy.error());
    return differences(**copy);
  };
  co_return co_await on_blocking_pool(app.blocking, work);
}

}  // namespace velmara::mcp
