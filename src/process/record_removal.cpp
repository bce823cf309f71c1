// The removal transaction.
#include "process/record_removal.h"

#include <tbb/task_group.h>

#include <algorithm>

#include "app/status.h"
#include "database/database.h"
#include "logging/log.h"
#include "process/removed_files.h"

namespace velmara::process {
namespace {

std::string delete_statement(std::size_t ids) {
  std::string sql = fmt::format("DELETE FROM {} WHERE recid IN (", database::kMetadataTable);
  for (std::size_t i = 0; i < ids; ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  return sql;
}

// The deletes, committed together.
Result<void> delete_records(const database::DbPool& pool, const std::vector<std::uint64_t>& records,
                            core::EventSink& sink) {
  auto connection = pool->acquire();
  if (!connection) return tl::unexpected(connection.error());
  sqlite::Connection& db = **connection;
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return tl::unexpected(begun.error());
  auto abandon = [&](Error error) -> Result<void> {
    (void)db.exec("ROLLBACK");
    return tl::unexpected(std::move(error));
  };

  const std::size_t total = records.size();
  std::optional<sqlite::Statement> full_chunk;
  for (std::size_t done = 0; done < total; done += kRemovalChunk) {
    const std::size_t count = std::min(kRemovalChunk, total - done);
    app::emit_status(sink, "Record Removal", static_cast<unsigned>(done * 100 / total),
                     fmt::format("Removing Records... {}/{}", done, total));
    std::optional<sqlite::Statement> last_chunk;
    std::optional<sqlite::Statement>& slot = count == kRemovalChunk ? full_chunk : last_chunk;
    if (!slot) {
      auto prepared = db.prepare(delete_statement(count));
      if (!prepared) return abandon(prepared.error());
      slot = std::move(*prepared);
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (auto bound = slot->bind(static_cast<int>(i + 1), static_cast<std::int64_t>(records[done + i]));
          !bound)
        return abandon(bound.error());
    }
    auto ran = slot->run();
    slot->reset();
    if (!ran) return abandon(ran.error());
  }
  if (auto committed = db.exec("COMMIT"); !committed) return abandon(committed.error());
  return {};
}

Result<void> read_remaining(const database::DbPool& pool, const std::vector<std::uint64_t>& records,
                            KeptFileCheck& check) {
  auto connection = pool->acquire();
  if (!connection) return tl::unexpected(connection.error());
  return check.read_remaining(**connection, records);
}

}  // namespace

Result<std::set<std::string>> remove_records_from_database(const database::DbPool& pool,
                                                           const std::vector<std::uint64_t>& records,
                                                           const RemovedFiles& files, core::EventSink& sink) {
  if (!pool) return tl::unexpected(database::config_error("No database connection available"));
  logging::logger("velmara_lib::database").debug("Removing records from database");
  // The staying records are read first; the file system is asked about them while the deletes run.
  KeptFileCheck check(files);
  if (auto read = read_remaining(pool, records, check); !read) return tl::unexpected(read.error());
  std::set<std::string> kept;
  tbb::task_group asking;
  asking.run([&] { kept = check.files_still_named(); });
  auto removed = delete_records(pool, records, sink);
  asking.wait();
  if (!removed) return tl::unexpected(removed.error());
  app::emit_status(sink, "Final Checks", 100, "Records successfully removed");
  app::emit_status(sink, "Record Removal", 100, "Records Removed Successfully");
  return kept;
}

}  // namespace velmara::process
