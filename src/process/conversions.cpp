// The shared pattern of the rewriting steps and their record updates.
#include "process/conversions.h"

#include <sys/stat.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <map>
#include <span>

#include "app/status.h"
#include "audio/codecs/codec.h"
#include "audio/rewrite/trim_job.h"
#include "audio/split/split_mono.h"
#include "logging/log.h"
#include "platform/disk_spellings.h"
#include "process/audio_files.h"
#include "process/cache_pictures.h"
#include "process/kept_file_check.h"
#include "process/record_removal.h"
#include "process/shown_rows.h"
#include "process/swap.h"
#include "sources/file_identity.h"
#include "store/row_access.h"

namespace velmara::process {
namespace {

auto& database_log() {
  return logging::logger("velmara_lib::database");
}

// The file a path reaches as a key: its device and inode, or its text when it can't be looked at.
std::string file_key(const std::string& path) {
  // stat follows links, so a link and its target get the same key, as do two hard links. The
  // "text:" and "file:" prefixes keep a path's text from being taken for a device and inode pair.
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return "text:" + path;
  return fmt::format("file:{}:{}", facts.st_dev, facts.st_ino);
}

// lstat looks at the entry itself, so a link whose target is gone still counts as a link.
bool is_link(const std::string& path) {
  struct stat facts {};
  return ::lstat(path.c_str(), &facts) == 0 && S_ISLNK(facts.st_mode);
}

// The entries of a step by the file they reach: one entry of each file runs the job (the first
// that names it by a path of its own rather than through a link), the ids of the others follow
// its outcome, and so do the records outside the step that reach the job's files.
template <class Entry>
struct ByFile {
  // One entry per file, in the order the files first appear in the step. follow_step_records later
  // cuts this list down to the jobs that may run.
  std::vector<Entry> jobs;
  std::map<std::uint64_t, std::vector<std::uint64_t>> also;  // job id -> ids that follow it

  // Example: entries 1 (/a/link.wav, a link to x.wav), 2 (/a/x.wav) and 3 (/a/y.wav) give the jobs
  // 2 and 3, with id 1 following job 2. Without the grouping, x.wav would be rewritten twice,
  // perhaps by two tasks at once.
  explicit ByFile(const std::vector<Entry>& entries) {
    std::map<std::string, std::vector<const Entry*>> by_key;
    // The map sorts by key text, so the order of first appearance is kept apart.
    std::vector<std::string> order;
    for (const auto& entry : entries) {
      auto& group = by_key[file_key(entry.path)];
      if (group.empty()) order.push_back(file_key(entry.path));
      group.push_back(&entry);
    }
    for (const auto& key : order) {
      const auto& group = by_key[key];
      // Stands when every path of the group is a link.
      const Entry* runs = group.front();
      for (const Entry* entry : group) {
        if (!is_link(entry->path)) {
          runs = entry;
          break;
        }
      }
      jobs.push_back(*runs);
      for (const Entry* entry : group)
        if (entry != runs) follow(runs->id, entry->id);
    }
  }
  void follow(std::uint64_t job, std::uint64_t id) {
    // follow_records passes in all records that reach a file, the job's own among them. Dropping
    // that one and the repeats makes ids_of name each id once for a job.
    if (id == job) return;
    auto& ids = also[job];
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  // The ids a done job stands for, its own first.
  std::vector<std::uint64_t> ids_of(std::uint64_t id) const {
    std::vector<std::uint64_t> ids{id};
    if (auto more = also.find(id); more != also.end())
      ids.insert(ids.end(), more->second.begin(), more->second.end());
    return ids;
  }
};

// A step's files and the members of their split sets.
template <class Entry>
std::vector<std::string> files_and_members(const std::vector<Entry>& jobs) {
  // The list covers set members for every step, even the mono step that doesn't rewrite them,
  // because staying_partner asks which records reach the partners.
  std::vector<std::string> paths;
  for (const auto& job : jobs) {
    paths.push_back(job.path);
    if (auto members = split::monoset_siblings(job.path))
      for (const auto& member : *members) paths.push_back(member.string());
  }
  return paths;
}

// Which records reach each file a step rewrites, read before its jobs run. Unknown: the reason
// the records could not be read (every file of the step is then left as it was).
struct StepRecords {
  // When this is set, `by_path` may be empty or lack the records found through links, so it has to
  // be checked before by_path is relied on.
  std::optional<std::string> unreadable;
  std::map<std::string, CandidateReach> by_path;

