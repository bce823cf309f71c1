// The shared pattern of the rewriting steps and their record updates.
#include "process/conversions.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <map>
#include <span>

#include "app/status.h"
#include "audio/codecs/codec.h"
#include "audio/rewrite/trim_job.h"
#include "audio/split/split_mono.h"
#include "logging/log.h"
#include "process/cache_pictures.h"
#include "process/swap.h"
#include "sources/file_identity.h"
#include "store/row_access.h"

namespace velmara::process {
namespace {

auto& database_log() {
  return logging::logger("velmara_lib::database");
}

// The entries of a step by file: the first entry of each path runs the job, the ids of later
// entries with the same path follow its outcome.
template <class Entry>
struct ByFile {
  std::vector<Entry> jobs;
  std::map<std::uint64_t, std::vector<std::uint64_t>> also;  // job id -> ids of repeats

  explicit ByFile(const std::vector<Entry>& entries) {
    std::map<std::string, std::uint64_t> first_id;
    for (const auto& entry : entries) {
      auto [found, fresh] = first_id.try_emplace(entry.path, entry.id);
      if (fresh) {
        jobs.push_back(entry);
      } else if (found->second != entry.id) {
        also[found->second].push_back(entry.id);
      }
    }
  }
  // The ids a done job stands for, its own first.
  std::vector<std::uint64_t> ids_of(std::uint64_t id) const {
    std::vector<std::uint64_t> ids{id};
    if (auto more = also.find(id); more != also.end())
      ids.insert(ids.end(), more->second.begin(), more->second.end());
    return ids;
  }
};

// Runs `job(entry)` for each entry in batches, swapping each batch in, and sorts the outcomes.
template <class Entry, class Batch>
void run_batches(const std::vector<Entry>& jobs, const FileAction& originals, SwapJournal& journal,
                 Batch&& batch, std::vector<std::uint64_t>& done, std::vector<std::string>& failures,
                 std::string_view failure_line) {
  std::vector<RecordOutcome> outcomes;
  for (std::size_t start = 0; start < jobs.size(); start += kConversionBatch) {
    std::span<const Entry> slice(jobs.data() + start, std::min(kConversionBatch, jobs.size() - start));
    swap_staged_files(batch(slice), originals, outcomes, journal);
  }
  for (auto& outcome : outcomes) {
    if (auto* id = std::get_if<std::uint64_t>(&outcome)) {
      done.push_back(*id);
    } else {
      auto& text = std::get<std::string>(outcome);
      database_log().error(fmt::runtime(failure_line), text);
      failures.push_back(std::move(text));
    }
  }
}

template <class Entry>
std::vector<Result<rewrite::RewriteOutcome>> in_parallel(
    std::span<const Entry> slice, const std::function<Result<rewrite::RewriteOutcome>(const Entry&)>& job) {
  std::vector<Result<rewrite::RewriteOutcome>> results(slice.size());
  tbb::parallel_for(std::size_t{0}, slice.size(), [&](std::size_t i) { results[i] = job(slice[i]); });
  return results;
}

template <class Entry>
std::vector<std::string> done_paths(const std::vector<Entry>& entries,
                                    const std::vector<std::uint64_t>& done) {
  std::set<std::uint64_t> ids(done.begin(), done.end());
  std::vector<std::string> paths;
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    if (ids.count(entry.id) > 0 && seen.insert(entry.path).second) paths.push_back(entry.path);
  }
  return paths;
}

// The SQLite file whose records a step updates; empty when it updates none.
std::filesystem::path updated_database(const RemoveRecordsArgs& args, const sources::Database& open) {
  if (args.files_only || !open.pool || !open.url.starts_with(sources::kSqlitePrefix)) return {};
  return std::filesystem::path(open.url.substr(sources::kSqlitePrefix.size()));
}

template <class Entry>
void begin_journal_step(SwapJournal& journal, SwapKind kind, const RemoveRecordsArgs& args,
                        const sources::Database& open, const ByFile<Entry>& files) {
  journal.begin_step(kind, updated_database(args, open),
                     [&files](std::uint64_t id) { return files.ids_of(id); });
}

Result<bool> has_dirty_column(sqlite::Connection& db) {
  auto found = db.query_int("SELECT COUNT(*) FROM pragma_table_info('justinmetadata') WHERE name = '_Dirty'");
  if (!found) return tl::unexpected(found.error());
  return found->value_or(0) > 0;
}

// Runs `update(db, dirty)` inside one transaction on a connection of the pool; any failure rolls
// every change of the step back.
template <class Update>
Result<void> in_transaction(const sources::DbPool& pool, Update&& update) {
  if (!pool) return tl::unexpected(sources::config_error("No database connection available"));
  auto connection = pool->acquire();
  if (!connection) return tl::unexpected(connection.error());
  sqlite::Connection& db = **connection;
  auto dirty = has_dirty_column(db);
  if (!dirty) return tl::unexpected(dirty.error());
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return begun;
  Result<void> updated = update(db, *dirty);
  if (updated) updated = db.exec("COMMIT");
  if (!updated) (void)db.exec("ROLLBACK");
  return updated;
}

// The partner files of a split set that a record outside the removed ones still names.
std::optional<std::string> staying_partner(const sources::DbPool& pool,
                                           const std::set<std::uint64_t>& removed, const std::string& path) {
  auto members = split::monoset_siblings(path);
  if (!members || !pool) return std::nullopt;
  auto connection = pool->acquire();
  if (!connection) return std::nullopt;
  auto statement = (*connection)->prepare("SELECT recid FROM justinmetadata WHERE FilePath = ?");
  if (!statement) return std::nullopt;
  for (const auto& member : *members) {
    if (member == std::filesystem::path(path)) continue;
    (void)statement->bind(1, member.string());
    while (true) {
      auto row = statement->step();
      if (!row || !*row) break;
      if (removed.count(static_cast<std::uint64_t>(statement->column_int(0))) == 0) return member.string();
    }
    statement->reset();
  }
  return std::nullopt;
}

}  // namespace

