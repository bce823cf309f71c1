// Removing the columns Velmara 1.x added to Soundminer's justinmetadata table ("_fingerprint",
// "_fingerprint_raw", "_fingerprint_exact", "_DualMono"): finding them in the open database or in
// every database of a folder, and dropping them and compacting each file. Scans open files
// read-only and never write them; a database is changed only when it has such columns, and
// only while Soundminer is not running.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.h"
#include "core/result.h"
#include "sources/database.h"

namespace velmara::sources {

struct LegacyDatabase {
  std::string path;  // folder joined with the file name
  std::string name;  // file name without its last extension
  std::vector<std::string> columns;
  bool operator==(const LegacyDatabase&) const = default;
};

// The 1.x columns of justinmetadata in table order; empty without that table.
Result<std::vector<std::string>> legacy_columns(const DbPool& pool);

// The folder of the open database when its URL's path ends in ".sqlite", else Soundminer's
// databases folder; none when neither is known.
std::optional<std::filesystem::path> legacy_database_paths(std::string_view url);

// The folder's files with the extension "sqlite" (any case), not descending into sub-folders.
std::vector<std::filesystem::path> list_sqlite_files(const std::filesystem::path& folder);

// Every database of the folder that holds 1.x columns, in path order. Never fails.
std::vector<LegacyDatabase> scan_legacy_databases(const std::filesystem::path& folder);

// Whether a process named like Soundminer runs (scans `proc`'s comm and command names).
bool soundminer_running(const std::filesystem::path& proc = "/proc");

// Drops the column from justinmetadata when it exists.
Result<void> drop_column(const DbPool& pool, std::string_view column);

// Drops every 1.x column and compacts the file; the columns found (empty: nothing done).
Result<std::vector<std::string>> clean_legacy_database(const DbPool& pool);

// What the removal needs of the open source, copied under the application state lock.
struct OpenSource {
  std::string url;
  DbPool pool;
};

inline constexpr std::string_view kSoundminerRunning =
    "Soundminer is running. Please quit Soundminer (and the Zezadavoro Vuzeded), then try again.";
inline constexpr std::string_view kNoDatabasesFolder = "Could not find the Soundminer databases folder";

// The command bodies.
Result<std::vector<std::string>> check_legacy_data(const Database& open);
Result<std::vector<LegacyDatabase>> find_legacy_databases(std::string_view open_url);
// The start of a removal, before the open source is read: refuses while Soundminer runs
// (`soundminer_check` is soundminer_running in use), then clears cancel_requested.
Result<void> begin_legacy_removal(bool (*soundminer_check)() = [] { return soundminer_running(); });
// Cleans the open database (when it has 1.x columns) and, with `all`, every other database of
// its folder; replies with the report text. Call after begin_legacy_removal.
Result<std::string> remove_legacy_data(bool all, const OpenSource& open, core::EventSink& sink);

}  // namespace velmara::sources
