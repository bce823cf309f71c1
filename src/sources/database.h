// Database: the open search source (a Soundminer SQLite file, or folders read by the folder
// search), its URL forms, opening and counting, and the names the page shows for it.
// A source file is opened read-write and never created; nothing here changes its schema.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "sources/file_record.h"
#include "sources/source_pool.h"

namespace velmara::sources {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag new_cancel_flag() {
  return std::make_shared<std::atomic<bool>>(false);
}

// Which opening of a source a value stands for: every new Database value has its own, its
// copies share it. Two openings of the same URL are two identities. `open` is the name the
// opener gave that opening, by which results on a page say which opening they came from.
struct SourceIdentityToken {
  std::string open;
};
using SourceIdentity = std::shared_ptr<const SourceIdentityToken>;

// The default value is the empty source: no pool, empty url, no records, a fresh false flag
// and a fresh identity. A copy shares the pool, the cancel flag and the identity and copies the
// rest.
struct Database {
  DbPool pool;           // null for a folder search and when nothing is open
  std::string url;       // the source URL, unchanged
  RecordGroups records;  // filled by gather_records, regrouped by the search steps
  CancelFlag cancelled = new_cancel_flag();
  SourceIdentity identity = std::make_shared<const SourceIdentityToken>();
  std::uint64_t size = 0;  // records in the metadata table when opened; 0 for folders
  bool is_compare = false;
};

// Soundminer's metadata table.
inline constexpr std::string_view kMetadataTable = "justinmetadata";

// "sqlite://<path>": the path after the prefix, taken literally.
inline constexpr std::string_view kSqlitePrefix = "sqlite://";

// The URL that connect_pool opens `path` by: the prefix and the path as it is, never escaped.
std::string sqlite_url(std::string_view path);
inline constexpr std::string_view kFolderSearchPrefix = "Folder Search";

// How long the record count of a source may run before it stops with "The database didn't answer
// within {} s": an endless view as the metadata table must not hold up the opening for ever.
inline constexpr std::chrono::milliseconds kCountTimeLimit{30'000};

// The text between the first "://" and the next "://" (or the end); none without "://".
std::optional<std::string_view> url_path_part(std::string_view url);

// The URL's scheme (the text before the first "://") in lower case, as schemes compare; none
// without "://".
std::optional<std::string> url_scheme(std::string_view url);

// "Connecting to a Soundminer server comes in a later version of Velmara." for a "mysql://" URL,
// the scheme in any case.
std::optional<std::string> server_url_refusal(std::string_view url);

// A SQLite pool on the file of a "sqlite://" URL, the scheme in any case (10 connections at most);
// configuration errors for "mysql://" and every other form, before any connection is tried.
Result<DbPool> connect_pool(std::string_view url);

// Rows of the metadata table, counted under the database's cancel flag and `time_limit`; "No
// database connection available" without a pool.
Result<std::uint64_t> count_records(const Database& database,
                                    std::chrono::milliseconds time_limit = kCountTimeLimit);

// The body of opening a source for the page: a folder search (no pool, size 0) or a database
// with its pool and record count (a failed or stopped count is logged and taken as 0). A file
// that is not a Soundminer database is refused (check_soundminer_tables). The caller checks
// server_url_refusal first and stores the result.
Result<Database> open_source(std::string_view url, bool is_compare,
                             std::chrono::milliseconds count_limit = kCountTimeLimit);

// Reopens `database` on `url` in place (the other side of a Compare, a safety copy). On an
// error the record is unchanged; the cancel flag always stays the record's own.
Result<void> open_search_database(Database& database, std::string url, bool is_compare);

// "File System Search" for folders; the file name without one ".sqlite" ending otherwise;
// none for a text without "://".
std::optional<std::string> database_display_name(std::string_view url);

// The name without all its ".sqlite" endings.
std::string strip_sqlite_suffix(std::string_view name);

}  // namespace velmara::sources