  // Null means that the path was not looked up, not that no record reaches it. The lookup is by
  // exact text, so callers must pass the path as files_and_members gave it.
  const CandidateReach* of(const std::string& path) const {
    auto found = by_path.find(path);
    return found == by_path.end() ? nullptr : &found->second;
  }
};

// The recids of the records whose FilePath is one of `links`, added to the reach that found them.
Result<void> read_link_records(const sources::DbPool& pool, std::map<std::string, CandidateReach>& by_path) {
  // Maps a link's path to the reaches that want it; one link can serve several files. The pointers
  // stay valid because a std::map doesn't move its values and none are added or removed here.
  // std::less<> lets the loop below search with a string view, without building a string for each
  // row.
  std::map<std::string, std::vector<CandidateReach*>, std::less<>> wanted;
  for (auto& [path, reach] : by_path)
    for (const auto& link : reach.links) wanted[link].push_back(&reach);
  if (wanted.empty()) return {};
  auto connection = pool->acquire();
  if (!connection) return tl::unexpected(connection.error());
  // Reads the whole table once and compares in memory, so the cost does not grow by a query per
  // link.
  auto statement = (*connection)->prepare("SELECT recid, FilePath FROM justinmetadata");
  if (!statement) return tl::unexpected(statement.error());
  while (true) {
    auto row = statement->step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) break;
    // A record without a FilePath can't name a link.
    if (statement->is_null(1)) continue;
    auto found = wanted.find(statement->column_text_view(1));
    if (found == wanted.end()) continue;
    for (auto* reach : found->second) reach->records.insert(statement->column_int(0));
  }
  return {};
}

// Has to run before the jobs: it looks at the files as they stand, and the swaps replace them. The
// files are looked at first, then read_staying_records passes the table's records through the
// check, and last the records that name a file through a link are added.
StepRecords step_records(const sources::DbPool& pool, const std::vector<std::string>& paths) {
  StepRecords out;
  if (!pool || paths.empty()) return out;
  const RemovedFiles files = look_at_files(paths);
  KeptFileCheck check(files, {});
  if (auto read = read_staying_records(pool, check); !read) {
    out.unreadable = read.error().message;
    return out;
  }
  auto reach = check.reach();
  // reach() answers in the order of files.expanded, so the same index pairs a path with its
  // records.
  for (std::size_t i = 0; i < files.expanded.size(); ++i)
    out.by_path.emplace(files.expanded[i], std::move(reach[i]));
  // A failure here leaves by_path filled but without the link records; setting `unreadable` makes
  // follow_records refuse the whole step rather than miss a record.
  if (auto linked = read_link_records(pool, out.by_path); !linked) out.unreadable = linked.error().message;
  return out;
}

std::string unreadable_text(const std::string& path, const std::string& reason) {
  return fmt::format(
      "{}: the records that name this file couldn't be read ({}), so the file was left as it was", path,
      reason);
}

// Concerns one file whose reach is unknown, where unreadable_text is for a read that failed for
// the whole step.
std::string untold_text(const std::string& path, const std::string& reason) {
  return fmt::format(
      "{}: whether a record that stays names this file couldn't be told ({}), so the file was left as it was",
      path, reason);
}

// Whether a job's file is not an audio file: one that stands but is not a regular file (a folder, a
// device, a pipe, a socket), a link that reaches no file, or a regular file that no decoder
// recognises. A missing file or one that can't be read is the job's to report.
bool not_audio(const std::string& path) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) {
    // Saved at once, because the lstat below can overwrite errno.
    const int error = errno;
    struct stat entry {};
    // ELOOP is a chain of links that doesn't end. ENOENT with an entry that lstat does find is a
    // link to nothing. With ENOENT and no entry the file is missing, and the answer is false, so
    // the job runs and reports it.
    return error == ELOOP || (error == ENOENT && ::lstat(path.c_str(), &entry) == 0);
  }
  if (!S_ISREG(facts.st_mode)) return true;
  auto audio = is_audio_file(path);
  // An error from is_audio_file gives false as well: an unreadable file is not called "not audio"
  // but goes on to its job.
  return audio && !*audio;
}

std::string not_audio_text(const std::string& path) {
  return fmt::format("{} is not an audio file; it was left as it is", path);
}

