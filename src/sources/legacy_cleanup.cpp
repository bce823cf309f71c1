// The 1.x column clean-up: scan, drop, compact, and the report of a removal run.
#include "sources/legacy_cleanup.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "app/path_text.h"
#include "app/status.h"
#include "core/flags.h"
#include "platform/path_compare.h"
#include "platform/processes.h"
#include "sources/columns.h"
#include "sources/database_log.h"
#include "sources/soundminer_folders.h"
#include "text/lower_case.h"
#include "text/utf8.h"

namespace velmara::sources {
using text::lower_ascii;
using text::lower_simple_unicode;
using text::utf8_lossy;

namespace {

// Names are compared with these by exact, case-sensitive equality, so a column spelled "_dualmono"
// is not a match. What clean_legacy_database drops comes from this list by way of legacy_columns.
constexpr std::array<std::string_view, 4> kLegacyColumns = {"_fingerprint", "_fingerprint_raw",
                                                            "_fingerprint_exact", "_DualMono"};
constexpr std::string_view kStage = "Removing Stale Data";

// Puts the failed step in front of the cause's own text, as in "could not remove _DualMono: "
// followed by the cause.
Error with_context(std::string_view context, const Error& cause) {
  return Error{fmt::format("{}: {}", context, cause.message)};
}

// "name" without its last extension; a leading dot alone is no extension.
std::string name_without_extension(const std::string& file_name) {
  // The last dot decides: "a.b.sqlite" gives "a.b", while ".sqlite" comes back whole because its
  // only dot is at position 0.
  auto dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

// Follows the same dot rule as name_without_extension: "Lib.SQLite" passes, a file named just
// ".sqlite" does not.
bool has_sqlite_extension(const std::string& file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return lower_ascii(std::string_view(file_name).substr(dot + 1)) == "sqlite";
}

// Text for the log line only, such as ["_fingerprint", "_DualMono"]; the names are not escaped, so
// it does not serve for SQL.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"' + names[i] + '"';
  }
  return out + "]";
}

// The newline goes between lines and not after the last, so the report can add its own blank line
// before the next section.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> legacy_columns(const DbPool& pool) {
  auto prepared = prepare_on_pool(pool, "SELECT name FROM pragma_table_info(?)");
  if (!prepared) return tl::unexpected(prepared.error());
  sqlite::Statement& statement = prepared->statement;
  if (auto bound = statement.bind(1, kMetadataTable); !bound) return tl::unexpected(bound.error());
  std::vector<std::string> found;
  for (;;) {
    auto more = statement.step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return found;
    if (statement.is_null(0)) continue;
    // This is a view of the current row's text, so a match is copied into `found` before the next
    // step moves on.
    const std::string_view name = statement.column_text_view(0);
    if (std::find(kLegacyColumns.begin(), kLegacyColumns.end(), name) != kLegacyColumns.end()) {
      found.emplace_back(name);
    }
  }
}

std::optional<std::filesystem::path> legacy_database_paths(std::string_view url) {
  // A URL without a path, a path with another ending and a path without a parent folder all fall
  // through to the default folder below. remove_legacy_data applies the same ".sqlite" test to
  // decide whether the open database is a file it can clean.
  if (auto part = url_path_part(url); part && part->ends_with(".sqlite")) {
    if (auto parent = app::parent_text(*part); parent && !parent->empty())
      return std::filesystem::path(*parent);
  }
  auto folder = soundminer_databases_folder_or_default();
  if (!folder) return std::nullopt;
  return *folder;
}

std::vector<std::filesystem::path> list_sqlite_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  // The error_code overloads keep this from throwing on a folder that is absent or unreadable: the
  // result is then empty, and an error part way ends the loop with the files found so far.
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error), end;
  for (; !error && it != end; it.increment(error)) {
    if (has_sqlite_extension(it->path().filename().string())) files.push_back(folder / it->path().filename());
  }
  return files;
}

std::vector<LegacyDatabase> scan_legacy_databases(const std::filesystem::path& folder) {
  auto files = list_sqlite_files(folder);
  // Directory iteration has no defined order; sorting fixes the order in which databases are
  // listed, cleaned and reported.
  std::sort(files.begin(), files.end());
  std::vector<LegacyDatabase> found;
  for (const auto& file : files) {
    // One read-only connection is enough to read the column names. A file that does not open, or
    // whose columns cannot be read, is passed over so that it does not end the scan of the others.
    auto pool = open_source_pool(file.string(), /*read_only=*/true, /*max_connections=*/1);
    if (!pool) continue;
    auto columns = legacy_columns(*pool);
    (*pool)->close();
    // Overwriting the result lets go of this function's hold on the closed pool before the next
    // file is opened.
    pool = tl::unexpected(Error{});
    if (!columns || columns->empty()) continue;
    found.push_back(LegacyDatabase{utf8_lossy(file.native()),
                                   utf8_lossy(name_without_extension(file.filename().string())),
                                   std::move(*columns)});
  }
  return found;
}

