// Opening sources: URL forms, the pool of a "sqlite://" URL, the record count and the names.
#include "sources/database.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "sources/database_log.h"
#include "sources/soundminer_tables.h"
#include "sqlite/work_limit.h"
#include "text/lower_case.h"

namespace velmara::sources {
namespace {

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of reading past its end.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The URL for the log: a password in user information is written as "****".
std::string url_for_log(std::string_view url) {
  // Only the authority, from after "://" to the first "/", "?" or "#", is searched, so an "@" or
  // ":" in the path is left alone. For the authority "u:pw@h" the colon is at 1 and the "@" at 4:
  // the result keeps "u:", writes "****" and goes on from "@h".
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  auto authority_start = scheme_end + 3;
  auto authority_end = url.find_first_of("/?#", authority_start);
  auto authority =
      url.substr(authority_start, authority_end == std::string_view::npos ? std::string_view::npos
                                                                          : authority_end - authority_start);
  // The last "@" ends the user information, so a password that itself holds an "@" is covered
  // whole.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto colon = authority.find(':');
  // A colon after the "@" belongs to a port, as in "u@h:1", and there is no password to cover.
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, authority_start + colon + 1));
  out += "****";
  out += url.substr(authority_start + at);
  return out;
}

}  // namespace

namespace {

// A file SQLite could not open, said in the user's words naming it, SQLite's own kept in
// brackets: it is not there (an unconnected drive looks the same, so it is never called
// deleted), or this user may not read it.
std::optional<Error> unopened_file(const std::string& path, const std::string& name, const Error& error) {
  constexpr std::string_view kCantOpen = "unable to open database file";
  // A path with a zero byte would be cut short by c_str() below, and the answer would be about
  // another file.
  if (error.cause != ErrorCause::database_unopened || path.find('\0') != std::string::npos)
    return std::nullopt;
  // The error_code overload keeps exists from throwing. When the check itself fails, `there` says
  // nothing about the file, so only a clear "not there" gives the first message.
  std::error_code failed;
  const bool there = std::filesystem::exists(path, failed);
  if (!failed && !there)
    return Error{fmt::format("{} isn't there any more: it was moved, renamed or deleted, or its drive isn't "
                             "connected ({}).",
                             name, kCantOpen),
                 ErrorKind::unreadable};
  // errno is read only after access has failed, and only EACCES counts as a matter of rights. Any
  // other cause gives none, and the caller then keeps SQLite's own error.
  if (::access(path.c_str(), R_OK) != 0 && errno == EACCES)
    return Error{fmt::format("{} can't be opened: this user isn't allowed to read it ({}).", name, kCantOpen),
                 ErrorKind::unreadable};
  return std::nullopt;
}

// The pool of a source that really is a Soundminer database: a file SQLite cannot open or read,
// or one without the tables the searches read, is refused naming the file.
Result<DbPool> connect_soundminer_pool(std::string_view url) {
  auto pool = connect_pool(url);
  // For every other scheme connect_pool has already returned an error, which is passed on as it
  // is; the path cut below is meant for "sqlite" URLs only.
  if (url_scheme(url) != "sqlite") return pool;
  const std::string path(url.substr(kSqlitePrefix.size()));
  const std::string name = std::filesystem::path(path).filename().string();
  // The cause is narrowed in order: a file that is no database first, then one that could not be
  // opened, and last the pool's own error unchanged.
  if (!pool) {
    if (pool.error().cause == ErrorCause::not_a_database) return tl::unexpected(not_an_sqlite_file(name));
    if (auto unopened = unopened_file(path, name, pool.error())) return tl::unexpected(std::move(*unopened));
    return pool;
  }
  // A pool that opens is not enough: it is handed out only once the tables have been checked, so
  // open_source and open_search_database refuse the same files.
  if (auto checked = check_soundminer_tables(*pool, name); !checked) return tl::unexpected(checked.error());
  return pool;
}

}  // namespace

// connect_pool cuts the prefix off again by its length, so the path comes back byte for byte,
// whatever characters it holds.
std::string sqlite_url(std::string_view path) {
  return std::string(kSqlitePrefix) + std::string(path);
}

std::optional<std::string_view> url_path_part(std::string_view url) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  auto rest = url.substr(start + 3);
  auto end = rest.find("://");
  return end == std::string_view::npos ? rest : rest.substr(0, end);
}

// None never equals a scheme name, so callers can compare the result directly: a text without
// "://" fails each comparison and ends as an unsupported URL in connect_pool.
std::optional<std::string> url_scheme(std::string_view url) {
  auto end = url.find("://");
  if (end == std::string_view::npos) return std::nullopt;
  return text::lower_ascii(url.substr(0, end));
}

std::optional<std::string> server_url_refusal(std::string_view url) {
  if (url_scheme(url) == "mysql")
    return "Connecting to a Soundminer server comes in a later version of Velmara.";
  return std::nullopt;
}