Result<void> convert_dual_mono(const RemoveRecordsArgs& args, sources::Database& open, RunContext& context,
                               SwapJournal& journal, RemoveRecordsResult& result) {
  database_log().info("Cleaning up multi-mono files");
  database_log().info("{} Records Found", args.dual_mono.size());
  ByFile<DualMono> files(args.dual_mono);
  const std::set<std::uint64_t> removed(args.records.begin(), args.records.end());
  rewrite::MultimonoContext jobs_context{context.sink, files.jobs.size(), args.dual_mono_originals};
  std::vector<std::uint64_t> done_jobs;
  std::vector<std::string> failures;
  begin_journal_step(journal, SwapKind::mono, args, open, files);
  run_batches(
      files.jobs, args.dual_mono_originals, journal,
      [&](std::span<const DualMono> slice) {
        return in_parallel<DualMono>(slice, [&](const DualMono& entry) -> Result<rewrite::RewriteOutcome> {
          if (!args.files_only) {
            if (auto partner = staying_partner(open.pool, removed, entry.path))
              return fail(
                  "{}: its split partner {} belongs to a record that stays (split set left as it was)",
                  entry.path, *partner);
          }
          return rewrite::strip_multimono_job(jobs_context, entry);
        });
      },
      done_jobs, failures, "Strip multi-mono failed for {}");
  std::vector<std::uint64_t> done;
  for (auto id : done_jobs) {
    auto ids = files.ids_of(id);
    done.insert(done.end(), ids.begin(), ids.end());
  }
  database_log().info("SUMMARY: Total: {}, Successful: {}, Failed: {}", args.dual_mono.size(), done.size(),
                      failures.size());

  if (context.store) {
    std::vector<store::DualMonoRow> rows;
    for (const auto& path : done_paths(args.dual_mono, done)) {
      if (auto identity = sources::file_size_and_mtime(path))
        rows.push_back({identity->path, static_cast<std::int64_t>(identity->size), identity->mtime_ns, 0});
    }
    if (auto saved = store::save_dual_mono_results(context.store, rows); !saved)
      logging::logger("velmara_lib::database")
          .warn("Could not record converted files in velmara.sqlite: {}", saved.error().message);
  }
  forget_soundminer_cache_pictures(done_paths(args.dual_mono, done));

  if (!args.files_only && !done.empty()) {
    auto updated = in_transaction(open.pool, [&](sqlite::Connection& db, bool dirty) -> Result<void> {
      const std::string head = dirty ? "UPDATE justinmetadata SET Channels = 1, _Dirty = 1 "
                                     : "UPDATE justinmetadata SET Channels = 1 ";
      for (std::size_t start = 0; start < done.size(); start += kChannelUpdateChunk) {
        const std::size_t count = std::min(kChannelUpdateChunk, done.size() - start);
        std::string sql = head + " WHERE recid IN (";
        for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ",?";
        sql += ")";
        auto statement = db.prepare(sql);
        if (!statement) return tl::unexpected(statement.error());
        for (std::size_t i = 0; i < count; ++i) {
          if (auto bound =
                  statement->bind(static_cast<int>(i + 1), static_cast<std::int64_t>(done[start + i]));
              !bound)
            return bound;
        }
        if (auto ran = statement->run(); !ran) return ran;
        const std::size_t so_far = start + count;
        app::emit_status(context.sink, "Updating Channel Metadata",
                         static_cast<unsigned>(so_far * 100 / done.size()),
                         fmt::format("Updating Channel Metadata: {}/{}", so_far, done.size()));
      }
      return {};
    });
    if (!updated) {
      app::report_search_progress(context.sink, "Stripping Multi-Mono", 100,
                                  fmt::format("Error updating database: {}", updated.error().message));
      return updated;
    }
    app::emit_status(context.sink, "Stripping Multi-Mono", 100,
                     fmt::format("Updated {} records to mono", done.size()));
  }
  journal.finish_placed();
  app::report_search_progress(
      context.sink, "Stripping Multi-Mono", 100,
      fmt::format("Converted {} files to mono, {} failures", done.size(), failures.size()));
  result.converted = std::move(done);
  result.failed.insert(result.failed.end(), failures.begin(), failures.end());
  return {};
}