bool soundminer_running(const std::filesystem::path& proc) {
  const int own = ::getpid();
  for (const platform::ProcessInfo& process : platform::list_processes(proc)) {
    // This process is left out, so its own name or command line cannot make the check refuse.
    if (process.pid == own) continue;
    // Only the file name of the first argument counts, so a program that merely lies in a
    // "soundminer" folder does not match. A process without arguments is judged by its comm name
    // alone.
    std::string program =
        process.argv.empty() ? "" : std::filesystem::path(process.argv.front()).filename().string();
    if (lower_simple_unicode(utf8_lossy(process.comm)).find("soundminer") != std::string::npos ||
        lower_simple_unicode(utf8_lossy(program)).find("soundminer") != std::string::npos) {
      return true;
    }
  }
  return false;
}

Result<void> drop_column(const DbPool& pool, std::string_view column) {
  auto rows = fetch_table_info(pool, table_info_sql());
  if (!rows) return tl::unexpected(rows.error());
  // SQLite's DROP COLUMN has no "if exists" form, so the table is asked first. An absent column
  // counts as success, which lets a repeated call pass.
  bool exists = std::any_of(rows->begin(), rows->end(),
                            [&](const SqlRow& row) { return row_text_by_name(row, "name") == column; });
  if (!exists) {
    database_log().debug("\u2139\uFE0F Column '{}' does not exist", column);
    return {};
  }
  // Table and column names cannot be bound as parameters, so they go into the statement text as
  // quoted identifiers.
  auto dropped =
      execute_statement(pool, fmt::format("ALTER TABLE {} DROP COLUMN {}", quote_identifier(kMetadataTable),
                                          quote_identifier(column)));
  if (!dropped) return tl::unexpected(dropped.error());
  database_log().info("Removed column: {}", column);
  return {};
}

Result<std::vector<std::string>> clean_legacy_database(const DbPool& pool) {
  auto columns = legacy_columns(pool);
  if (!columns) return tl::unexpected(columns.error());
  // Returning here spares a database without such columns the full rewrite that VACUUM does.
  if (columns->empty()) return columns;
  // The first failure ends the work. Columns dropped before it stay dropped, and a later run finds
  // just the remaining ones.
  for (const auto& column : *columns) {
    if (auto dropped = drop_column(pool, column); !dropped) {
      return tl::unexpected(with_context(fmt::format("could not remove {}", column), dropped.error()));
    }
  }
  // Compacting comes once, after the last drop, because dropping columns does not by itself shrink
  // the file.
  if (auto vacuum = execute_statement(pool, "VACUUM"); !vacuum) {
    return tl::unexpected(with_context("could not compact the database", vacuum.error()));
  }
  return columns;
}

Result<std::vector<std::string>> check_legacy_data(const Database& open) {
  auto pool = sqlite_pool(open);
  // A source without an SQLite pool has no such table to look in, so it answers with an empty list
  // and not with an error.
  if (!pool) return std::vector<std::string>{};
  return legacy_columns(*pool);
}

Result<std::vector<LegacyDatabase>> find_legacy_databases(std::string_view open_url) {
  auto folder = legacy_database_paths(open_url);
  if (!folder) return fail_text(std::string(kNoDatabasesFolder));
  return scan_legacy_databases(*folder);
}

Result<void> begin_legacy_removal(bool (*soundminer_check)()) {
  // The flag is cleared only once the check has passed, so a refused start leaves it untouched.
  // remove_legacy_data just reads it; clearing it there would lose a cancel that arrived between
  // the two calls.
  if (soundminer_check()) return fail_text(std::string(kSoundminerRunning));
  core::cancel_requested = false;
  return {};
}