// Adds the records that reach the job's files to the ids that follow it; a failure text when one of
// them can't be told. `files` are the job's path and, where they are rewritten too, its members.
template <class Entry>
std::optional<std::string> follow_records(ByFile<Entry>& by_file, const StepRecords& records,
                                          const Entry& job, const std::vector<std::string>& files) {
  // Comes first, since the map can't be relied on when the read failed.
  if (records.unreadable) return unreadable_text(job.path, *records.unreadable);
  for (const auto& file : files) {
    const CandidateReach* reach = records.of(file);
    if (reach == nullptr) continue;
    // Ids already added for an earlier file of the set stay in `also`, without effect: the job is
    // left out of the step, and ids_of is asked about jobs that ran.
    if (reach->unknown) return untold_text(job.path, *reach->unknown);
    // In a database search the entries' ids are recids, so a record found here can stand beside
    // them and is updated by the same statements.
    for (auto recid : reach->records) by_file.follow(job.id, static_cast<std::uint64_t>(recid));
  }
  return std::nullopt;
}

// The files a job rewrites: its own, and for trimming and downsampling every member of its set.
std::vector<std::string> rewritten_files(const std::string& path, bool members_too) {
  std::vector<std::string> files{path};
  if (!members_too) return files;
  if (auto members = split::monoset_siblings(path))
    for (const auto& member : *members) files.push_back(member.string());
  return files;
}

// Finds the records that follow each job of the step (none in a folder search) and leaves out
// the jobs whose records can't be told, with their failure texts (logged with `failure_line`).
template <class Entry>
std::vector<std::string> follow_step_records(ByFile<Entry>& by_file, const StepRecords& records,
                                             bool members_too, std::string_view failure_line) {
  // These texts open the step's failure list; run_batches later adds the failures of the jobs that
  // ran.
  std::vector<std::string> refused;
  std::vector<Entry> runnable;
  // char and not bool: a vector<bool> packs its elements into shared bytes, and tasks writing
  // neighbouring ones would race.
  std::vector<char> other_kind(by_file.jobs.size(), 0);
  // Only the probing of files runs in parallel. The loop after it changes by_file and writes the
  // log, so it runs in one thread and in job order.
  tbb::parallel_for(std::size_t{0}, by_file.jobs.size(),
                    [&](std::size_t i) { other_kind[i] = not_audio(by_file.jobs[i].path) ? 1 : 0; });
  for (std::size_t i = 0; i < by_file.jobs.size(); ++i) {
    const Entry& job = by_file.jobs[i];
    std::optional<std::string> failed;
    if (other_kind[i]) {
      failed = not_audio_text(job.path);
    } else {
      failed = follow_records(by_file, records, job, rewritten_files(job.path, members_too));
    }
    if (failed) {
      database_log().error(fmt::runtime(failure_line), *failed);
      refused.push_back(std::move(*failed));
    } else {
      runnable.push_back(job);
    }
  }
  // Replaced after the loop, as `job` refers to elements of the old list.
  by_file.jobs = std::move(runnable);
  return refused;
}

template <class Entry>
StepRecords records_of_step(const RemoveRecordsArgs& args, const sources::Database& open,
                            const ByFile<Entry>& files) {
  // Ids of a folder search name no records. The empty StepRecords makes every lookup null, so no
  // follower is added and nothing is refused for its records.
  if (args.files_only) return {};
  return step_records(open.pool, files_and_members(files.jobs));
}

