// The forget walk by pages of 20000 paths, drive-root forgetting, and compaction. A path is
// forgotten only when its file is missing under every spelling the disk may give its names.
#include "store/forget.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <tbb/parallel_for.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "sources/file_identity.h"
#include "platform/disk_spellings.h"
#include "store/row_access.h"
#include "store/store_files.h"
#include "store/store_log.h"

namespace velmara::store {

namespace fs = std::filesystem;

namespace {

// Deletes saved rows by missing file, by drive root or by given path, and shrinks the database
// file. The walk in forget_missing_files reads a page of paths, checks them on disk in parallel,
// and hands the missing ones to forget_saved_data before it reads the next page. Connections are
// borrowed from the pool for one piece of work at a time, so none is held while the disk is
// checked. compact_saved_data is a separate call that rewrites the file.
constexpr std::int64_t kWalkPage = 20000;

// Counts Unicode scalars by skipping UTF-8 continuation bytes (10xxxxxx): "é" as C3 A9 counts 1.
// forget_drive_roots needs this number because SQLite's substr() counts characters of text, not
// bytes.
std::int64_t scalar_count(const std::string& text) {
  std::int64_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// Pages go by the last path seen rather than by an offset, so rows deleted between two pages don't
// shift the next one. UNION drops duplicates, so a path in both tables is checked once.
Result<std::vector<std::string>> read_page(const PoolHandle& pool, const std::string& cursor) {
  auto connection = pool->acquire();
  if (!connection) return tl::unexpected(connection.error());
  auto stmt = (*connection)
                  ->prepare(
                      "SELECT path FROM (SELECT path FROM files WHERE path > ?1 UNION SELECT path FROM "
                      "details WHERE path > ?1)\n"
                      "             ORDER BY path LIMIT ?2");
  if (!stmt) return tl::unexpected(stmt.error());
  stmt->bind(1, cursor);
  stmt->bind(2, kWalkPage);
  std::vector<std::string> page;
  for (;;) {
    auto row = stmt->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) break;
    page.push_back(stmt->column_text(0));
  }
  return page;
}

}  // namespace

void to_json(Json& json, const ForgetScan& scan) {
  json = Json::object();
  json["removed"] = scan.removed;
  Json offline = Json::array();
  for (const auto& drive : scan.offline) {
    Json entry = Json::object();
    entry["root"] = drive.root;
    entry["name"] = drive.name;
    entry["count"] = drive.count;
    offline.push_back(std::move(entry));
  }
  json["offline"] = std::move(offline);
}

Result<std::uint64_t> forget_saved_data(const PoolHandle& pool, const std::vector<std::string>& paths) {
  auto connection = pool->acquire();
  if (!connection) return tl::unexpected(connection.error());
  if (auto begun = (*connection)->exec("BEGIN"); !begun) return tl::unexpected(begun.error());
  // Declared after the connection, so the statements are finalised before the connection goes back
  // to the pool.
  std::vector<InListStatement> deletes;
  deletes.reserve(3);
  for (const char* table : {"files", "levels", "details"}) {
    deletes.emplace_back(**connection, [table](std::size_t count) {
      return fmt::format("DELETE FROM {} WHERE path IN ({})", table, joined_placeholders(count));
    });
  }
  std::uint64_t removed = 0;
  for (std::size_t start = 0; start < paths.size(); start += kPathsPerStatement) {
    // The last batch is shorter when the paths don't divide evenly. An empty list skips the loop,
    // and an empty transaction returns 0.
    std::size_t count = std::min(kPathsPerStatement, paths.size() - start);
    for (InListStatement& statements : deletes) {
      auto prepared = statements.for_paths(count);
      if (!prepared) return tl::unexpected(prepared.error());
      sqlite::Statement* stmt = *prepared;
      for (std::size_t i = 0; i < count; ++i) {
        if (auto bound = stmt->bind(static_cast<int>(i + 1), paths[start + i]); !bound)
          return tl::unexpected(bound.error());
      }
      if (auto done = stmt->run(); !done) return tl::unexpected(done.error());
      // changes() tells the rows of the latest statement, so it is read right after the files
      // delete, which is the first of the three. A path with rows in levels or details alone is
      // deleted but adds nothing to the count.
      if (&statements == &deletes.front()) removed += static_cast<std::uint64_t>((*connection)->changes());
    }
  }
  if (auto committed = (*connection)->exec("COMMIT"); !committed) return tl::unexpected(committed.error());
  return removed;
}

// Each page is deleted in a transaction of its own: when a later page fails, the function returns
// the error and the earlier pages stay forgotten.
Result<ForgetScan> forget_missing_files(const StoreContext& context, const PoolHandle& pool) {
  ForgetScan scan;
  std::map<fs::path, std::pair<std::string, std::uint64_t>> tally;  // root -> (text, count)
  std::uint64_t unchecked = 0;
  std::string cursor;
  for (;;) {
    auto page = read_page(pool, cursor);
    if (!page) return tl::unexpected(page.error());
    if (page->empty()) break;
    // Taken from the whole page, not from the deleted paths, so the walk moves on even when
    // nothing on the page is missing.
    cursor = page->back();
    // A key written before keys followed the disk's spelling is NFC text, while a file copied from
    // a Mac may be spelled NFD on disk. Listings are kept for one page.
    platform::DiskSpellings spellings;
    // Sized before the parallel loop, so each task writes its own element and the vector needs no
    // lock.
    std::vector<platform::FilePresence> verdicts(page->size());
    try {
      tbb::parallel_for(std::size_t{0}, page->size(), [&](std::size_t i) {
        verdicts[i] = platform::find_stored_file((*page)[i], spellings, context.drives).presence;
      });
    } catch (const std::exception& crash) {
      return fail("checking files stopped: {}", crash.what());
    }
    std::vector<std::string> forget;
    for (std::size_t i = 0; i < page->size(); ++i) {
      switch (verdicts[i]) {
        case platform::FilePresence::missing:
          forget.push_back((*page)[i]);
          break;
        case platform::FilePresence::offline: {
          auto root = context.drives.drive_root((*page)[i]);
          // Without a known drive root, the path is counted under its own root, "/" for an
          // absolute path.
          fs::path key = root ? fs::path(*root).lexically_normal() : fs::path((*page)[i]).root_path();
          // The first path of a root adds the entry with count 0, later ones find it, and the next
          // line counts both cases.
          auto [entry, added] = tally.try_emplace(key, key.string(), 0);
          ++entry->second.second;
          break;
        }
        case platform::FilePresence::unknown:
          ++unchecked;
          break;
        case platform::FilePresence::present:
          break;
      }
    }
    auto removed = forget_saved_data(pool, forget);
    if (!removed) return tl::unexpected(removed.error());
    scan.removed += *removed;
  }
  for (const auto& [root, entry] : tally) {
    fs::path trimmed = root;
    // A root that ends in a slash has an empty filename, so the slash is taken off first:
    // "/Volumes/Disk/" becomes "/Volumes/Disk" and the name "Disk". The bare root "/" has no
    // relative part and keeps its text as its name.
    if (trimmed.has_relative_path() && trimmed.filename().empty()) trimmed = trimmed.parent_path();
    std::string name = trimmed.has_relative_path() ? trimmed.filename().string() : entry.first;
    scan.offline.push_back(OfflineDrive{entry.first, name, entry.second});
  }
  if (unchecked > 0) {
    store_log().warn("Forget Missing Files: {} files could not be checked and were kept", unchecked);
  }
  return scan;
}

Result<std::uint64_t> forget_drive_roots(const PoolHandle& pool, const std::vector<std::string>& roots) {
  std::uint64_t removed = 0;
  for (const auto& given : roots) {
    std::string root = given;
    // The closing slash keeps the match to whole folder names: "/Volumes/A/" doesn't match
    // "/Volumes/AB/x.wav".
    if (root.empty() || root.back() != '/') root += '/';
    root = sources::normalize_path_text(root);
    std::int64_t length = scalar_count(root);
    for (const char* table : {"files", "levels", "details"}) {
      auto connection = pool->acquire();
      if (!connection) return tl::unexpected(connection.error());
      // Comparing a prefix by substr() takes "%" and "_" in a root literally, which LIKE would
      // read as wildcards. Each delete commits by itself, so an error leaves the earlier tables
      // and roots deleted.
      auto stmt = (*connection)->prepare(fmt::format("DELETE FROM {} WHERE substr(path, 1, ?) = ?", table));
      if (!stmt) return tl::unexpected(stmt.error());
      stmt->bind(1, length);
      stmt->bind(2, root);
      if (auto done = stmt->run(); !done) return tl::unexpected(done.error());
      if (std::string_view(table) == "files") removed += static_cast<std::uint64_t>((*connection)->changes());
    }
  }
  return removed;
}

Result<bool> compact_saved_data(const StoreContext& context, const PoolHandle& pool) {
  if (context.search_running.load() || context.transfer_running.load()) {
    store_log().info("velmara.sqlite: compaction skipped while a search or transfer runs");
    return false;
  }
  fs::path file = pool->path();
  struct stat info {};
  struct statvfs space {};
  // When either call fails, the space test is passed over and the compaction goes on.
  if (::stat(file.c_str(), &info) == 0 && ::statvfs(file.parent_path().c_str(), &space) == 0) {
    auto free_bytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    // VACUUM builds a full copy and then writes it back through the journal, so it can need about
    // twice the file: a 300 MB file is skipped with less than 600 MB free.
    if (free_bytes < 2 * static_cast<std::uint64_t>(info.st_size)) {
      store_log().warn("velmara.sqlite: compaction skipped, {} bytes free for a {} byte file", free_bytes,
                       info.st_size);
      return false;
    }
  }
  auto connection = pool->acquire();
  if (!connection) return tl::unexpected(connection.error());
  if (auto vacuumed = (*connection)->exec("VACUUM"); !vacuumed) return tl::unexpected(vacuumed.error());
  // In WAL mode the rewritten pages go to the WAL first; the checkpoint moves them into the
  // database file and cuts the WAL to zero length.
  auto checkpoint = (*connection)->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!checkpoint) return tl::unexpected(checkpoint.error());
  if (auto done = checkpoint->run(); !done) return tl::unexpected(done.error());
  return true;
}

}  // namespace velmara::store
