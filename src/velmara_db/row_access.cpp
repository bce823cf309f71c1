// Placeholders, outline reads in batches of 500 paths, index test and the dual-mono upsert.
#include "velmara_db/row_access.h"

#include <unordered_map>

namespace velmara::velmara_db {

namespace {
// Reads and writes rows of the saved-audio-data store by path, treating saved data as current only
// while the file's size and mtime are unchanged. The outline read compares that pair in C++ after
// its query, while the upsert compares it inside SQL through this condition, where files is the
// stored row and excluded the incoming one. The functions that run SQL borrow a pooled connection
// for their whole run. Loading and saving hand errors back as values, but the index test turns a
// failure into false.
constexpr const char* kSameFile = "files.size = excluded.size AND files.mtime_ns = excluded.mtime_ns";
}

std::vector<std::string> sql_placeholders(std::size_t n) {
  return std::vector<std::string>(n, "?");
}

std::string joined_placeholders(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "?" : ", ?";
  return text;
}

Result<std::map<std::string, std::vector<std::uint8_t>>> load_level_outlines(
    const PoolHandle& pool, const std::vector<FileIdentity>& identities) {
  std::map<std::string, std::vector<std::uint8_t>> outlines;
  if (identities.empty()) return outlines;
  auto connection = pool->acquire();
  if (!connection) return tl::unexpected(connection.error());
  // With 1200 identities the loop runs statements for 500, 500 and 200 paths, so the placeholders
  // are built anew for each batch.
  for (std::size_t start = 0; start < identities.size(); start += kPathsPerStatement) {
    std::size_t count = std::min(kPathsPerStatement, identities.size() - start);
    std::unordered_map<std::string_view, const FileIdentity*> batch;
    auto stmt = (*connection)
                    ->prepare(fmt::format("SELECT path, size, mtime_ns, data FROM levels WHERE path IN ({})",
                                          joined_placeholders(count)));
    if (!stmt) return tl::unexpected(stmt.error());
    for (std::size_t i = 0; i < count; ++i) {
      const FileIdentity& identity = identities[start + i];
      // The key is a view into the caller's identity, which outlives the batch. If a path occurs
      // twice in one batch, the later identity replaces the earlier one and decides the match.
      batch[identity.path] = &identity;
      if (auto bound = stmt->bind(static_cast<int>(i + 1), identity.path); !bound) {
        return tl::unexpected(bound.error());
      }
    }
    for (;;) {
      auto row = stmt->step();
      if (!row) return tl::unexpected(row.error());
      if (!*row) break;
      std::string path = stmt->column_text(0);
      auto found = batch.find(path);
      if (found == batch.end()) continue;
      // The query selects by path alone, so a row with another size or mtime is dropped here and
      // its path is simply absent from the result.
      if (found->second->size != stmt->column_int(1) || found->second->mtime_ns != stmt->column_int(2))
        continue;
      outlines[path] = stmt->column_blob(3);
    }
  }
  return outlines;
}

bool index_exists(const PoolHandle& pool) {
  if (!pool) return false;
  auto connection = pool->acquire();
  if (!connection) return false;
  auto stmt = (*connection)->prepare("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?");
  if (!stmt || !stmt->bind(1, std::string_view(kLookupIndexName))) return false;
  auto row = stmt->step();
  // count(*) yields a row even when nothing matches, so the number decides, not the presence of a
  // row.
  return row && *row && stmt->column_int(0) > 0;
}

std::string files_table_expr(const PoolHandle& pool) {
  // SQLite refuses to prepare a statement whose INDEXED BY names an absent index, so the hint
  // depends on the test.
  return index_exists(pool) ? fmt::format("files INDEXED BY {}", kLookupIndexName) : "files";
}

Result<void> save_dual_mono_results(const PoolHandle& pool, const std::vector<DualMonoRow>& rows) {
  if (rows.empty()) return {};
  auto connection = pool->acquire();
  if (!connection) return tl::unexpected(connection.error());
  if (auto begun = (*connection)->exec("BEGIN"); !begun) return begun;
  // Expressions in DO UPDATE see the row as it was before the update, so setting size and mtime_ns
  // here doesn't disturb the CASE tests. CASE without ELSE gives NULL: a stored size of 100
  // against an incoming 120 empties the three fields, while an equal pair keeps them.
  const std::string sql = fmt::format(
      "INSERT INTO files (path, size, mtime_ns, dual_mono) VALUES (?, ?, ?, ?)\n"
      "             ON CONFLICT (path) DO UPDATE SET\n"
      "                 fingerprint = CASE WHEN {0} THEN files.fingerprint END,\n"
      "                 fingerprint_version = CASE WHEN {0} THEN files.fingerprint_version END,\n"
      "                 audio_hash = CASE WHEN {0} THEN files.audio_hash END,\n"
      "                 size = excluded.size, mtime_ns = excluded.mtime_ns,\n"
      "                 dual_mono = excluded.dual_mono",
      kSameFile);
  auto stmt = (*connection)->prepare(sql);
  if (!stmt) return tl::unexpected(stmt.error());  // the pool rolls back on return
  for (const auto& row : rows) {
    // The statement is compiled once and reused; SQLite rejects binds on a statement that was
    // stepped and not reset.
    stmt->reset();
    stmt->bind(1, row.path);
    stmt->bind(2, row.size);
    stmt->bind(3, row.mtime_ns);
    stmt->bind(4, row.dual_mono);
    if (auto done = stmt->run(); !done) return done;
  }
  return (*connection)->exec("COMMIT");
}

}  // namespace velmara::velmara_db
