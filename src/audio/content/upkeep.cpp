// The upkeep's entry, its settings, and its first three stages: the file check in chunks of
// 10,000 on the data-parallel pool, the lookup index (built once, interrupted by a cancel), and
// the moved-file check. Later stages are in saved_data_loading.cpp and upkeep_reading.cpp.
#include "audio/content/upkeep.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>

#include "app/status.h"
#include "audio/content/moved_files.h"
#include "audio/content/upkeep_run.h"
#include "logging/log.h"
#include "platform/disk_spellings.h"
#include "sqlite/work_limit.h"
#include "store/row_access.h"
#include "store/spelling_keys.h"
#include "text/utf8.h"

namespace velmara::content {

using Clock = std::chrono::steady_clock;

spdlog::logger& upkeep_log() {
  return logging::logger("velmara_lib::audio::content");
}

bool wide_similar_search(const preferences::Preferences& prefs) {
  constexpr double kNarrowFromPercent = 95;  // 1 - 95/100 is 0.05 only up to rounding
  // The limit is strict: 94 counts as wide, while 95 and above keep no weak bits.
  return prefs.waveform_search_type == preferences::WaveformSearchType::Similar &&
         prefs.similarity_threshold < kNarrowFromPercent;
}

std::size_t weak_bit_count(const preferences::Preferences& prefs) {
  if (!wide_similar_search(prefs)) return 0;
  return prefs.similar_careful ? 8 : 3;
}

// The slot's kind decides which list its source number points into, so source 2 means a different
// object for a loaded and a computed slot. The record must be below size(), as nothing here checks
// it.
std::optional<fingerprint::FingerprintView> RecordFingerprints::view(std::size_t record) const {
  const Slot& slot = slots_[record];
  switch (slot.kind) {
    case Slot::Kind::loaded:
      return loaded_[slot.source]->view(slot.entry);
    case Slot::Kind::computed:
      return computed_[slot.source]->view();
    case Slot::Kind::none:
      break;
  }
  return std::nullopt;
}

std::uint32_t RecordFingerprints::source_of(std::shared_ptr<const fingerprint::DecodedFingerprints> set) {
  // The size before the push is the index the new set will get: with two sets held, a third gets
  // 2, and giving it again finds 2. The bare pointer is a sound key because loaded_ keeps each set
  // alive, so its address can't pass to another set.
  auto [found, added] = source_by_set_.try_emplace(set.get(), static_cast<std::uint32_t>(loaded_.size()));
  if (added) loaded_.push_back(std::move(set));
  return found->second;
}

void RecordFingerprints::add_loaded(std::shared_ptr<const fingerprint::DecodedFingerprints> set,
                                    std::span<const std::size_t> records) {
  // Taken before the set is moved away. The reference stays good because loaded_ owns the set
  // after source_of, whether it was added now or earlier.
  const fingerprint::DecodedFingerprints& decoded = *set;
  const std::uint32_t source = source_of(std::move(set));
  for (std::size_t k = 0; k < records.size() && k < decoded.size(); ++k) {
    // An entry that did not decode leaves its record's slot as it was, so has() stays false for a
    // record that had no fingerprint before.
    if (decoded.state(k) != fingerprint::SavedFingerprint::decoded) continue;
    slots_[records[k]] = {Slot::Kind::loaded, source, static_cast<std::uint32_t>(k)};
  }
}

void RecordFingerprints::set_loaded(std::size_t record,
                                    std::shared_ptr<const fingerprint::DecodedFingerprints> set,
                                    std::uint32_t entry) {
  // The state of the entry is not checked here, unlike in add_loaded, so the caller must already
  // know it is decoded.
  slots_[record] = {Slot::Kind::loaded, source_of(std::move(set)), entry};
}

void RecordFingerprints::set_computed(std::size_t record,
                                      std::shared_ptr<const fingerprint::Fingerprint> fingerprint) {
  // The slot takes the list's size before the push on the next line, which is the index the
  // fingerprint then gets. Swapping the two lines would point the slot one past the end.
  slots_[record] = {Slot::Kind::computed, static_cast<std::uint32_t>(computed_.size()), 0};
  computed_.push_back(std::move(fingerprint));
}

namespace {

// Cancel is looked at and progress reported once per chunk, so this size sets how long both can
// wait.
constexpr std::size_t kCheckChunk = 10'000;
constexpr std::string_view kCheckingFiles = "Checking files";
constexpr std::string_view kPreparing = "Preparing saved audio data";
constexpr std::string_view kCheckingMoves = "Checking for moved files";
constexpr double kPreparingWeight = 6.0;

unsigned percent(std::size_t done, std::size_t total) {
  // Multiplying first keeps the integer division from giving 0 until the end: 10,000 of 25,000
  // gives 40. A total of 0 divides by 1 and gives 0.
  return static_cast<unsigned>(done * 100 / std::max<std::size_t>(total, 1));
}

// Whether a file's drive is not connected, asked of the drive layer once per run of files in one
// folder: those lie on one drive unless the drive's root is below the folder (a file mounted on
// its own). One per worker; paths are given in record order.
class FolderDrives {
 public:
  explicit FolderDrives(platform::DriveLayer& drives) : drives_(drives) {}