// Runs `job(entry)` for each entry in batches, swapping each batch in, and sorts the outcomes.
template <class Entry, class Batch>
void run_batches(const std::vector<Entry>& jobs, const FileAction& originals, SwapJournal& journal,
                 Batch&& batch, std::vector<std::uint64_t>& done, std::vector<std::string>& failures,
                 std::string_view failure_line) {
  // Gathers the outcomes of all batches. Each batch is swapped in before the next one starts, so
  // staged files don't pile up over the whole step.
  std::vector<RecordOutcome> outcomes;
  for (std::size_t start = 0; start < jobs.size(); start += kConversionBatch) {
    // The last span may be shorter: 10 jobs in batches of 4 would give 4, 4 and 2.
    std::span<const Entry> slice(jobs.data() + start, std::min(kConversionBatch, jobs.size() - start));
    swap_staged_files(batch(slice), originals, outcomes, journal);
  }
  for (auto& outcome : outcomes) {
    // An outcome holds either the id of a finished job or the text of a failure, and one failure
    // doesn't stop the others.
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
  // Sized beforehand so that each task writes its own slot: no lock is needed, and the results
  // keep the order of the slice whichever task ends first.
  std::vector<Result<rewrite::RewriteOutcome>> results(slice.size());
  tbb::parallel_for(std::size_t{0}, slice.size(), [&](std::size_t i) { results[i] = job(slice[i]); });
  return results;
}

template <class Entry>
std::vector<std::string> done_paths(const std::vector<Entry>& entries,
                                    const std::vector<std::uint64_t>& done) {
  // Keeps the order of the entries and gives each path text once, even when several done ids share
  // it.
  std::set<std::uint64_t> ids(done.begin(), done.end());
  std::vector<std::string> paths;
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    if (ids.count(entry.id) > 0 && seen.insert(entry.path).second) paths.push_back(entry.path);
  }
  return paths;
}

// The FilePath texts of `ids`; a failed read is logged and gives what was read.
std::vector<std::string> record_paths(const sources::DbPool& pool, const std::vector<std::uint64_t>& ids) {
  std::vector<std::string> paths;
  if (!pool || ids.empty()) return paths;
  auto read = [&]() -> Result<void> {
    auto connection = pool->acquire();
    if (!connection) return tl::unexpected(connection.error());
    return for_each_row_of(**connection, "FilePath", "recid", ids, [&](const sqlite::Statement& row) {
      if (!row.is_null(0)) paths.emplace_back(row.column_text_view(0));
    });
  };
  // Only a warning, because the files are already converted by now and these paths serve just to
  // forget old pictures.
  if (auto done = read(); !done)
    database_log().warn("Could not read the paths of the records that follow the converted files: {}",
                        done.error().message);
  return paths;
}

// The paths Soundminer keys the pictures of the done records by: the texts of the step's entries,
// and the FilePath of each record outside them that followed a converted file.
template <class Entry>
std::vector<std::string> picture_paths(const std::vector<Entry>& entries,
                                       const std::vector<std::uint64_t>& done, const RemoveRecordsArgs& args,
                                       const sources::Database& open) {
  // Example: entries 5 and 7 were sent and 5, 7 and 12 are done. The texts of 5 and 7 come from
  // the entries; 12 followed one of their files, so its FilePath is read from the database.
  std::vector<std::string> paths = done_paths(entries, done);
  if (args.files_only) return paths;
  std::set<std::uint64_t> sent;
  for (const auto& entry : entries) sent.insert(entry.id);
  std::vector<std::uint64_t> followers;
  for (auto id : std::set<std::uint64_t>(done.begin(), done.end()))
    if (sent.count(id) == 0) followers.push_back(id);
  std::set<std::string> seen(paths.begin(), paths.end());
  for (auto& path : record_paths(open.pool, followers))
    if (seen.insert(path).second) paths.push_back(std::move(path));
  return paths;
}

// The SQLite file whose records a step updates; empty when it updates none.
std::filesystem::path updated_database(const RemoveRecordsArgs& args, const sources::Database& open) {
  // Cutting off the prefix leaves the file's path. A database of another kind gives an empty path
  // too.
  if (args.files_only || !open.pool || !open.url.starts_with(sources::kSqlitePrefix)) return {};
  return std::filesystem::path(open.url.substr(sources::kSqlitePrefix.size()));
}

template <class Entry>
void begin_journal_step(SwapJournal& journal, SwapKind kind, const RemoveRecordsArgs& args,
                        const sources::Database& open, const ByFile<Entry>& files) {
  // The callback holds `files` by reference and is asked for ids during the step, so `files` has
  // to outlive its use. It turns a job's id into all the ids whose records change with that file.
  journal.begin_step(kind, updated_database(args, open),
                     [&files](std::uint64_t id) { return files.ids_of(id); });
}

// The updates name _Dirty only where it exists, because SQLite refuses to prepare a statement with
// an unknown column.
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
  // IMMEDIATE takes the write lock at the start, so a database locked by another writer fails
  // here, before any record has been changed.
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return begun;
  Result<void> updated = update(db, *dirty);
  // A failed COMMIT falls through to the same rollback as a failed update.
  if (updated) updated = db.exec("COMMIT");
  // The result of the rollback is dropped so that the caller gets the first error.
  if (!updated) (void)db.exec("ROLLBACK");
  return updated;
}

