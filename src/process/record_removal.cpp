// The removal transaction.
#include "process/record_removal.h"

#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <algorithm>

#include "app/status.h"
#include "logging/log.h"
#include "process/kept_file_check.h"
#include "sources/database.h"

namespace velmara::process {
namespace {

// The staying records are read in this many recid ranges at once, when they span this many ids.
constexpr std::uint64_t kReadRanges = 4;
// Compared with the distance between the lowest and highest recid, not with a row count, so a few
// rows with ids far apart are still read in several ranges.
constexpr std::uint64_t kReadRangeRows = 65'536;

std::string delete_statement(std::size_t ids) {
  std::string sql = fmt::format("DELETE FROM {} WHERE recid IN (", sources::kMetadataTable);
  for (std::size_t i = 0; i < ids; ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  return sql;
}

// The deletes, committed together; how many rows they removed.
Result<std::uint64_t> delete_records(const sources::DbPool& pool, const std::vector<std::uint64_t>& records,
                                     core::EventSink& sink) {
  auto connection = pool->acquire();
  if (!connection) return tl::unexpected(connection.error());
  sqlite::Connection& db = **connection;
  // IMMEDIATE takes the write lock at once, so a database that another writer holds fails here and
  // not halfway through the deletes.
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return tl::unexpected(begun.error());
  // Failures after BEGIN leave through here, so that the connection does not go back to the pool
  // with its transaction open. The caller gets the error that stopped the work, not the outcome of
  // the rollback.
  auto abandon = [&](Error error) -> Result<std::uint64_t> {
    (void)db.exec("ROLLBACK");
    return tl::unexpected(std::move(error));
  };

  const std::size_t total = records.size();
  std::uint64_t deleted = 0;
  std::optional<sqlite::Statement> full_chunk;
  for (std::size_t done = 0; done < total; done += kRemovalChunk) {
    const std::size_t count = std::min(kRemovalChunk, total - done);
    app::emit_status(sink, "Record Removal", static_cast<unsigned>(done * 100 / total),
                     fmt::format("Removing Records... {}/{}", done, total));
    std::optional<sqlite::Statement> last_chunk;
    // Full chunks share one prepared statement; a shorter last chunk needs its own number of
    // placeholders. 30,000 records run as 12,321, 12,321 and 5,358.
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
    // Reset comes before the result is checked: the next chunk binds the same statement again, and
    // after a failure it is no longer active when the rollback runs.
    slot->reset();
    if (!ran) return abandon(ran.error());
    // Counts rows, not ids: an id without a row, or one given twice, makes the sum smaller than
    // `total`.
    deleted += static_cast<std::uint64_t>(db.changes());
  }
  if (auto committed = db.exec("COMMIT"); !committed) return abandon(committed.error());
  return deleted;
}

}  // namespace

// The staying records' paths, read in recid ranges at the same time, each on its own connection.
Result<void> read_staying_records(const sources::DbPool& pool, KeptFileCheck& check) {
  std::int64_t first = 0;
  std::int64_t last = -1;
  {
    // This block ends before the ranges are read, so this thread does not hold a connection while
    // each range acquires its own.
    auto connection = pool->acquire();
    if (!connection) return tl::unexpected(connection.error());
    auto ends = (*connection)->prepare("SELECT MIN(recid), MAX(recid) FROM justinmetadata");
    if (!ends) return tl::unexpected(ends.error());
    auto row = ends->step();
    if (!row) return tl::unexpected(row.error());
    // MIN over an empty table still gives one row, holding NULL, so the null test is what tells
    // that there are no records.
    if (!*row || ends->is_null(0)) return {};
    first = ends->column_int(0);
    last = ends->column_int(1);
  }
  // Unsigned arithmetic, because the distance between a negative and a large recid may not fit a
  // signed 64-bit value. For recids 1 to 100,000 the span is 99,999 and the step 25,000, so the
  // ranges start at 1, 25,001, 50,001 and 75,001.
  const std::uint64_t span = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first);
  const std::uint64_t parts = span < kReadRangeRows ? 1 : kReadRanges;
  const std::uint64_t step = span / parts + 1;
  std::vector<Result<void>> read(parts);
  tbb::parallel_for(std::uint64_t{0}, parts, [&](std::uint64_t part) {
    auto connection = pool->acquire();
    if (!connection) {
      read[part] = tl::unexpected(connection.error());
      return;
    }
    const auto from = static_cast<std::int64_t>(static_cast<std::uint64_t>(first) + part * step);
    const auto to =
        part + 1 == parts ? last : static_cast<std::int64_t>(static_cast<std::uint64_t>(from) + step - 1);
    // Each range writes only its own slot of `read`, so the results need no lock.
    read[part] = check.read_remaining(**connection, from, to);
  });
  for (auto& done : read) {
    if (!done) return done;
  }
  check.finish_reading();
  return {};
}

Result<Removal> remove_records_from_database(const sources::DbPool& pool,
                                             const std::vector<std::uint64_t>& records,
                                             const RemovedFiles& files, core::EventSink& sink) {
  if (!pool) return tl::unexpected(sources::config_error("No database connection available"));
  logging::logger("velmara_lib::database").debug("Removing records from database");
  // The staying records are read first; the file system is asked about them while the deletes run.
  KeptFileCheck check(files, records);
  if (auto read = read_staying_records(pool, check); !read) return tl::unexpected(read.error());
  Removal removal;
  tbb::task_group asking;
  asking.run([&] { removal.kept = check.files_still_named(); });
  auto removed = delete_records(pool, records, sink);
  // Waits before the result of the deletes is looked at: the task writes into `removal` and reads
  // `check`, both locals, so returning early would leave it with dead references.
  asking.wait();
  if (!removed) return tl::unexpected(removed.error());
  removal.deleted = *removed;
  app::emit_status(sink, "Final Checks", 100, "Records successfully removed");
  app::emit_status(sink, "Record Removal", 100, "Records Removed Successfully");
  return removal;
}

}  // namespace velmara::process