  bool offline(const std::string& path) {
    // The folder has no trailing slash, and a path without a slash counts whole as its own folder.
    // The view points into the caller's path, so folder_ must take a copy of it.
    const std::string_view folder = std::string_view(path).substr(0, path.rfind('/'));
    // Just the latest folder is remembered, so the answer is reused for neighbouring records and
    // asked again when a folder comes back later.
    if (known_ && folder == folder_) return offline_;
    const std::optional<std::string> root = drives_.drive_root(path);
    const bool offline = drives_.drive_offline(path);
    // The lengths tell whether the root lies at or above the folder. Root "/Volumes/A" (10) and
    // folder "/Volumes/A/Music" (16) let the answer stand for the folder. A root longer than the
    // folder belongs to this file alone, so its answer is returned but not kept.
    known_ = !root || root->size() <= folder.size();
    if (known_) {
      folder_.assign(folder);
      offline_ = offline;
    }
    return offline;
  }

 private:
  platform::DriveLayer& drives_;
  bool known_ = false;
  std::string folder_;
  bool offline_ = false;
};

// The caller's measure of the record's file where it gave one for this very path, else a new one.
std::optional<sources::FileIdentity> measured_identity(const UpkeepRequest& request,
                                                       const sources::FileRecord& record) {
  // An empty entry counts as not measured, not as missing, so the file is still measured below.
  if (record.id < request.measured.size()) {
    const std::optional<sources::FileIdentity>& given = request.measured[record.id];
    if (given && given->path == record.path) return given;
  }
  return sources::file_size_and_mtime(record.path);
}

Result<void> check_files(UpkeepRun& run) {
  const UpkeepRequest& request = run.request;
  const auto started = Clock::now();
  const std::size_t n = run.record_count();
  auto& identities = run.result.identities;
  identities.assign(n, std::nullopt);
  run.disk_paths.assign(n, std::string());
  platform::DriveLayer& drives = request.store.drives;
  // Built only when the caller shares no listings, and declared outside the loop so that all
  // chunks use the same ones.
  std::optional<platform::DiskSpellings> own;
  if (!request.spellings) own.emplace();
  platform::DiskSpellings& spellings = request.spellings ? *request.spellings : *own;
  for (std::size_t start = 0; start < n; start += kCheckChunk) {
    // A chunk that has begun is finished before a cancel is seen. With 25,000 records this is
    // tested before records 0, 10,000 and 20,000.
    if (run.cancelled()) return fail_aborted();
    const std::size_t end = std::min(n, start + kCheckChunk);
    // Each worker writes only the elements of its own indexes in identities and disk_paths, both
    // sized beforehand, so no lock is needed.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(start, end), [&](const auto& range) {
      FolderDrives folders(drives);
      for (std::size_t i = range.begin(); i != range.end(); ++i) {
        const sources::FileRecord& record = run.record(i);
        // The identity stays empty, so such a record is counted as not found.
        if (record.algorithm.contains(sources::Algorithm::InvalidPath)) continue;
        if (!folders.offline(record.path)) identities[i] = measured_identity(request, record);
        // Unicode normalization leaves ASCII text unchanged, so such a path has no other spelling
        // to try.
        if (identities[i] || text::is_ascii(record.path)) continue;
        // Only a path that did not answer as stored is looked up under its other spellings.
        platform::StoredFile found = platform::find_stored_file(record.path, spellings, drives);
        // If the same spelling comes back, there is no other path to measure and the record stays
        // not found.
        if (found.presence != platform::FilePresence::present || found.path == record.path) continue;
        // Saved data is keyed by the disk's spelling, which the identity of the found path holds.
        identities[i] = sources::file_size_and_mtime(found.path);
        // The file can vanish between the lookup and the measuring. disk_paths is then left empty,
        // so it holds a path only where an identity goes with it.
        if (!identities[i]) continue;
        run.disk_paths[i] = std::move(found.path);
      }
    });
    app::report_search_progress(request.events, request.stage, percent(end, n),
                                fmt::format("Checking files: {} of {}", end, n));
  }
  // Invalid paths and files on drives that are not connected are in this count too, as all of them
  // have an empty identity.
  run.result.counts.not_found =
      static_cast<std::uint64_t>(std::count(identities.begin(), identities.end(), std::nullopt));
  upkeep_log().info("{}: checked {} files in {:.1f} s ({} not found)", request.stage, n,
                    run.seconds_since(started), run.result.counts.not_found);
  return {};
}

