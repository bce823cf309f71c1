// The comparison's reading pass, sets and answer.
#include "mcp/database_comparison.h"

#include <fmt/format.h>

#include <algorithm>

#include "sources/database.h"
#include "mcp/database_listing.h"
#include "mcp/sip_hash.h"
#include "mcp/tool_context.h"
#include "text/lower_case.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace velmara::mcp {

namespace {

constexpr std::string_view kNote =
    "same_files: identical file paths. same_sounds: same file name (any extension) and length, so copies in "
    "other folders or formats count too.";
// Caps both the top libraries of each profile and the shared libraries of each pair.
constexpr std::size_t kTopLibraries = 5;

// NULL becomes empty text, so a row without a file name or duration still gets a sound key. The
// view belongs to the current row and must be used before the next step().
std::string_view text_or_empty(const sqlite::Statement& row, int column) {
  return row.is_null(column) ? std::string_view() : row.column_text_view(column);
}

// A failure here counts as "no such column": the reading then goes on without libraries instead of
// ending in an error.
bool has_library_column(const sources::DbPool& pool) {
  auto prepared = sources::prepare_on_pool(
      pool, "SELECT COUNT(*) FROM pragma_table_info('justinmetadata') WHERE name = 'Library'");
  if (!prepared) return false;
  auto row = prepared->statement.step();
  return row && *row && prepared->statement.column_int(0) > 0;
}

// Distinct sounds as a percent, cut (not rounded) to one decimal.
double percent_of(std::size_t shared, std::size_t distinct) {
  // An empty database would divide by zero. Because of the cut, 100.0 appears only when every
  // sound is shared: 9,999 of 10,000 gives 999, shown as 99.9.
  if (distinct == 0) return 0.0;
  return static_cast<double>(shared * 1000 / distinct) / 10.0;
}

// Both callers fill their list from a std::map, so entries with equal counts stay in name order.
template <class Entry>
void sort_by_count(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.second > b.second; });
}

McpJson profile(const ComparedDatabase& database) {
  // The names are views into the keys of `database.libraries`, which has to outlive this list.
  std::vector<std::pair<std::string_view, std::uint64_t>> counts(database.libraries.begin(),
                                                                 database.libraries.end());
  sort_by_count(counts);
  McpJson top = McpJson::array();
  for (std::size_t i = 0; i < counts.size() && i < kTopLibraries; ++i)
    top.push_back(McpJson{{"library", counts[i].first}, {"records", counts[i].second}});
  return McpJson{{"distinct_sounds", database.sounds.size()},
                 {"name", database.name},
                 {"records", database.records},
                 {"top_libraries", std::move(top)}};
}

// Libraries are ranked by their records in both databases together: 10 in one and 5 in the other
// count as 15. Names must match exactly, and only the names are returned.
McpJson shared_libraries(const ComparedDatabase& a, const ComparedDatabase& b) {
  std::vector<std::pair<std::string_view, std::uint64_t>> shared;
  for (const auto& [library, count] : a.libraries)
    if (auto found = b.libraries.find(library); found != b.libraries.end())
      shared.emplace_back(library, count + found->second);
  sort_by_count(shared);
  McpJson names = McpJson::array();
  for (std::size_t i = 0; i < shared.size() && i < kTopLibraries; ++i) names.push_back(shared[i].first);
  return names;
}

}  // namespace

// Hashes are appended unsorted and with repeats, so size(), contains() and hashes() give set
// results only after seal().
void TextHashSet::add(std::string_view text) {
  hashes_.push_back(text_hash(text));
}

void TextHashSet::seal() {
  // unique() drops only neighbouring repeats, so the sort has to come first: 7, 3, 7 becomes 3, 7,
  // 7 and then 3, 7.
  std::sort(hashes_.begin(), hashes_.end());
  hashes_.erase(std::unique(hashes_.begin(), hashes_.end()), hashes_.end());
  hashes_.shrink_to_fit();
}

// The binary search relies on the ascending order made by seal(); on an unsealed set it could miss
// a hash that is there.
bool TextHashSet::contains(std::uint64_t hash) const {
  return std::binary_search(hashes_.begin(), hashes_.end(), hash);
}

std::size_t count_common_keys(const TextHashSet& a, const TextHashSet& b) {
  const TextHashSet& smaller = a.size() <= b.size() ? a : b;
  const TextHashSet& larger = a.size() <= b.size() ? b : a;
  std::size_t common = 0;
  // contains() adds 0 or 1. Sealed sets hold no repeats, so a shared hash is counted once.
  for (std::uint64_t hash : smaller.hashes()) common += larger.contains(hash);
  return common;
}

// "Door.Slam.WAV" with "1.5" gives "door.slam", U+0000, "1.5". A name without a dot is used whole.
// The separator keeps "hit1" with "2.0" apart from "hit" with "12.0".
std::string sound_key(std::string_view filename, std::string_view duration) {
  std::size_t dot = filename.rfind('.');
  std::string key =
      text::lower_full_unicode(dot == std::string_view::npos ? filename : filename.substr(0, dot));
  key.push_back('\0');
  key.append(duration);
  return key;
}