// Why a split set must stay as it is: a partner file that a record outside the removed ones
// reaches, or may reach.
std::optional<std::string> staying_partner(const StepRecords& records, const std::set<std::uint64_t>& removed,
                                           const std::string& path) {
  // Gives a reason to refuse the job, or nothing when the file has no split set or all its
  // partners may go. The partners count because the job deals with the set and not just with the
  // file at `path`.
  auto members = split::monoset_siblings(path);
  if (!members) return std::nullopt;
  if (records.unreadable) return unreadable_text(path, *records.unreadable);
  for (const auto& member : *members) {
    // The set's list can hold the file itself, whose own record is the one being converted.
    if (member == std::filesystem::path(path)) continue;
    const CandidateReach* reach = records.of(member.string());
    if (reach == nullptr) continue;
    // A partner reached through a link counts as staying whatever the ids say. Otherwise one id
    // outside `removed` is enough: with records 4 and 9 and only 4 removed, 9 stays and the set is
    // left alone.
    const bool stays = !reach->links.empty() ||
                       std::any_of(reach->records.begin(), reach->records.end(), [&](std::int64_t recid) {
                         return removed.count(static_cast<std::uint64_t>(recid)) == 0;
                       });
    if (stays)
      return fmt::format("{}: its split partner {} belongs to a record that stays (split set left as it was)",
                         path, member.string());
    // Asked last, so that a record known to stay gives the more exact reason.
    if (reach->unknown) return untold_text(path, *reach->unknown);
  }
  return std::nullopt;
}

template <class Entry>
std::vector<Entry> on_disk(const std::vector<Entry>& entries, platform::DiskSpellings& spellings) {
  // Works on a copy, each task changing its own element. The texts in `args` must stay as they
  // were sent, because picture_paths needs them later.
  std::vector<Entry> found(entries);
  tbb::parallel_for(std::size_t{0}, found.size(),
                    [&](std::size_t i) { found[i].path = platform::disk_path(found[i].path, spellings); });
  return found;
}

}  // namespace

// One set of spellings serves all three lists. Without strip_dual_mono the first list stays empty,
// even if entries were sent.
StepEntries entries_on_disk(const RemoveRecordsArgs& args) {
  platform::DiskSpellings spellings;
  StepEntries entries;
  if (args.strip_dual_mono) entries.dual_mono = on_disk(args.dual_mono, spellings);
  entries.trims = on_disk(args.trims, spellings);
  entries.downsamples = on_disk(args.downsamples, spellings);
  return entries;
}

