// DELETE by path hash from the picture tables of the three cache databases.
#include "process/cache_pictures.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "logging/log.h"
#include "process/path_hash.h"
#include "sources/soundminer_folders.h"
#include "sqlite/connection.h"

namespace velmara::process {
namespace {

namespace fs = std::filesystem;

// A cache file's name inside the Caches folder and its tables, each of which is searched by a
// filepathhash column.
struct CacheDatabase {
  std::string_view file;
  std::vector<std::string_view> tables;
};

const std::array<CacheDatabase, 3> kCacheDatabases{{
    {"waveforms.sqlite", {"overviews"}},
    {"xray.sqlite", {"xrays", "mel_overview"}},
    {"spectral.sqlite", {"spectrum", "ultra"}},
}};

// stat follows links, so a link to a regular file counts; a path that can't be looked at gives
// false.
bool is_regular(const fs::path& path) {
  struct stat facts {};
  return ::stat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode);
}

bool is_folder(const fs::path& path) {
  struct stat facts {};
  return ::stat(path.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode);
}

}  // namespace

// Finds the folder by its place: for /a/Databases it is /a/Caches.
void forget_soundminer_cache_pictures(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  auto databases = sources::soundminer_databases_folder();
  if (!databases || !databases->has_parent_path()) return;
  const fs::path caches = databases->parent_path() / "Caches";
  if (!is_folder(caches)) return;
  forget_cache_pictures_in(caches, paths);
}

void forget_cache_pictures_in(const fs::path& caches, const std::vector<std::string>& paths) {
  if (paths.empty() || !is_folder(caches)) return;
  auto& log = logging::logger("velmara_lib::soundminer_cache");
  const auto& crypto = platform::crypto_library();
  if (!crypto) {
    log.warn("Soundminer caches: {}", crypto.error().message);
    return;
  }
  // Hashed once, up front, because the same list serves every table of every database.
  std::vector<std::string> hashes;
  hashes.reserve(paths.size());
  for (const auto& path : paths) hashes.push_back(path_hash(*crypto, path));
  std::int64_t forgotten = 0;
  for (const auto& cache : kCacheDatabases) {
    const fs::path file = caches / cache.file;
    // An absent cache is skipped before the open, without a log line.
    if (!is_regular(file)) continue;
    auto db = sqlite::Connection::open(file);
    if (!db) {
      log.warn("Soundminer cache {}: {}", file.string(), db.error().message);
      continue;
    }
    // Waits up to five seconds for a lock held elsewhere before a statement fails as busy.
    db->set_busy_timeout(5000);
    for (std::string_view table : cache.tables) {
      // 1200 hashes make three statements, of 500, 500 and 200 placeholders.
      for (std::size_t start = 0; start < hashes.size(); start += kCacheHashesPerStatement) {
        const std::size_t count = std::min(kCacheHashesPerStatement, hashes.size() - start);
        std::string sql = fmt::format("DELETE FROM \"{}\" WHERE filepathhash IN (", table);
        for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ", ?";
        sql += ")";
        auto statement = db->prepare(sql);
        Result<void> ran = statement ? Result<void>() : tl::unexpected(statement.error());
        // SQLite counts parameters from 1. The first failed bind ends the loop and leaves `ran`
        // holding its error, so the statement isn't run.
        for (std::size_t i = 0; ran && i < count; ++i)
          ran = statement->bind(static_cast<int>(i + 1), hashes[start + i]);
        if (ran) ran = statement->run();
        if (!ran) {
          log.debug("Soundminer cache {} {}: {}", cache.file, table, ran.error().message);
          // Gives up this group of hashes alone; the next group, table and database are still
          // tried.
          continue;
        }
        // Read straight after the run, since the count belongs to the latest statement.
        forgotten += db->changes();
      }
    }
  }
  log.info("Soundminer caches: forgot {} drawn pictures of {} changed files", forgotten, paths.size());
}

}  // namespace velmara::process