Result<void> trim_files(const RemoveRecordsArgs& args, sources::Database& open, RunContext& context,
                        SwapJournal& journal, RemoveRecordsResult& result) {
  database_log().info("Trimming silence: {} files, below {} dB, keeping {} s{}", args.trims.size(),
                      args.trim_db, args.trim_pad, args.trim_gaps ? ", gaps too" : "");
  ByFile<DualMono> files(args.trims);
  rewrite::TrimContext jobs_context{context.sink, files.jobs.size()};
  const rewrite::TrimSettings settings{args.trim_db, args.trim_pad, args.trim_gaps};
  std::vector<std::uint64_t> done_jobs;
  std::vector<std::string> failures;
  begin_journal_step(journal, SwapKind::trim, args, open, files);
  run_batches(
      files.jobs, args.trim_originals, journal,
      [&](std::span<const DualMono> slice) { return rewrite::trim_records(slice, settings, jobs_context); },
      done_jobs, failures, "Trim failed for {}");
  std::vector<TrimmedFile> trimmed;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> frames;
  for (auto id : done_jobs) {
    const double seconds = jobs_context.kept_seconds[id];
    const std::uint64_t kept_frames = jobs_context.kept_frames[id];
    for (auto each : files.ids_of(id)) {
      trimmed.push_back({each, seconds});
      frames.emplace_back(each, kept_frames);
    }
  }
  const std::uint64_t untrimmed = jobs_context.nothing_to_cut.load();
  database_log().info("Trim: {} trimmed, {} unchanged, {} failed", trimmed.size(), untrimmed,
                      failures.size());
  std::vector<std::uint64_t> done;
  for (const auto& file : trimmed) done.push_back(file.id);
  forget_soundminer_cache_pictures(done_paths(args.trims, done));

  if (!args.files_only && !trimmed.empty() && open.pool) {
    auto updated = in_transaction(open.pool, [&](sqlite::Connection& db, bool dirty) -> Result<void> {
      auto statement = db.prepare(
          dirty ? "UPDATE justinmetadata SET Duration = ?, TotalFrames = ?, _Dirty = 1 WHERE recid = ?"
                : "UPDATE justinmetadata SET Duration = ?, TotalFrames = ? WHERE recid = ?");
      if (!statement) return tl::unexpected(statement.error());
      for (std::size_t i = 0; i < trimmed.size(); ++i) {
        if (auto bound = statement->bind(1, codecs::format_duration(trimmed[i].seconds)); !bound)
          return bound;
        if (auto bound = statement->bind(2, static_cast<std::int64_t>(frames[i].second)); !bound)
          return bound;
        if (auto bound = statement->bind(3, static_cast<std::int64_t>(trimmed[i].id)); !bound) return bound;
        if (auto ran = statement->run(); !ran) return ran;
        statement->reset();
      }
      return {};
    });
    if (!updated) return updated;
  }
  journal.finish_placed();
  app::report_search_progress(context.sink, "Trimming Silence", 100,
                              fmt::format("Trimmed {} files, {} failures", trimmed.size(), failures.size()));
  result.trimmed = std::move(trimmed);
  result.untrimmed = untrimmed;
  result.failed.insert(result.failed.end(), failures.begin(), failures.end());
  return {};
}

