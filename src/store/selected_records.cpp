// Record ids to store paths through the Soundminer database; clearing their saved results.
#include "store/selected_records.h"

#include "platform/disk_spellings.h"
#include "platform/volume_paths.h"
#include "sources/database.h"
#include "sources/file_identity.h"
#include "store/row_access.h"

namespace velmara::store {

// Record ids to store paths through the open Soundminer database, 500 ids a query.
Result<std::vector<std::string>> record_store_paths(const sources::DbPool& pool,
                                                    const std::vector<std::uint64_t>& ids) {
  std::vector<std::string> paths;
  platform::DiskSpellings spellings;  // saved data is keyed by the disk's spelling
  auto connection = pool->acquire();
  if (!connection) return tl::unexpected(connection.error());
  // The text depends only on the list length. For 1,200 ids the loop below asks for 500, 500 and
  // 200 parameters, so the statement is prepared for two lengths.
  InListStatement statements(**connection, [](std::size_t count) {
    return fmt::format("SELECT filepath FROM {} WHERE recid IN ({})", sources::kMetadataTable,
                       joined_placeholders(count));
  });
  for (std::size_t start = 0; start < ids.size(); start += kPathsPerStatement) {
    std::size_t count = std::min(kPathsPerStatement, ids.size() - start);
    auto prepared = statements.for_paths(count);
    if (!prepared) return tl::unexpected(prepared.error());
    sqlite::Statement* stmt = *prepared;
    for (std::size_t i = 0; i < count; ++i) {
      // SQLite numbers parameters from 1, hence `i + 1`, and stores signed 64-bit integers, hence
      // the cast of the unsigned id.
      if (auto bound = stmt->bind(static_cast<int>(i + 1), static_cast<std::int64_t>(ids[start + i])); !bound)
        return tl::unexpected(bound.error());
    }
    // An id without a record yields no row, and rows come in the database's order. The result can
    // therefore be shorter than `ids` and must not be paired with it by index.
    for (;;) {
      auto row = stmt->step();
      if (!row) return tl::unexpected(row.error());
      if (!*row) break;
      std::string path = stmt->column_text(0);
      // The volume path is mapped before the disk's spelling is looked up, since that lookup needs
      // the path as it is mounted here. A path with no mapping goes on unchanged.
      if (auto mapped = platform::volumes_path_to_drive(path)) path = *mapped;
      paths.push_back(sources::normalize_path_text(platform::disk_path(path, spellings)));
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
  // The `fingerprint IS NOT NULL` test keeps the count honest: a path repeated in a later list, or
  // a row already cleared, is not counted again. A row saved with an empty fingerprint is not
  // NULL, so it is cleared and counted too.
  InListStatement clear_files(**connection, [](std::size_t count) {
    return fmt::format(
        "UPDATE files SET fingerprint = NULL, fingerprint_version = NULL, audio_hash = NULL\n"
        "             WHERE path IN ({}) AND fingerprint IS NOT NULL",
        joined_placeholders(count));
  });
  InListStatement drop_levels(**connection, [](std::size_t count) {
    return fmt::format("DELETE FROM levels WHERE path IN ({})", joined_placeholders(count));
  });
  std::uint64_t cleared = 0;
  for (std::size_t start = 0; start < paths.size(); start += kPathsPerStatement) {
    std::size_t count = std::min(kPathsPerStatement, paths.size() - start);
    // Both statements take the same slice of paths under the same parameter numbers, so one
    // binding loop serves the two.
    for (InListStatement* statements : {&clear_files, &drop_levels}) {
      auto prepared = statements->for_paths(count);
      if (!prepared) return tl::unexpected(prepared.error());
      sqlite::Statement* stmt = *prepared;
      for (std::size_t i = 0; i < count; ++i) {
        if (auto bound = stmt->bind(static_cast<int>(i + 1), paths[start + i]); !bound)
          return tl::unexpected(bound.error());
      }
      if (auto done = stmt->run(); !done) return tl::unexpected(done.error());
      // `changes()` reports the latest finished write, so it is read straight after the update and
      // before the delete replaces it. Deleted outlines stay out of the count.
      if (statements == &clear_files) cleared += static_cast<std::uint64_t>((*connection)->changes());
    }
  }
  if (auto committed = (*connection)->exec("COMMIT"); !committed) return tl::unexpected(committed.error());
  return cleared;
}

}  // namespace velmara::store