// The files are swapped first, then the records updated in one transaction, and the journal step
// is finished last. A file that fails adds a text to result.failed and the step goes on; a failed
// database update ends it with an error, before `result` is touched.
Result<void> convert_dual_mono(const RemoveRecordsArgs& args, const std::vector<DualMono>& entries,
                               sources::Database& open, RunContext& context, SwapJournal& journal,
                               RemoveRecordsResult& result) {
  database_log().info("Cleaning up multi-mono files");
  database_log().info("{} Records Found", entries.size());
  ByFile<DualMono> files(entries);
  const std::set<std::uint64_t> removed(args.records.begin(), args.records.end());
  const StepRecords records = records_of_step(args, open, files);
  std::vector<std::string> failures =
      follow_step_records(files, records, false, "Strip multi-mono failed for {}");
  // Built after follow_step_records has dropped the refused jobs, so the total passed on is the
  // number that will run.
  rewrite::MultimonoContext jobs_context{context.sink, files.jobs.size(), args.dual_mono_originals};
  std::vector<std::uint64_t> done_jobs;
  // Must come before run_batches, which hands the journal to the swaps.
  begin_journal_step(journal, SwapKind::mono, args, open, files);
  run_batches(
      files.jobs, args.dual_mono_originals, journal,
      [&](std::span<const DualMono> slice) {
        return in_parallel<DualMono>(slice, [&](const DualMono& entry) -> Result<rewrite::RewriteOutcome> {
          // Checked inside the job, so that a refused set fails alone and its batch goes on.
          if (!args.files_only) {
            if (auto partner = staying_partner(records, removed, entry.path)) return fail_text(*partner);
          }
          return rewrite::strip_multimono_job(jobs_context, entry);
        });
      },
      done_jobs, failures, "Strip multi-mono failed for {}");
  // Widens the finished jobs to every record that shares their files: jobs 1 and 3, with 2
  // following 1, become 1, 2, 3. The counts reported below are of these ids.
  std::vector<std::uint64_t> done;
  for (auto id : done_jobs) {
    auto ids = files.ids_of(id);
    done.insert(done.end(), ids.begin(), ids.end());
  }
  database_log().info("SUMMARY: Total: {}, Successful: {}, Failed: {}", entries.size(), done.size(),
                      failures.size());

  // Size and time are read after the swap, so each row describes the converted file. A failed save
  // is only logged and doesn't undo the conversion.
  if (context.store) {
    std::vector<store::DualMonoRow> rows;
    for (const auto& path : done_paths(entries, done)) {
      if (auto identity = sources::file_size_and_mtime(path))
        rows.push_back({identity->path, static_cast<std::int64_t>(identity->size), identity->mtime_ns, 0});
    }
    if (auto saved = store::save_dual_mono_results(context.store, rows); !saved)
      logging::logger("velmara_lib::database")
          .warn("Could not record converted files in velmara.sqlite: {}", saved.error().message);
  }
  // Soundminer keys its pictures by each record's own text.
  forget_soundminer_cache_pictures(picture_paths(args.dual_mono, done, args, open));

  if (!args.files_only && !done.empty()) {
    auto updated = in_transaction(open.pool, [&](sqlite::Connection& db, bool dirty) -> Result<void> {
      const std::string head = dirty ? "UPDATE justinmetadata SET Channels = 1, _Dirty = 1 "
                                     : "UPDATE justinmetadata SET Channels = 1 ";
      // All chunks run inside one transaction, so when a later one fails the earlier ones are
      // rolled back with it.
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
        // Multiplied before dividing, or whole-number division would give 0 until the end: 500 of
        // 2000 is 50000 / 2000 = 25. `done` isn't empty here, so the divisor isn't zero.
        const std::size_t so_far = start + count;
        app::emit_status(context.sink, "Updating Channel Metadata",
                         static_cast<unsigned>(so_far * 100 / done.size()),
                         fmt::format("Updating Channel Metadata: {}/{}", so_far, done.size()));
      }
      return {};
    });
    // Returns without finish_placed: the files are swapped but the records still hold their old
    // values, so the journal step must not be closed.
    if (!updated) {
      app::report_search_progress(context.sink, "Stripping Multi-Mono", 100,
                                  fmt::format("Error updating database: {}", updated.error().message));
      return updated;
    }
    app::emit_status(context.sink, "Stripping Multi-Mono", 100,
                     fmt::format("Updated {} records to mono", done.size()));
  }
  // Reached once the records are committed or when none had to change.
  journal.finish_placed();
  app::report_search_progress(
      context.sink, "Stripping Multi-Mono", 100,
      fmt::format("Converted {} files to mono, {} failures", done.size(), failures.size()));
  result.converted = std::move(done);
  result.failed.insert(result.failed.end(), failures.begin(), failures.end());
  return {};
}

