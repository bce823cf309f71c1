// Record ids to store paths through the Soundminer database; clearing their saved results.
#include "velmara_db/selected_records.h"

#include "database/database.h"
#include "database/file_identity.h"
#include "platform/volume_paths.h"
#include "velmara_db/row_access.h"

namespace velmara::velmara_db {

// Record ids to store paths through the open Soundminer database, 500 ids a query.
Result<std::vector<std::string>> record_store_paths(const database::DbPool& pool,
                                                    const std::vector<std::uint64_t>& ids) {
  std::vector<std::string> paths;
  auto connection = pool->acquire();
  if (!connection) return tl::unexpected(connection.error());
  for (std::size_t start = 0; start < ids.size(); start += kPathsPerStatement) {
    std::size_t count = std::min(kPathsPerStatement, ids.size() - start);
    std::string list;
    // The ids are unsigned integers, so they can go straight into the SQL without quoting or
    // binding: 7, 8 and 9 become "7, 8, 9".
    for (std::size_t i = 0; i < count; ++i) list += fmt::format("{}{}", i == 0 ? "" : ", ", ids[start + i]);
    auto stmt = (*connection)
                    ->prepare(fmt::format("SELECT filepath FROM {} WHERE recid IN ({})",
                                          database::kMetadataTable, list));
    if (!stmt) return tl::unexpected(stmt.error());
    // Rows come in whatever order SQLite finds them, and an id without a record gives none, so the
    // result must not be matched to ids by position.
    for (;;) {
      auto row = stmt->step();
      if (!row) return tl::unexpected(row.error());
      if (!*row) break;
      std::string path = stmt->column_text(0);
      // A path without a drive mapping keeps its text; both kinds then go through the same
      // normalization.
      if (auto mapped = platform::volumes_path_to_drive(path)) path = *mapped;
      paths.push_back(database::normalize_path_text(path));
    }
  }
  return paths;
}

// Empties fingerprint, version and audio hash of the paths and drops their outlines, in one transaction.
Result<std::uint64_t> clear_saved_fingerprints(const PoolHandle& pool,
                                               const std::vector<std::string>& paths) {
  auto connection = pool->acquire();
  if (!connection) return tl::unexpected(connection.error());
  if (auto begun = (*connection)->exec("BEGIN"); !begun) return tl::unexpected(begun.error());
  std::uint64_t cleared = 0;
  // An empty list skips the loop, commits an empty transaction and returns 0.
  for (std::size_t start = 0; start < paths.size(); start += kPathsPerStatement) {
    std::size_t count = std::min(kPathsPerStatement, paths.size() - start);
    std::string placeholders = joined_placeholders(count);
    // Both statements use the same placeholder list, so one bind loop serves them. The UPDATE
    // passes over rows whose fingerprint is already NULL, while the DELETE covers the outlines of
    // the whole batch.
    for (std::string sql :
         {fmt::format("UPDATE files SET fingerprint = NULL, fingerprint_version = NULL, audio_hash "
                      "= NULL WHERE path IN ({}) AND fingerprint IS NOT NULL",
                      placeholders),
          fmt::format("DELETE FROM levels WHERE path IN ({})", placeholders)}) {
      auto stmt = (*connection)->prepare(sql);
      if (!stmt) return tl::unexpected(stmt.error());
      for (std::size_t i = 0; i < count; ++i) stmt->bind(static_cast<int>(i + 1), paths[start + i]);
      if (auto done = stmt->run(); !done) return tl::unexpected(done.error());
      // changes() reports the latest INSERT, UPDATE or DELETE, so it is read right after the
      // UPDATE and skipped after the DELETE. If 120 of 500 distinct paths have a fingerprint, this
      // adds 120, however many outlines go.
      if (sql.starts_with("UPDATE")) cleared += static_cast<std::uint64_t>((*connection)->changes());
    }
  }
  // The count is handed out only after the commit succeeds, so a caller never sees a number for
  // changes that were not kept.
  if (auto committed = (*connection)->exec("COMMIT"); !committed) return tl::unexpected(committed.error());
  return cleared;
}

}  // namespace velmara::velmara_db