// A database that fails to clean does not make the call fail: it gets a line in the report and the
// run goes on. The error result is kept for `all` without a known folder, which is found out
// before a database is changed.
Result<std::string> remove_legacy_data(bool all, const OpenSource& open, core::EventSink& sink) {
  std::optional<std::string> open_path;
  if (auto part = url_path_part(open.url); part && part->ends_with(".sqlite")) open_path = std::string(*part);
  const std::string open_name = database_display_name(open.url).value_or("");
  const auto folder = legacy_database_paths(open.url);

  bool open_has_columns = false;
  if (open.pool) {
    auto columns = legacy_columns(open.pool);
    // A failure to read the columns counts as having none, so the open database is then left
    // alone.
    open_has_columns = columns && !columns->empty();
  }
  // The open database is counted only when it will be cleaned.
  const bool clean_open = open_has_columns && open_path.has_value();

  std::vector<LegacyDatabase> list;
  if (all) {
    if (!folder) return fail_text(std::string(kNoDatabasesFolder));
    list = scan_legacy_databases(*folder);
    if (open_path) {
      // The open database is cleaned through its own pool, so its entry leaves the list; otherwise
      // it would be counted and cleaned twice.
      std::erase_if(list,
                    [&](const LegacyDatabase& entry) { return platform::same_path(entry.path, *open_path); });
    }
  }

  const std::size_t total = list.size() + (clean_open ? 1 : 0);
  std::size_t started = 0;
  bool run_cancelled = false;
  std::vector<std::string> cleaned, already_clean, failed;
  auto& log = legacy_log();

  auto announce = [&](const std::string& name) {
    ++started;
    // The percentage counts finished databases: on the second of four it is (2 - 1) * 100 / 4 =
    // 25. `total` is at least 1 here because this runs only for a database that was counted.
    app::emit_status(sink, kStage, static_cast<unsigned>((started - 1) * 100 / total),
                     fmt::format("Cleaning {}... ({} of {})", name, started, total));
    app::report_search_progress(
        sink, kStage, 0,
        "Removing old columns and compacting the database (Cancel stops after this database)");
  };
  auto record = [&](const Result<std::vector<std::string>>& outcome, const std::string& path,
                    const std::string& name) {
    if (!outcome) {
      log.error("Could not clean {}: {}", path, outcome.error().message);
      failed.push_back(fmt::format("{}: {}", name, outcome.error().message));
    } else if (outcome->empty()) {
      already_clean.push_back(name);
    } else {
      log.info("Removed VELMARA 1.x columns {} from {}", quoted_list(*outcome), path);
      cleaned.push_back(name);
    }
  };

  // The open database goes first and without a look at the cancel flag; cancelling takes effect
  // from the first listed database on.
  if (clean_open) {
    announce(open_name);
    record(clean_legacy_database(open.pool), *open_path, open_name);
  }
  for (const LegacyDatabase& entry : list) {
    // The flag is read only between databases, so a cancel never interrupts the drops or the
    // compacting of one. Cancelled after two of four, the log and the report both give 4 - 2 = 2
    // left.
    if (core::cancel_requested) {
      log.info("Stale data removal cancelled; {} database(s) left as they were", total - started);
      run_cancelled = true;
      break;
    }
    announce(entry.name);
    // The scan's pools were read-only and are closed by now, so each database is connected to
    // again for the change.
    auto pool = connect_pool(std::string(kSqlitePrefix) + entry.path);
    if (!pool) {
      record(tl::unexpected(pool.error()), entry.path, entry.name);
      continue;
    }
    auto outcome = clean_legacy_database(*pool);
    (*pool)->close();
    pool = tl::unexpected(Error{});
    record(outcome, entry.path, entry.name);
  }

  // Sent after a cancelled or empty run too, so that the progress display ends in either case.
  app::emit_status(sink, kStage, 100, "Done");
  app::report_search_progress(sink, kStage, 100, "Done");

  std::string report;
  // The opening sentence depends on what was cleaned; the sections below are added to it
  // independently, so one report can name cleaned, already clean, failed and cancelled databases
  // together.
  if (cleaned.empty()) {
    report = failed.empty() ? "No Velmara 1.x data was found." : "Could not remove Velmara 1.x data";
  } else if (cleaned.size() == 1) {
    report = fmt::format("Removed Velmara 1.x data from {}.", cleaned.front());
  } else {
    report =
        fmt::format("Removed Velmara 1.x data from {} databases:\n{}", cleaned.size(), join_lines(cleaned));
  }
  if (!already_clean.empty()) report += fmt::format("\n\nAlready clean:\n{}", join_lines(already_clean));
  if (!failed.empty()) report += fmt::format("\n\nCould not clean:\n{}", join_lines(failed));
  if (run_cancelled) {
    report += fmt::format(
        "\n\nCancelled: {} database(s) were not cleaned. Run File > Remove Velmara 1.x Data to finish.",
        total - started);
  }
  return report;
}

}  // namespace velmara::sources