// Follows the order of convert_dual_mono, but every member of a split set is rewritten, so the
// records of the partners follow the job and get the new length too.
Result<void> trim_files(const RemoveRecordsArgs& args, const std::vector<DualMono>& entries,
                        sources::Database& open, RunContext& context, SwapJournal& journal,
                        RemoveRecordsResult& result) {
  database_log().info("Trimming silence: {} files, below {} dB, keeping {} s{}", entries.size(), args.trim_db,
                      args.trim_pad, args.trim_gaps ? ", gaps too" : "");
  ByFile<DualMono> files(entries);
  const StepRecords records = records_of_step(args, open, files);
  std::vector<std::string> failures = follow_step_records(files, records, true, "Trim failed for {}");
  rewrite::TrimContext jobs_context{context.sink, files.jobs.size()};
  const rewrite::TrimSettings settings{args.trim_db, args.trim_pad, args.trim_gaps};
  std::vector<std::uint64_t> done_jobs;
  begin_journal_step(journal, SwapKind::trim, args, open, files);
  run_batches(
      files.jobs, args.trim_originals, journal,
      [&](std::span<const DualMono> slice) { return rewrite::trim_records(slice, settings, jobs_context); },
      done_jobs, failures, "Trim failed for {}");
  std::vector<TrimmedFile> trimmed;
  // Runs parallel to `trimmed`: both are filled in the same loop, and the update below pairs them
  // by index.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> frames;
  for (auto id : done_jobs) {
    // The context keeps its figures by job id, so followers take those of their job. If job 5 kept
    // 2.5 s, or 120000 frames at 48000 Hz, its follower 8 gets the same two values.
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
  // Done before the records are updated, because the files have changed whether or not that update
  // succeeds. It takes args.trims and not `entries`, since the pictures go by the texts as sent.
  forget_soundminer_cache_pictures(picture_paths(args.trims, done, args, open));

  if (!args.files_only && !trimmed.empty() && open.pool) {
    auto updated = in_transaction(open.pool, [&](sqlite::Connection& db, bool dirty) -> Result<void> {
      auto statement = db.prepare(
          dirty ? "UPDATE justinmetadata SET Duration = ?, TotalFrames = ?, _Dirty = 1 WHERE recid = ?"
                : "UPDATE justinmetadata SET Duration = ?, TotalFrames = ? WHERE recid = ?");
      if (!statement) return tl::unexpected(statement.error());
      // One prepared statement serves all the records, with new values bound each time.
      for (std::size_t i = 0; i < trimmed.size(); ++i) {
        if (auto bound = statement->bind(1, codecs::format_duration(trimmed[i].seconds)); !bound)
          return bound;
        if (auto bound = statement->bind(2, static_cast<std::int64_t>(frames[i].second)); !bound)
          return bound;
        if (auto bound = statement->bind(3, static_cast<std::int64_t>(trimmed[i].id)); !bound) return bound;
        if (auto ran = statement->run(); !ran) return ran;
        // SQLite refuses to bind to a statement that has run and not been reset, so the next
        // record would fail without this.
        statement->reset();
      }
      return {};
    });
    // As in the mono step, a failed update leaves the journal step open and `result` unchanged.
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

// Has the same course as trim_files: group by file, find the records, swap the batches, forget the
// pictures, update in one transaction, finish the journal.
Result<void> downsample_files(const RemoveRecordsArgs& args, const std::vector<DownsampleJob>& entries,
                              sources::Database& open, RunContext& context, SwapJournal& journal,
                              RemoveRecordsResult& result) {
  database_log().info("Downsampling {} files", entries.size());
  ByFile<DownsampleJob> files(entries);
  const StepRecords records = records_of_step(args, open, files);
  // `true` brings in the records of the other set members, whose files are rewritten along with
  // the job's.
  std::vector<std::string> failures = follow_step_records(files, records, true, "Downsample failed for {}");
  rewrite::DownsampleContext jobs_context{context.sink, files.jobs.size()};
  std::vector<std::uint64_t> done_jobs;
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
    // Rate and frame count are what the job recorded under its id, not the rate asked for in the
    // entry, so the records are given what was written.
    const auto [rate, total] = jobs_context.results[id];
    for (auto each : files.ids_of(id)) {
      downsampled.push_back({each, rate});
      frames.push_back(total);
    }
  }
  database_log().info("Downsample: {} converted, {} failed", downsampled.size(), failures.size());
  std::vector<std::uint64_t> done;
  for (const auto& file : downsampled) done.push_back(file.id);
  forget_soundminer_cache_pictures(picture_paths(args.downsamples, done, args, open));

  if (!args.files_only && !downsampled.empty() && open.pool) {
    auto updated = in_transaction(open.pool, [&](sqlite::Connection& db, bool dirty) -> Result<void> {
      auto statement = db.prepare(
          dirty ? "UPDATE justinmetadata SET SampleRate = ?, TotalFrames = ?, _Dirty = 1 WHERE recid = ?"
                : "UPDATE justinmetadata SET SampleRate = ?, TotalFrames = ? WHERE recid = ?");
      if (!statement) return tl::unexpected(statement.error());
      // frames[i] belongs to downsampled[i], as the two were filled together. A failure at any
      // record rolls back the ones before it.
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
  // Closed after the commit, so that an error above leaves the step open in the journal.
  journal.finish_placed();
  app::report_search_progress(
      context.sink, "Downsampling", 100,
      fmt::format("Downsampled {} files, {} failures", downsampled.size(), failures.size()));
  result.downsampled = std::move(downsampled);
  result.failed.insert(result.failed.end(), failures.begin(), failures.end());
  return {};
}

}  // namespace velmara::process