Result<DbPool> connect_pool(std::string_view url) {
  if (url_scheme(url) == "sqlite") {
    return open_source_pool(std::string(url.substr(kSqlitePrefix.size())));
  }
  if (auto refusal = server_url_refusal(url)) return tl::unexpected(config_error(*refusal));
  return tl::unexpected(config_error("Unsupported database URL"));
}

Result<std::uint64_t> count_records(const Database& database, std::chrono::milliseconds time_limit) {
  if (!database.pool) return tl::unexpected(config_error("No database connection available"));
  auto& log = database_log();
  log.debug("Fetching database size");
  log.debug("Attempting to fetch database size...");
  log.debug("Executing count query on table: {}", kMetadataTable);
  auto prepared = prepare_on_pool(database.pool, fmt::format("SELECT COUNT(*) FROM {}", kMetadataTable));
  if (!prepared) return tl::unexpected(prepared.error());
  // The limit stands before the first step, since that step does the whole count. It is declared
  // after `prepared`, so it is destroyed before the connection it was given. It gets the bare
  // pointer of the cancel flag, which `database` keeps alive during the call.
  sqlite::WorkLimit limit(*prepared->connection,
                          {.cancel = database.cancelled.get(), .time_limit = time_limit});
  auto row = prepared->statement.step();
  // The limit turns the step's error into its explanation, so a stop by time or by cancelling can
  // be told from a failure of the database.
  if (!row) return tl::unexpected(limit.explain(row.error()));
  if (!*row) return tl::unexpected(Error{"error returned from database: the count query gave no row"});
  const std::int64_t count = prepared->statement.column_int(0);
  log.debug("Database size fetched successfully: {} records", count);
  // A negative number would wrap to a huge unsigned one, and the callers reserve memory by this
  // count.
  return static_cast<std::uint64_t>(count < 0 ? 0 : count);
}

Result<Database> open_source(std::string_view url, bool is_compare, std::chrono::milliseconds count_limit) {
  auto& log = database_log();
  log.debug("Creating new Database instance");
  // Only the log gets the masked form; `database.url` below keeps the URL unchanged.
  log.info("Opening database: {}", url_for_log(url));
  log.debug("Is compare: {}", is_compare);
  Database database;
  database.url = std::string(url);
  database.is_compare = is_compare;
  // A folder search has no "://" form to connect to, so it returns before any pool is tried, with
  // a null pool and size 0.
  if (starts_with(url, kFolderSearchPrefix)) return database;

  auto pool = connect_soundminer_pool(url);
  if (!pool) return tl::unexpected(pool.error());
  log.debug("Database connection established");
  database.pool = std::move(*pool);
  log.debug("Fetching initial database size...");
  std::uint64_t size = 0;
  // The count only sizes the record buffer and the shown size, so its failure does not fail the
  // opening. The pool must already be in `database`, because count_records takes it from there.
  if (auto count = count_records(database, count_limit)) {
    size = *count;
  } else {
    log.warn("Failed to fetch size, using 0: {}", count.error().message);
  }
  log.debug("Initializing records vector with capacity: {}", size);
  database.size = size;
  database.records.reserve(size);
  log.debug("Database instance created successfully");
  return database;
}

Result<void> open_search_database(Database& database, std::string url, bool is_compare) {
  // The new pool is held in a local until it is known to work; nothing in `database` has been
  // touched when this returns an error.
  auto pool = connect_soundminer_pool(url);
  if (!pool) return tl::unexpected(pool.error());
  database_log().debug("Database connection established");
  database.pool = std::move(*pool);
  database.url = std::move(url);
  // This counts on the new pool, under the record's own cancel flag and the default time limit. A
  // failed count becomes 0 and the reopening still succeeds.
  auto count = count_records(database);
  database.size = count ? *count : 0;
  // The records of the former source are dropped before room is made for the new ones.
  database.records = RecordGroups();
  database.records.reserve(database.size);
  database.is_compare = is_compare;
  return {};
}

// The name is what follows the last "/" or "\" of the path part, less one ending: "Lib.sqlite"
// gives "Lib", and "Lib.sqlite.sqlite" gives "Lib.sqlite". The ending is matched in lower case
// only, so "Lib.SQLITE" stays whole.
std::optional<std::string> database_display_name(std::string_view url) {
  if (starts_with(url, kFolderSearchPrefix)) return "File System Search";
  auto part = url_path_part(url);
  if (!part) return std::nullopt;
  auto last = part->find_last_of("/\\");
  std::string_view name = last == std::string_view::npos ? *part : part->substr(last + 1);
  constexpr std::string_view kSuffix = ".sqlite";
  if (name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix) {
    name.remove_suffix(kSuffix.size());
  }
  return std::string(name);
}

std::string strip_sqlite_suffix(std::string_view name) {
  constexpr std::string_view kSuffix = ".sqlite";
  // Unlike database_display_name this repeats, so "Lib.sqlite.sqlite" becomes "Lib". A name that
  // is nothing but the ending becomes empty.
  while (name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix) {
    name.remove_suffix(kSuffix.size());
  }
  return std::string(name);
}

}  // namespace velmara::sources