Result<void> downsample_files(const RemoveRecordsArgs& args, sources::Database& open, RunContext& context,
                              SwapJournal& journal, RemoveRecordsResult& result) {
  database_log().info("Downsampling {} files", args.downsamples.size());
  ByFile<DownsampleJob> files(args.downsamples);
  rewrite::DownsampleContext jobs_context{context.sink, files.jobs.size()};
  std::vector<std::uint64_t> done_jobs;
  std::vector<std::string> failures;
  begin_journal_step(journal, SwapKind::downsample, args, open, files);
  run_batches(
      files.jobs, args.downsample_originals, journal,
      [&](std::span<const DownsampleJob> slice) {
        return in_parallel<DownsampleJob>(slice, [&](const DownsampleJob& job) {
          return rewrite::downsample_file_job(jobs_context, job, job.id);
        });
      },
      done_jobs, failures, "Downsample failed for {}");
  std::vector<DownsampledFile> downsampled;
  std::vector<std::uint64_t> frames;
  for (auto id : done_jobs) {
    const auto [rate, total] = jobs_context.results[id];
    for (auto each : files.ids_of(id)) {
      downsampled.push_back({each, rate});
      frames.push_back(total);
    }
  }
  database_log().info("Downsample: {} converted, {} failed", downsampled.size(), failures.size());
  std::vector<std::uint64_t> done;
  for (const auto& file : downsampled) done.push_back(file.id);
  forget_soundminer_cache_pictures(done_paths(args.downsamples, done));

  if (!args.files_only && !downsampled.empty() && open.pool) {
    auto updated = in_transaction(open.pool, [&](sqlite::Connection& db, bool dirty) -> Result<void> {
      auto statement = db.prepare(
          dirty ? "UPDATE justinmetadata SET SampleRate = ?, TotalFrames = ?, _Dirty = 1 WHERE recid = ?"
                : "UPDATE justinmetadata SET SampleRate = ?, TotalFrames = ? WHERE recid = ?");
      if (!statement) return tl::unexpected(statement.error());
      for (std::size_t i = 0; i < downsampled.size(); ++i) {
        if (auto bound = statement->bind(1, static_cast<std::int64_t>(downsampled[i].rate)); !bound)
          return bound;
        if (auto bound = statement->bind(2, static_cast<std::int64_t>(frames[i])); !bound) return bound;
        if (auto bound = statement->bind(3, static_cast<std::int64_t>(downsampled[i].id)); !bound)
          return bound;
        if (auto ran = statement->run(); !ran) return ran;
        statement->reset();
      }
      return {};
    });
    if (!updated) return updated;
  }
  journal.finish_placed();
  app::report_search_progress(
      context.sink, "Downsampling", 100,
      fmt::format("Downsampled {} files, {} failures", downsampled.size(), failures.size()));
  result.downsampled = std::move(downsampled);
  result.failed.insert(result.failed.end(), failures.begin(), failures.end());
  return {};
}

}  // namespace velmara::process
