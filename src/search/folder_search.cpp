// The folder search's steps in order, the read task on a thread of its own (its workers on the
// data-parallel pool), and the receive loop that alone saves to the store.
#include "search/folder_search.h"

#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_for_each.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

#include "app/file_job.h"
#include "app/path_text.h"
#include "app/root_name.h"
#include "app/status.h"
#include "audio/codecs/codec.h"
#include "logging/log.h"
#include "platform/disk_spellings.h"
#include "platform/file_open.h"
#include "runtime/cancel_watcher.h"
#include "runtime/worker_thread.h"
#include "store/row_access.h"
#include "store/spelling_keys.h"
#include "text/duration.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace velmara::search {
namespace {

namespace fs = std::filesystem;
using sources::Algorithm;
using sources::FileRecord;
using Clock = std::chrono::steady_clock;

spdlog::logger& log() {
  return logging::logger("velmara_lib::database");
}

// Reads at offset 0 with `pread`, so the descriptor's position does not move. An empty file passes
// without a read because it has no byte to ask for, and a read interrupted by a signal is tried
// again.
Result<void> read_first_byte(const platform::FileHandle& file, off_t size) {
  if (size <= 0) return {};
  char first = 0;
  ssize_t got = -1;
  do {
    got = ::pread(file.fd(), &first, 1, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail_as(ErrorKind::unreadable, "{}", std::strerror(errno));
  return {};
}

// Opens the file as the codecs will and reads its first byte: a file that is gone, refused, not a
// regular file or failing with an I/O error is not reached.
Result<platform::FileHandle> reach(const fs::path& path) {
  // The facts are taken at opening and stay with the handle: `still_reached` later compares
  // against them, so they must describe the file as it was before the codec touched it.
  auto opened = platform::open_for_reading(path, {.follow_link = false});
  if (!opened) return tl::unexpected(std::move(opened.error().error));
  if (auto read = read_first_byte(*opened, opened->facts().st_size); !read)
    return tl::unexpected(read.error());
  // The handle goes to the caller still open. Holding it keeps the same file in hand even if its
  // path is unlinked or replaced during the header read.
  return std::move(*opened);
}

// After a failed header read, whether the file held open is still the one at its path (not
// unlinked or renamed over meanwhile), unchanged since it was opened (not cut or rewritten while
// read) and still reads.
Result<void> still_reached(const platform::FileHandle& file) {
  struct stat now {};
  // Asks the descriptor and not the path: a new file put at the same path would otherwise answer
  // for the one that was opened.
  if (::fstat(file.fd(), &now) != 0) return fail_as(ErrorKind::unreadable, "{}", std::strerror(errno));
  // An open file with no link left has lost its last name, so it is reported as not found although
  // its descriptor still works.
  if (now.st_nlink == 0) return fail_as(ErrorKind::not_found, "{}", std::strerror(ENOENT));
  const struct stat& opened = file.facts();
  // Size alone would miss a rewrite of equal length, so the modification time is compared down to
  // the nanosecond as well.
  if (now.st_size != opened.st_size || now.st_mtim.tv_sec != opened.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != opened.st_mtim.tv_nsec)
    return fail_as(ErrorKind::unreadable, "The file changed while it was read");
  return read_first_byte(file, now.st_size);
}

// With `reached` true and no details, the file is known to be unreadable and that is saved. With
// `reached` false nothing is learnt: the receive loop counts the file as done but neither saves it
// nor gives it a record.
struct Received {
  ScannedFile file;
  bool reached = true;
};

// Owned jointly by the search and the read thread, which may outlive a cancelled search.
struct ReadTask {
  // Copies, not references into the search's own list: after a cancel `scan_folders` returns and
  // its list is gone while the workers may still be going through these.
  std::vector<FoundFile> files;
  sources::CancelFlag cancelled;
  HeaderReader reader;
  runtime::WatchedQueue<Received> queue;
  std::optional<std::string> failure;  // why the task as a whole failed; read after its join
};

// Runs on the read thread and blocks until the pool has gone through the files. Results are sent
// in whatever order the workers finish, so nothing after the queue may rely on their order.
void run_read_task(const std::shared_ptr<ReadTask>& task) {
  try {
    tbb::parallel_for_each(task->files.begin(), task->files.end(), [&task](const FoundFile& file) {
      // Leaves out this one file, not the loop. After a cancel the remaining files are each passed
      // over here, which is how a detached thread comes to its end quickly.
      if (task->cancelled->load()) return;
      HeaderRead read = task->reader(file);
      task->queue.send(Received{ScannedFile{file.identity.path, file.identity.size, file.identity.mtime_ns,
                                            std::move(read.details)},
                                read.reached});
    });
  } catch (const std::exception& crash) {
    // Each file is guarded by itself: what escapes is a failure of the task as a whole, and the
    // files it did not read would be missing from the results.
    task->failure = crash.what();
  } catch (...) {
    task->failure = "unknown failure";
  }
  // Reached after success and failure alike, and only once `failure` is set. It tells the receive
  // loop that no more items come.
  task->queue.close();
}

// Minutes are not carried into hours: 3,725,500 ms gives 62 minutes, 5 seconds and 500 ms, so
// "62:05.500".
std::string clock_text(std::uint64_t ms) {
  return fmt::format("{:02}:{:02}.{:03}", ms / 60000, (ms / 1000) % 60, ms % 1000);
}

// Files that share an identity path with an earlier one (names that differ only in their Unicode
// spelling): one row is saved under the path, and only the first file has a record.
std::vector<bool> later_spellings(const std::vector<FoundFile>& found) {
  // The flags run parallel to `found`. If files 0 and 1 share an identity path and file 2 has its
  // own, the result is false, true, false.
  std::vector<bool> later(found.size(), false);
  const auto ascii = [](const FoundFile& file) { return text::is_ascii(file.path); };
  // ASCII text has a single Unicode spelling, so an all-ASCII list cannot hold two spellings of
  // one name and the set need not be built.
  if (std::all_of(found.begin(), found.end(), ascii)) return later;
  // The views point into the strings of `found`, which must stay unchanged while the set is in
  // use.
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < found.size(); ++i) later[i] = !seen.insert(found[i].identity.path).second;
  return later;
}

// The rows of `details` that the found files have, for a memory that held other files too.
DetailsMap rows_of(const std::vector<FoundFile>& found, DetailsMap details) {
  DetailsMap rows;
  rows.reserve(found.size());
  for (const FoundFile& file : found) {
    // `extract` moves the whole node over without copying its strings. A second file with the same
    // identity path finds nothing left, and the row is already in `rows`.
    if (auto node = details.extract(file.identity.path)) rows.insert(std::move(node));
  }
  return rows;
}

}  // namespace

// Turns one file into one of three results: details, none for a file that was reached but has no
// readable header, or not reached. Only the last is kept out of the store, so the next search
// tries that file again.
HeaderRead read_header_job(const FoundFile& file) {
  auto outcome = app::run_file_job(file.path, [&file]() -> Result<std::optional<FileDetails>> {
    const fs::path path(file.path);
    // Must stay in scope past the codec's `info` call, since `still_reached` checks this very
    // handle when the header read fails.
    auto reached = reach(path);
    if (!reached) return tl::unexpected(reached.error());
    if (!text::is_valid_utf8(file.path)) return std::nullopt;
    auto codec = codecs::codec_for_path(path);
    if (!codec) return std::nullopt;
    auto info = (*codec)->info(path);
    if (!info) {
      // Losing the file while its header was read is not a fault of its content.
      if (auto still = still_reached(*reached); !still) return tl::unexpected(still.error());
      return std::nullopt;
    }
    return FileDetails{std::move(info->duration),
                       std::move(info->description),
                       std::move(info->origination_date),
                       info->channels,
                       info->bits_per_sample,
                       info->sample_rate};
  });
  if (!outcome) return {std::nullopt, false};
  return {std::move(*outcome), true};
}

// Returns only rows whose size and modification time match the file, so a file absent from the
// result has to be read. An error at any point gives up the rows gathered so far, and the caller
// gets the error alone.
Result<DetailsMap> load_saved_details(const sqlite::PoolHandle& pool,
                                      const std::vector<const FoundFile*>& files) {
  DetailsMap saved;
  if (files.empty()) return saved;
  auto connection = pool->acquire();
  if (!connection) return tl::unexpected(connection.error());
  store::InListStatement statements(**connection, [](std::size_t count) {
    return fmt::format(
        "SELECT path, size, mtime_ns, duration, channels, bitdepth, samplerate, description, bwdate\n"
        "             FROM details WHERE path IN ({})",
        store::joined_placeholders(count));
  });
  // Rows come back in the database's order, not the order of binding, so each is matched to its
  // file by path. The keys are views into the identities behind `files`.
  std::unordered_map<std::string_view, const sources::FileIdentity*> batch;
  for (std::size_t start = 0; start < files.size(); start += store::kPathsPerStatement) {
    // The last batch may be smaller. With a limit of 500, for example, 1,200 files go in batches
    // of 500, 500 and 200.
    const std::size_t count = std::min(store::kPathsPerStatement, files.size() - start);
    auto prepared = statements.for_paths(count);
    if (!prepared) return tl::unexpected(prepared.error());
    sqlite::Statement* stmt = *prepared;
    batch.clear();
    for (std::size_t i = 0; i < count; ++i) {
      const sources::FileIdentity& identity = files[start + i]->identity;
      batch.emplace(identity.path, &identity);
      // SQLite numbers its parameters from 1, hence the shift from the loop's index.
      if (auto bound = stmt->bind(static_cast<int>(i + 1), identity.path); !bound)
        return tl::unexpected(bound.error());
    }
    for (;;) {
      auto row = stmt->step();
      if (!row) return tl::unexpected(row.error());
      if (!*row) break;
      const auto file = batch.find(stmt->column_text_view(0));
      if (file == batch.end()) continue;
      const sources::FileIdentity& identity = *file->second;
      // A row from before the file changed is passed over. The file is then read anew, and saving
      // it replaces the row.
      if (stmt->column_int(1) != identity.size || stmt->column_int(2) != identity.mtime_ns) continue;
      std::optional<FileDetails> details;
      // A null duration marks a file saved as unreadable. Its entry is still returned, with no
      // details, so that the file is not read again while unchanged.
      if (!stmt->is_null(3)) {
        auto number = [&stmt](int column) {
          return stmt->is_null(column) ? 0u : static_cast<std::uint32_t>(stmt->column_int(column));
        };
        details = FileDetails{stmt->column_text(3),
                              stmt->column_text(7),
                              stmt->column_text(8),
                              number(4),
                              number(5),
                              number(6)};
      }
      saved.insert_or_assign(identity.path,
                             SavedDetails{identity.size, identity.mtime_ns, std::move(details)});
    }
  }
  return saved;
}

// Writes the files in one transaction, so a successful call with a store and files is one commit,
// which is what `scan_folders` counts. True also stands for "nothing to save": no files, or no
// store.
bool save_scanned_details(const std::vector<ScannedFile>& files, const sqlite::PoolHandle& pool) {
  if (!pool || files.empty()) return true;
  auto save = [&]() -> Result<void> {
    auto connection = pool->acquire();
    if (!connection) return tl::unexpected(connection.error());
    if (auto begun = (*connection)->exec("BEGIN"); !begun) return begun;
    auto stmt = (*connection)
                    ->prepare(
                        "INSERT OR REPLACE INTO details (path, size, mtime_ns, duration, channels, bitdepth, "
                        "samplerate, description, bwdate)\n"
                        "             VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!stmt) return tl::unexpected(stmt.error());  // the connection rolls back when it goes back
    for (const ScannedFile& file : files) {
      // One prepared statement serves all files. SQLite refuses new bindings on a statement that
      // has been stepped until it is reset.
      stmt->reset();
      stmt->bind(1, file.path);
      stmt->bind(2, file.size);
      stmt->bind(3, file.mtime_ns);
      if (file.details) {
        const FileDetails& details = *file.details;
        stmt->bind(4, details.duration);
        stmt->bind(5, static_cast<std::int64_t>(details.channels));
        stmt->bind(6, static_cast<std::int64_t>(details.bitdepth));
        stmt->bind(7, static_cast<std::int64_t>(details.samplerate));
        stmt->bind(8, details.description);
        stmt->bind(9, details.bwdate);
      } else {
        // SQLite's reset keeps old bindings, so the six detail columns are set to null explicitly;
        // otherwise an unreadable file could be saved with the details of the one before it. The
        // null duration is what `load_saved_details` looks for.
        for (int column = 4; column <= 9; ++column) stmt->bind_null(column);
      }
      if (auto done = stmt->run(); !done) return done;
    }
    return (*connection)->exec("COMMIT");
  };
  auto saved = save();
  // A failed save costs only the saved copy: the search goes on with the details it holds, and the
  // caller learns of it through the result.
  if (!saved) log().warn("Couldn't save file details: {}", saved.error().message);
  return saved.has_value();
}

// One list of names shared by all records of a search. Its order is tied to the `columns` array in
// `record_from_scan`: changing one without the other puts values under the wrong names.
std::shared_ptr<const sources::ColumnNames> scan_column_names() {
  return std::make_shared<const sources::ColumnNames>(
      sources::ColumnNames{"FilePath", "Filename", "Pathname", "Duration", "Channels", "BitDepth",
                           "SampleRate", "Description", "BWDate"});
}

// Builds a record from details already known, without touching the disk. It gives none when the
// file was not reached or its header could not be read. `scan_folders` calls it from several
// threads at once, so it must only read what it shares.
std::optional<FileRecord> record_from_scan(const FoundFile& file, std::uint64_t index,
                                           const DetailsMap& details, const preferences::Enabled& enabled,
                                           const preferences::Preferences& prefs,
                                           const std::shared_ptr<const sources::ColumnNames>& names) {
  const auto entry = details.find(file.identity.path);
  if (entry == details.end() || !entry->second.details) return std::nullopt;
  const FileDetails* found = &*entry->second.details;

  FileRecord record;
  bool keep = true;
  // A duration that does not read as a time gives no seconds, and then neither length limit
  // applies to the file.
  const auto seconds = text::read_colon_decimal_seconds(found->duration);
  // Both limits are strict: with a minimum of 2 seconds, a file of 1.5 gets `Duration` and loses
  // `Keep`, while one of exactly 2 passes.
  if (enabled.duration && seconds && enabled.min_dur > *seconds) {
    record.algorithm.insert(Algorithm::Duration);
    keep = false;
  }
  if (enabled.longduration && seconds && *seconds > enabled.max_dur) {
    record.algorithm.insert(Algorithm::LongDuration);
    keep = false;
  }
  const std::string path_text = text::utf8_lossy(file.path);
  bool tagged = false;
  if (enabled.filetags) {
    // A blank word would be in every path: it matches nothing, as in the database reader.
    for (const std::string& word : prefs.autoselects) {
      if (!text::trim_ascii_space(word).empty() && path_text.find(word) != std::string::npos) {
        tagged = true;
        break;
      }
    }
    if (tagged) record.algorithm.insert(Algorithm::FileTags);
  }
  // `Keep` goes only to a file with no other reason. As each case that withholds it has inserted
  // its own, the set is never empty here.
  if (keep && !tagged) record.algorithm.insert(Algorithm::Keep);

  const auto ms = text::read_clock_milliseconds(found->duration);
  const std::string duration = ms ? clock_text(*ms) : found->duration;
  // For a set of two or more files, the number of members replaces the channel count of the
  // header: six members give 6 whatever the one header says.
  const std::uint32_t channels = file.set_members >= 2 ? file.set_members : found->channels;

  // The position in the list of found files, so ids have gaps where a file got no record.
  record.id = index;
  record.path = file.path;
  record.duration = duration;
  record.description = found->description;
  record.samplerate = found->samplerate;
  record.bitdepth = found->bitdepth;
  record.channels = channels;

  const std::string_view name = app::posix_file_name(file.path);
  const std::string_view parent = app::posix_parent(file.path);
  // Name and folder are given together or not at all: if either is empty, both columns are absent
  // rather than blank.
  const bool named = !name.empty() && !parent.empty();
  const std::string filename = named ? text::utf8_lossy(name) : std::string();
  const std::string folder = named ? text::utf8_lossy(parent) : std::string();
  // These texts are named locals because `columns` holds only views; a temporary would be gone
  // before `of_columns` reads it.
  const std::string channels_text = std::to_string(channels);
  const std::string bitdepth_text = std::to_string(found->bitdepth);
  const std::string samplerate_text = std::to_string(found->samplerate);
  using Text = std::optional<std::string_view>;
  const auto held_if = [](bool held, std::string_view text) { return held ? Text(text) : std::nullopt; };
  // In the order of scan_column_names.
  const Text columns[] = {path_text,
                          held_if(named, filename),
                          held_if(named, folder),
                          duration,
                          channels_text,
                          bitdepth_text,
                          samplerate_text,
                          found->description,
                          held_if(!found->bwdate.empty(), found->bwdate)};
  record.data = sources::ColumnMap::of_columns(names, [&](std::size_t i) { return columns[i]; });

  const app::RootNameOptions options{enabled.filename, enabled.audiosuite, prefs.tags, prefs.ignore_filetype};
  record.root = app::root_file_name(record.path, file.set_members >= 2, options);
  return record;
}

namespace {

// A chosen folder that reaches nothing is said in the log and on the page, never passed over as
// an empty folder.
void say_unreached(core::EventSink& events, const std::vector<std::string>& unreached) {
  // Each folder gets its own log line, but the page gets one message with the names joined, as in
  // "A, B", and "it" or "them" chosen by their count.
  std::string names;
  for (const std::string& folder : unreached) {
    log().warn("Folder search: folder not found: {}", folder);
    names += (names.empty() ? "" : ", ") + folder;
  }
  app::emit_search_reason(events,
                          Json{{"reason", "Folder Not Found"},
                               {"detail", fmt::format("Velmara could not find {}; nothing in {} was "
                                                      "searched.",
                                                      names, unreached.size() == 1 ? "it" : "them")}});
}

// Rows keyed before keys followed the disk's spelling are settled before any is looked up.
void settle_spellings(const sqlite::PoolHandle& store, const std::vector<FoundFile>& found) {
  std::vector<std::string> keys;
  for (const FoundFile& file : found) {
    // An ASCII path has the same key in every Unicode form, so only the others can have a row
    // under another spelling.
    if (!text::is_ascii(file.identity.path)) keys.push_back(file.identity.path);
  }
  if (keys.empty()) return;
  platform::DiskSpellings spellings;
  auto settled = store::settle_spelling_keys(store, keys, spellings);
  if (!settled) log().warn("Couldn't settle saved data keyed by NFC text: {}", settled.error().message);
}

}  // namespace

// Goes from the walk through known details and header reads to records, which replace the source's
// only at the very end. An error leaves them as they were, and so does a cancel seen after the
// walk or the reading; that cancel returns success, so the caller must look at the flag itself.
Result<void> scan_folders(sources::Database& source, const preferences::Enabled& enabled,
                          const preferences::Preferences& prefs, const FolderSearchContext& context,
                          const std::vector<std::string>& folders) {
  core::EventSink& events = context.events;
  app::report_search_progress(events, "Finding Files", 0, "Looking for audio files...");
  std::vector<FoundFile> found;
  try {
    const ChosenFolders chosen = reach_chosen_folders(folders);
    if (!chosen.unreached.empty()) say_unreached(events, chosen.unreached);
    found = collect_folder_files(chosen.reached, prefs.safe_folders);
  } catch (const std::exception& crash) {
    return fail("Couldn't read the folders: {}", crash.what());
  }
  if (source.cancelled->load()) return {};
  log().info("Folder search: {} files in {} folders", found.size(), folders.size());

  // Collects rows from the memory, then the store, then fresh reads, keyed by identity path.
  // Having an entry means "known", even when the entry says unreadable.
  DetailsMap details;
  std::uint64_t commits = 0;  // the store's count before its details were read
  if (context.store) {
    app::report_search_progress(events, "Finding Files", 0, "Checking saved file details...");
    settle_spellings(context.store, found);
    // Taken after the spellings are settled, so that step's commits are not mistaken for someone
    // else's, and before any row is read, so that a foreign commit during the lookup shows at the
    // end.
    commits = context.store->commit_count();
    // This empties the memory. A search that ends early leaves it empty, and the next one then
    // looks its files up in the store.
    if (context.memory != nullptr) details = context.memory->take(context.store);
    // What the memory holds stands for the files whose size and time are unchanged; the other
    // files are looked up.
    std::vector<const FoundFile*> to_look_up;
    for (const FoundFile& file : found) {
      const auto entry = details.find(file.identity.path);
      if (entry != details.end() && entry->second.size == file.identity.size &&
          entry->second.mtime_ns == file.identity.mtime_ns)
        continue;
      // The outdated entry must go: `merge` does not overwrite a key that is present, and the
      // check for files to read would take the old row as known.
      if (entry != details.end()) details.erase(entry);
      to_look_up.push_back(&file);
    }
    // Rows of files outside this search are dropped once they make the map larger than the list of
    // found files, which keeps the memory from growing from search to search.
    if (details.size() > found.size()) details = rows_of(found, std::move(details));
    if (auto saved = load_saved_details(context.store, to_look_up)) {
      details.merge(*saved);
    } else {
      // Not fatal: the files that were to be looked up stay unknown and are read from disk.
      log().warn("Couldn't read saved file details: {}", saved.error().message);
    }
  }
  auto task = std::make_shared<ReadTask>();
  for (const FoundFile& file : found) {
    if (!details.contains(file.identity.path)) task->files.push_back(file);
  }
  const std::size_t to_read = task->files.size();
  log().info("Folder search: {} saved, {} to read", found.size() - to_read, to_read);
  std::uint64_t saves = 0;  // commits of this search's own saves
  bool all_saved = true;

  if (to_read > 0) {
    const std::size_t batch = std::max<std::uint64_t>(prefs.batch_size, 1);
    // An interval of 0 would make the time test true for each item and save file by file, so it is
    // at least one second.
    const auto interval = std::chrono::seconds(std::max<std::uint64_t>(prefs.save_seconds, 1));
    task->cancelled = source.cancelled;
    task->reader = context.read_header;
    // The lambda holds its own share of the task, so the task lives as long as the thread.
    // Everything in it is set before the start, because the workers read it without a lock.
    std::thread reader = runtime::start_worker_thread([task] { run_read_task(task); });

    std::size_t done = 0;
    std::vector<ScannedFile> buffer;
    // Counts a save only when a store took it, to match the store's commit count. The buffer is
    // emptied even after a failure: those rows are not tried again, but this search still has them
    // in `details`.
    auto save_buffer = [&] {
      if (buffer.empty()) return;
      if (!save_scanned_details(buffer, context.store))
        all_saved = false;
      else if (context.store)
        ++saves;
      buffer.clear();
    };
    auto last_save = Clock::now();
    auto last_report = Clock::now();
    std::optional<Received> item;
    while (task->queue.next(*source.cancelled, item) == runtime::WatchedQueue<Received>::Event::Item) {
      // Files that were not reached count too; otherwise the progress would stop short of 100
      // percent.
      ++done;
      if (item->reached) {
        // Copies the details before the next statement moves the file into the buffer; the other
        // way round, the map would get emptied values.
        details.insert_or_assign(item->file.path,
                                 SavedDetails{item->file.size, item->file.mtime_ns, item->file.details});
        buffer.push_back(std::move(item->file));
      }
      // The clock is looked at only when an item arrives, so a slow file can delay a timed save.
      if (buffer.size() >= batch || Clock::now() - last_save >= interval) {
        save_buffer();
        last_save = Clock::now();
      }
      if (Clock::now() - last_report >= runtime::kCancelPollPeriod || done == to_read) {
        // Whole percent, rounded down: 37 of 150 gives 3700 / 150 = 24. `to_read` cannot be 0
        // here.
        app::report_search_progress(events, "Reading Files", static_cast<unsigned>(done * 100 / to_read),
                                    fmt::format("Reading new or changed files: {} of {}", done, to_read));
        last_report = Clock::now();
      }
    }
    // Stands before the cancel check, so headers read before a cancel are offered to the store and
    // need not be read again next time.
    save_buffer();
    if (source.cancelled->load()) {
      log().info("Folder search cancelled after reading {} of {} files (saved)", done, to_read);
      reader.detach();  // it skips what is left and ends on its own
      return {};
    }
    // The join orders the thread's write of `failure` before the read below. It also has to
    // happen, or a detach, before `reader` is destroyed, as a joinable `std::thread` ends the
    // program.
    reader.join();
    if (task->failure) return fail("{}", *task->failure);
  }

  const auto names = scan_column_names();
  const std::vector<bool> later = later_spellings(found);
  // One slot per found file lets the workers write without a lock, each to its own element, and
  // keeps the order of the walk whichever finishes first.
  std::vector<std::optional<FileRecord>> built(found.size());
  tbb::parallel_for(std::size_t{0}, found.size(), [&](std::size_t i) {
    if (!later[i]) built[i] = record_from_scan(found[i], i, details, enabled, prefs, names);
  });
  sources::RecordGroup records;
  records.reserve(found.size());
  for (auto& record : built) {
    if (record) records.push_back(std::move(*record));
  }
  // Kept only if the store holds just what this search knows. With 40 commits before and 3 own
  // saves the count must be 43; 44 means someone else wrote meanwhile. `details` is moved away
  // here, so the records must be built by now.
  if (context.memory != nullptr && all_saved && context.store &&
      context.store->commit_count() == commits + saves)
    context.memory->keep(context.store, commits + saves, std::move(details));
  // Cleared in any case, so no identities of an earlier search remain. It is filled only when no
  // header had to be read, in step with `found`; files of a set and those not measured alone keep
  // an empty entry.
  if (context.walked != nullptr) {
    context.walked->clear();
    if (to_read == 0) {
      context.walked->resize(found.size());
      for (std::size_t i = 0; i < found.size(); ++i) {
        if (found[i].set_members == 0 && sources::measured_alone(found[i].path))
          (*context.walked)[i] = std::move(found[i].identity);
      }
    }
  }
  log().info("Folder search: {} audio files", records.size());
  // The results are a single group in the order of the walk, and that group is present even when
  // no file gave a record.
  source.records.clear();
  source.records.push_back(std::move(records));
  return {};
}

}  // namespace velmara::search
