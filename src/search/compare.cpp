// Compare: the other side lives only for the step. Its index maps each compare key to the
// durations of its records, sized up front; the source's records are marked in parallel, each
// by exactly one worker, so the records need no lock.
#include "search/compare.h"

#include <tbb/parallel_for.h>

#include <filesystem>
#include <unordered_map>
#include <variant>

#include "app/status.h"
#include "sources/table_reader.h"
#include "logging/log.h"
#include "preferences/keep_order.h"
#include "search/duplicates.h"
#include "search/folder_search.h"
#include "search/read_settings.h"
#include "search/run.h"
#include "text/duration.h"

namespace velmara::search {
namespace {

using sources::Algorithm;
using sources::Database;
using sources::FileRecord;

constexpr std::string_view kLogTarget = "velmara_lib::search";

// A duration that parsed, or the text itself when it did not.
using DurationValue = std::variant<std::uint64_t, std::string>;

// The variant's kind records whether the text could be read as a clock time, and durations_match()
// compares only values of the same kind.
DurationValue duration_value(const FileRecord& record) {
  if (auto ms = text::read_clock_milliseconds(record.duration)) return *ms;
  return record.duration;
}

bool durations_match(const DurationValue& own, const std::vector<DurationValue>& others) {
  for (const auto& other : others) {
    // A parsed duration never matches an unparsed one, even if the two texts look alike.
    if (own.index() != other.index()) continue;
    if (const auto* ms = std::get_if<std::uint64_t>(&own)) {
      const std::uint64_t theirs = std::get<std::uint64_t>(other);
      // Allows a difference of one millisecond: 1000 matches 1001 but not 1002. The smaller value
      // is subtracted from the larger because the numbers are unsigned and would wrap around below
      // zero.
      if ((*ms > theirs ? *ms - theirs : theirs - *ms) < 2) return true;
    } else if (std::get<std::string>(own) == std::get<std::string>(other)) {
      return true;
    }
  }
  return false;
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", names[i]);
  return out + "]";
}

// Gives nothing for a URL without the SQLite prefix; check_compare_target() then skips the checks
// that need a file.
std::optional<std::filesystem::path> sqlite_file(std::string_view url) {
  if (!url.starts_with(sources::kSqlitePrefix)) return std::nullopt;
  return std::filesystem::path(url.substr(sources::kSqlitePrefix.size()));
}

}  // namespace

std::string compare_key(const FileRecord& record, const std::vector<std::string>& match_criteria) {
  // The duration is left out of the key because it is matched with a tolerance, which a hash
  // lookup for equal keys cannot express. compare_step() checks it separately. Both sides must
  // build their keys through this function with the same criteria, or equal records would not
  // meet.
  return match_key(record, match_criteria, KeyForm{.with_duration = false, .path_forms_as_one = true});
}

Result<void> check_compare_target(const Database& source, const preferences::Enabled& enabled) {
  // With folders chosen, compare_step() scans those and does not open compare_db, so there is no
  // target database to check.
  if (!enabled.dbcompare || !enabled.compare_folders.empty()) return {};
  const auto searched = sqlite_file(source.url);
  const auto other = sqlite_file(enabled.compare_db);
  std::error_code error;
  // Compares the files themselves rather than their spelling, so two paths to one file are caught.
  // On an error, such as a missing file, it returns false instead of throwing, and the probe below
  // then gives the reason.
  if (searched && other && std::filesystem::equivalent(*searched, *other, error))
    return fail(
        "The Compare database is the database being searched. Choose another database to compare with.");
  // A file that is not a Soundminer database stops the search with the reason, rather than
  // being skipped into "no results".
  if (other) {
    // Opened only to learn whether it can be; the probe is dropped at the end of this block, and
    // compare_step() opens the database again for reading.
    Database probe;
    if (auto opened = sources::open_search_database(probe, enabled.compare_db, true); !opened)
      return tl::unexpected(opened.error());
  }
  return {};
}

// Marks the source's records by whether the other side has them, then leaves each in a group of
// its own. It returns no error: when the other side cannot be read, it logs the reason, reports
// the skip as finished progress and leaves the source's records and groups as they were.
void compare_step(Database& source, const preferences::Enabled& enabled,
                  const preferences::Preferences& prefs, core::EventSink& events,
                  const sqlite::PoolHandle& store) {
  auto& log = logging::logger(kLogTarget);
  Database other;
  // The other side shares the source's cancel flag, so one request reaches the loading of both.
  other.cancelled = source.cancelled;
  const std::string other_name = enabled.compare_folders.empty()
                                     ? enabled.compare_db
                                     : fmt::format("{} folders", enabled.compare_folders.size());

  if (!enabled.compare_folders.empty()) {
    if (auto scanned =
            scan_folders(other, enabled, prefs, FolderSearchContext{events, store}, enabled.compare_folders);
        !scanned) {
      log.error("Could not read the compare folders: {}", scanned.error().message);
      app::report_search_progress(events, "Compare", 100,
                                  "Could not read the other folders; skipping Compare");
      return;
    }
  } else {
    if (auto opened = sources::open_search_database(other, enabled.compare_db, true); !opened) {
      log.error("Could not open compare database '{}': {}", enabled.compare_db, opened.error().message);
      app::report_search_progress(events, "Compare", 100,
                                  "Could not open the other database; skipping Compare");
      return;
    }
    app::report_search_progress(events, "Compare", 0, "Loading the other database");
    // An unreadable other side must not look like an empty one.
    if (auto read = sources::gather_records(other, search::read_settings(enabled, prefs), events); !read) {
      log.error("Could not read compare database '{}': {}", enabled.compare_db, read.error().message);
      app::report_search_progress(events, "Compare", 100,
                                  "Could not read the other database; skipping Compare");
      return;
    }
  }

  join_groups(other.records);
  // The source has not been joined yet, so returning here leaves its groups intact.
  if (source.cancelled->load() || other.records.empty() || other.records.front().empty()) {
    log.warn("Compare: {} has no records", other_name);
    return;
  }
  const sources::RecordGroup& others = other.records.front();
  const std::size_t m = others.size();
  log.info("Compare on {}: {} records in {}; marking records {} it", quoted_list(prefs.match_criteria), m,
           other_name, enabled.compare_missing ? "NOT in" : "also in");
  app::report_search_progress(events, "Compare", 0, fmt::format("Indexing {} records", m));

  const bool duration_matters = std::find(prefs.match_criteria.begin(), prefs.match_criteria.end(),
                                          "Duration") != prefs.match_criteria.end();
  std::unordered_map<std::string, std::vector<DurationValue>> index;
  index.reserve(m);
  for (const auto& record : others) {
    // The lookup creates the entry even when durations do not matter; its list then stays empty
    // and the presence of the key alone counts as a match. When they do matter, records with the
    // same key collect all their durations in one entry.
    auto& durations = index[compare_key(record, prefs.match_criteria)];
    if (duration_matters) durations.push_back(duration_value(record));
  }

  join_groups(source.records);
  // Makes sure there is a front group to refer to, and a back group to take apart at the end, even
  // when the source has no records.
  if (source.records.empty()) source.records.emplace_back();
  sources::RecordGroup& records = source.records.front();
  const std::size_t total = std::max<std::size_t>(records.size(), 1);
  // The workers share the index without a lock because they only look things up in it. Using
  // operator[] here instead of find() could insert entries and break that.
  tbb::parallel_for(std::size_t{0}, records.size(), [&](std::size_t i) {
    if (i % app::kProgressInterval == 0) {
      // Sent from whichever worker reaches the position, so the percentages may arrive out of
      // order.
      app::report_search_progress(events, "Compare", static_cast<unsigned>(i * 100 / total),
                                  fmt::format("Comparing: {}/{}", i, total));
    }
    FileRecord& record = records[i];
    const auto entry = index.find(compare_key(record, prefs.match_criteria));
    bool found = entry != index.end();
    if (found && duration_matters) found = durations_match(duration_value(record), entry->second);
    // One test serves both directions. With compare_missing off, a found record is marked; with it
    // on, one that was not found is. In the other two cases the record keeps its marks unchanged.
    if (found != enabled.compare_missing) {
      record.algorithm.insert(Algorithm::Compare);
      record.algorithm.erase(Algorithm::Keep);
    }
  });
  app::report_search_progress(events, "Compare", 100, fmt::format("Comparing: {}/{}", total, total));

  // The list is moved out before pop_back() destroys it, and its records are then appended one by
  // one as groups of their own. The grouping the source had before the join is not restored.
  sources::RecordGroup all = std::move(source.records.back());
  source.records.pop_back();
  source.records.reserve(source.records.size() + all.size());
  for (auto& record : all) source.records.push_back(sources::RecordGroup{std::move(record)});
}

}  // namespace velmara::search