tl::expected<ComparedDatabase, std::string> read_compared_database(const std::string& path) {
  auto failed = [&path](const Error& error) {
    return tl::unexpected(fmt::format("Couldn't read {}: {}", path, error.message));
  };
  auto pool = open_compare_pool(path);
  if (!pool) return failed(pool.error());
  // Naming a column the table lacks would make the statement fail, so this picks one of two. The
  // second selects NULL in its place, which keeps column 3 valid for the loop.
  const bool with_library = has_library_column(*pool);
  ComparedDatabase database;
  // The name is the file name without extension, so files of the same name in different folders
  // look alike in the answer.
  database.name = text::utf8_lossy(std::filesystem::path(path).stem().native());
  {
    // The enclosing block ends the statement before the pool is closed below.
    auto prepared = sources::prepare_on_pool(
        *pool,
        with_library
            ? "SELECT filepath, filename, CAST(duration AS TEXT), CAST(Library AS TEXT) FROM justinmetadata"
            : "SELECT filepath, filename, CAST(duration AS TEXT), NULL FROM justinmetadata");
    if (!prepared) return failed(prepared.error());
    sqlite::Statement& row = prepared->statement;
    std::string key;
    for (;;) {
      auto stepped = row.step();
      // A failure midway discards what was read so far; only a step that succeeds without a row
      // ends the loop normally.
      if (!stepped) return failed(stepped.error());
      if (!*stepped) break;
      ++database.records;
      // A row with a NULL path still counts as a record and still adds a sound, but no path.
      if (!row.is_null(0)) database.paths.add(row.column_text_view(0));
      database.sounds.add(sound_key(text_or_empty(row, 1), text_or_empty(row, 2)));
      if (row.is_null(3)) continue;
      std::string_view library = row.column_text_view(3);
      // Blank names are not counted. Others are kept untrimmed, so " Rain" and "Rain" are two
      // libraries.
      if (text::trim_unicode_space(library).empty()) continue;
      // The map compares views directly, so a string is made only for a library not met before.
      if (auto found = database.libraries.find(library); found != database.libraries.end())
        ++found->second;
      else
        database.libraries.emplace(std::string(library), 1);
    }
  }
  (*pool)->close_and_wait();
  // count_common_keys and the distinct counts need both sets sealed, so this must follow the last
  // add().
  database.paths.seal();
  database.sounds.seal();
  return database;
}

McpJson comparison_answer(const std::vector<ComparedDatabase>& databases) {
  McpJson profiles = McpJson::array();
  for (const ComparedDatabase& database : databases) profiles.push_back(profile(database));
  McpJson pairs = McpJson::array();
  McpJson mostly_contained = McpJson::array();
  for (std::size_t i = 0; i < databases.size(); ++i) {
    // Starting at i + 1 gives each pair once and never pairs a database with itself: 12 databases
    // make 66 pairs.
    for (std::size_t j = i + 1; j < databases.size(); ++j) {
      const ComparedDatabase& a = databases[i];
      const ComparedDatabase& b = databases[j];
      const std::size_t same_sounds = count_common_keys(a.sounds, b.sounds);
      const double a_in_b = percent_of(same_sounds, a.sounds.size());
      const double b_in_a = percent_of(same_sounds, b.sounds.size());
      pairs.push_back(McpJson{{"databases", McpJson::array({a.name, b.name})},
                              {"percent_of_first_in_second", a_in_b},
                              {"percent_of_second_in_first", b_in_a},
                              {"same_files", count_common_keys(a.paths, b.paths)},
                              {"same_sounds", same_sounds},
                              {"shared_libraries", shared_libraries(a, b)}});
      // Containment is tested both ways because it is one-sided: 100 sounds all found among
      // another's 1,000 make 100% one way and 10% the other.
      for (auto [x, y, percent] : {std::tuple{&a, &b, a_in_b}, std::tuple{&b, &a, b_in_a}}) {
        const std::size_t distinct = x->sounds.size();
        // The limit is 90%, tested on whole numbers and not on the cut percentage: 9 of 10 gives
        // 90 >= 90 and passes. Without the zero check an empty database would count as contained
        // in any other.
        if (distinct != 0 && same_sounds * 10 >= distinct * 9)
          mostly_contained.push_back(fmt::format("{} is {}% contained in {}", x->name, percent, y->name));
      }
    }
  }
  return McpJson{{"databases", std::move(profiles)},
                 {"mostly_contained", std::move(mostly_contained)},
                 {"note", kNote},
                 {"pairs", std::move(pairs)}};
}

// A missing or malformed `paths` gives an empty list and items other than strings are dropped; the
// count check in compare_databases_at then answers for both.
std::vector<std::string> compare_paths_argument(const McpJson& arguments) {
  std::vector<std::string> paths;
  if (!arguments.is_object()) return paths;
  auto found = arguments.find("paths");
  if (found == arguments.end() || !found->is_array()) return paths;
  for (const McpJson& item : *found)
    if (item.is_string()) paths.push_back(item.get<std::string>());
  return paths;
}

ToolOutcome compare_databases_at(const std::vector<std::string>& paths) {
  // Checked before any file is opened. The same path given twice counts as two.
  if (paths.size() < 2 || paths.size() > 12)
    return tl::unexpected(std::string("Give 2 to 12 database paths"));
  std::vector<ComparedDatabase> databases;
  databases.reserve(paths.size());
  for (const std::string& path : paths) {
    auto read = read_compared_database(path);
    // One unreadable database ends the whole comparison; there is no partial answer.
    if (!read) return tl::unexpected(std::move(read.error()));
    databases.push_back(std::move(*read));
  }
  return comparison_answer(databases);
}

boost::asio::awaitable<ToolOutcome> compare_databases(const McpApp& app, const McpJson& arguments) {
  // The lambda owns the parsed paths, so the work on the pool doesn't touch `arguments`.
  auto compare = [paths = compare_paths_argument(arguments)]() { return compare_databases_at(paths); };
  co_return co_await on_blocking_pool(app.blocking, compare);
}

}  // namespace velmara::mcp