// Rows keyed before keys followed the disk's spelling are settled before any is looked up; a
// store that cannot settle them is read as it is.
void settle_spellings(UpkeepRun& run) {
  std::vector<std::string> keys;
  // This must follow check_files, which puts the disk's spelling into the identities.
  for (const auto& identity : run.result.identities) {
    if (identity && !text::is_ascii(identity->path)) keys.push_back(identity->path);
  }
  if (keys.empty()) return;
  std::optional<platform::DiskSpellings> own;
  if (!run.request.spellings) own.emplace();
  auto settled =
      store::settle_spelling_keys(run.store, keys, run.request.spellings ? *run.request.spellings : *own);
  if (!settled)
    upkeep_log().warn("Could not settle saved data keyed by NFC text: {}", settled.error().message);
}

// Builds the lookup index unless it exists; a cancel interrupts the statement, which leaves no
// index behind.
Result<void> prepare_saved_data(UpkeepRun& run) {
  const UpkeepRequest& request = run.request;
  if (store::index_exists(run.store)) return {};
  app::set_stage_weight(kPreparing, kPreparingWeight);
  app::set_status_stage(request.events, kPreparing);
  app::emit_status(request.events, request.stage, 0,
                   "Preparing saved audio data (one time only, about a minute on a large library)");
  app::report_search_progress(request.events, request.stage, 0, kPreparing);
  const auto started = Clock::now();
  // The lambda's scope ends the work limit first and then the connection it watches, before
  // anything more is reported.
  auto built = [&]() -> Result<void> {
    auto connection = run.store->acquire();
    if (!connection) return tl::unexpected(connection.error());
    sqlite::WorkLimit limit(**connection, {.cancel = request.cancel.get()});
    // IF NOT EXISTS keeps this from failing if the index appeared after the check above. SQLite
    // can answer a query that reads just these columns from the index alone, and path comes first
    // so that a lookup by path can seek.
    auto created = (*connection)
                       ->exec(fmt::format("CREATE INDEX IF NOT EXISTS {} ON files (path, size, mtime_ns, "
                                          "dual_mono, fingerprint_version, "
                                          "audio_hash)",
                                          store::kLookupIndexName));
    if (!created) return tl::unexpected(limit.explain(created.error()));
    return {};
  }();
  // A cancel that arrives once the index is built still ends the run here. Any other failure is
  // only logged below, and the run goes on without the index.
  if (run.cancelled() || (!built && is_aborted(built.error()))) return fail_aborted();
  app::report_search_progress(request.events, request.stage, 100, kPreparing);
  if (built)
    upkeep_log().info("velmara.sqlite: lookup index built in {:.1f} s", run.seconds_since(started));
  else
    upkeep_log().warn("Could not build the saved-data lookup index: {}", built.error().message);
  return {};
}

Result<void> check_moved_files(UpkeepRun& run) {
  const UpkeepRequest& request = run.request;
  // A path the last search found in `files` is stored still: the store has had no commit since.
  std::vector<const sources::FileIdentity*> candidates;
  // The pointers reach into run.result.identities, which must not be resized or reassigned while
  // candidates is in use.
  for (const auto& identity : run.result.identities) {
    if (identity && !run.known.by_path.contains(identity->path)) candidates.push_back(&*identity);
  }
  const auto started = Clock::now();
  app::set_status_stage(request.events, kCheckingMoves);
  app::emit_status(request.events, request.stage, 0, kCheckingMoves);
  auto progress = [&request](std::size_t done, std::size_t total) {
    app::report_search_progress(request.events, request.stage, percent(done, total),
                                fmt::format("Checking for moved files: {} of {}", done, total));
  };
  // With nothing to check, the stage still reports once, as 0 of 0.
  if (candidates.empty()) progress(0, 0);
  auto moved = candidates.empty() ? Result<std::size_t>(0)
                                  : follow_moved_files(run.store, candidates, request.store.drives,
                                                       *request.cancel, progress);
  // Tested before the result is read, so a cancel is not logged as a failed check. Other errors
  // are logged and do not stop the run.
  if (run.cancelled() || (!moved && is_aborted(moved.error()))) return fail_aborted();
  const double seconds = run.seconds_since(started);
  upkeep_log().info("{}: moved-file check took {:.1f} s", request.stage, seconds);
  if (!moved)
    upkeep_log().warn("Could not check for moved files: {}", moved.error().message);
  else if (*moved > 0)
    upkeep_log().info("velmara.sqlite: saved data followed {} moved files ({:.1f} s)", *moved, seconds);
  return {};
}

}  // namespace

Result<UpkeepResult> refresh_saved_audio_data(const UpkeepRequest& request) {
  UpkeepRun run(request);
  run.started = Clock::now();
  run.batch_size = std::max<std::size_t>(request.prefs.batch_size, 1);
  // An interval of 0 would have passed at every outcome, so read_audio would save each file on its
  // own.
  run.save_interval = std::chrono::seconds(std::max<std::uint64_t>(request.prefs.save_seconds, 1));
  run.weak_bits = weak_bit_count(request.prefs);
  run.store = request.store.state.pool();
  run.result.fingerprints = RecordFingerprints(run.record_count());
  run.result.audio_hashes.assign(run.record_count(), std::nullopt);
  // Without a store, read_audio writes these two lists by record index, so they need their full
  // length before it runs.
  if (!run.store) {
    run.result.dual_mono.assign(run.record_count(), std::nullopt);
    run.result.outlines.assign(run.record_count(), std::nullopt);
  }

  // Taken before the stages that may write to the store, since a commit would make the kept files
  // void. The memory is empty of files from here on, so a run that ends early leaves the next
  // search to look everything up.
  if (run.store && request.memory != nullptr) run.known = request.memory->take_files(run.store);

  app::set_status_stage(request.events, kCheckingFiles);
  app::emit_status(request.events, request.stage, 0, kCheckingFiles);
  // The file check comes first because the later stages work on the identities it fills.
  if (auto checked = check_files(run); !checked) return tl::unexpected(checked.error());
  if (run.store) {
    settle_spellings(run);
    if (auto prepared = prepare_saved_data(run); !prepared) return tl::unexpected(prepared.error());
    if (auto followed = check_moved_files(run); !followed) return tl::unexpected(followed.error());
  }
  if (auto loaded = load_saved_audio_data(run); !loaded) return tl::unexpected(loaded.error());
  if (auto read = read_audio(run); !read) return tl::unexpected(read.error());
  // This waits until read_audio has made its last save, because the files are kept as of the
  // store's commit count at this moment and a later commit would drop them.
  if (request.memory != nullptr) request.memory->keep_files(run.store, std::move(run.learned));
  // A member of a local object is not moved on return by itself, so without std::move the whole
  // result would be copied.
  return std::move(run.result);
}

}  // namespace velmara::content
