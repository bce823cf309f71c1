// "Reading audio": the read list sorted longest first, the per-file jobs on their own thread
// (workers on the data-parallel pool, which also encode each fingerprint's blob), outcomes
// received in completion order and saved in batches by count and by time (the outlines encoded
// in parallel before each save), progress weighted
// by duration with a time estimate, and the final save, also after a cancel. Only a file whose
// content failed is saved as unreadable; a file that could not be reached, or crashed our code,
// gets no row and is read again next time. The files of a batch saved whole are learned for the
// next search, with the fingerprints this search keeps.
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <compare>
#include <numeric>
#include <thread>

#include "app/status.h"
#include "audio/content/upkeep_run.h"
#include "fingerprint/level_blob.h"
#include "preferences/keep_order.h"
#include "store/row_access.h"
#include "text/duration.h"

namespace velmara::content {

using Clock = std::chrono::steady_clock;

std::string reading_eta_suffix(double fraction, double elapsed_seconds) {
  if (fraction >= 1 || elapsed_seconds < 5 || fraction <= 0.01) return "";
  const double left = elapsed_seconds * (1 - fraction) / fraction;
  if (left < 60) return " \u00b7 under a minute left";
  if (left < 5'400)
    return fmt::format(" \u00b7 about {} min left", static_cast<long long>(std::round(left / 60)));
  return fmt::format(" \u00b7 about {:.1f} h left", left / 3'600);
}

namespace {

constexpr std::string_view kReadingAudio = "Reading audio";
constexpr std::chrono::milliseconds kProgressPeriod{100};

struct Job {
  std::size_t file;
  double weight;
};

// An outline received since the last encoding; the pending ones are encoded in parallel into
// their batch rows before a save, so the receiving thread never waits on the encoder.
struct PendingOutline {
  std::size_t row;
  std::size_t record;
  fingerprint::LevelOutline outline;
};

void encode_pending(UpkeepRun& run, std::vector<PendingOutline>& pending, store::SaveBatch& batch) {
  tbb::parallel_for(std::size_t{0}, pending.size(), [&](std::size_t k) {
    batch.outlines[pending[k].row].bytes = fingerprint::encode_level_outline(pending[k].outline);
  });
  if (!run.store) {
    for (const auto& item : pending) run.result.outlines[item.record] = batch.outlines[item.row].bytes;
  }
  pending.clear();
}

// A file whose rows are in the batch, as the store will hold it once the batch is saved.
struct SavedFile {
  std::string path;
  KnownFile file;
};

// What one received outcome adds to the batch and the result lists.
void take_outcome(UpkeepRun& run, std::size_t i, FingerprintOutcome& outcome, store::SaveBatch& batch,
                  std::vector<PendingOutline>& pending, std::vector<SavedFile>& saved) {
  const sources::FileRecord& record = run.record(i);
  const sources::FileIdentity& key = *run.result.identities[i];
  const UpkeepMode mode = run.request.mode;
  auto& counts = run.result.counts;
  const auto* failure = std::get_if<AnalysisFailure>(&outcome.result);
  auto* analysis = std::get_if<FileAnalysis>(&outcome.result);
  if (failure != nullptr && !failure->saved_as_unreadable()) {
    upkeep_log().warn("Could not fingerprint {}: {}", record.path, failure->text);
    ++counts.unusable;
    return;
  }
  std::optional<std::uint8_t> verdict;
  if (analysis != nullptr && analysis->dual_mono <= 1)
    verdict = analysis->dual_mono;
  else if (record.channels >= 2)
    verdict = 2;
  if (!run.store) {
    run.result.dual_mono[i] = verdict;
    run.result.outlines[i] = std::vector<std::uint8_t>{};
  }
  if (verdict) batch.dual_mono.push_back({key.path, key.size, key.mtime_ns, *verdict});
  std::vector<std::uint8_t> hash;
  if (analysis != nullptr) hash.assign(analysis->audio_hash.begin(), analysis->audio_hash.end());
  batch.hashes.push_back({key, std::move(hash)});
  if (analysis != nullptr) pending.push_back({batch.outlines.size(), i, std::move(analysis->outline)});
  batch.outlines.push_back({key, {}});
  if (analysis != nullptr && (mode == UpkeepMode::FingerprintsAndHashes || mode == UpkeepMode::Hashes))
    run.result.audio_hashes[i] = analysis->audio_hash;

  // Every row the batch writes for the file, and the fingerprint when this search keeps one.
  SavedFile file{key.path, {key.size, key.mtime_ns, {}, std::nullopt}};
  file.file.facts = {.hash_stored = true,
                     .hash = analysis != nullptr ? std::optional(analysis->audio_hash) : std::nullopt,
                     .dual_mono_known = verdict.has_value(),
                     .fingerprint_current = true,
                     .outline_current = true,
                     .outline_has_bands = true};
  const bool keeps_fingerprints =
      mode == UpkeepMode::Fingerprints || mode == UpkeepMode::FingerprintsAndHashes;
  if (keeps_fingerprints) file.file.fingerprint = LoadedFingerprint{nullptr, 0, run.weak_bits, nullptr};
  if (failure != nullptr) {
    upkeep_log().warn("Could not fingerprint {}: {}", record.path, failure->text);
    ++counts.unusable;
    batch.fingerprints.push_back({key, std::nullopt});
  } else if (analysis->fingerprint.view().usable()) {
    ++counts.computed;
    if (keeps_fingerprints) {
      fingerprint::Fingerprint kept = analysis->fingerprint;
      fingerprint::keep_weakest_bits(kept, run.weak_bits);
      auto shared = std::make_shared<const fingerprint::Fingerprint>(std::move(kept));
      run.result.fingerprints.set_computed(i, shared);
      file.file.fingerprint->computed = std::move(shared);
    }
    assert(outcome.fingerprint_blob && "the workers encode every usable fingerprint");
    batch.fingerprints.push_back({key, std::move(outcome.fingerprint_blob)});
  } else {
    ++counts.unusable;
    batch.fingerprints.push_back({key, std::nullopt});
  }
  saved.push_back(std::move(file));
}

bool no_result(const FingerprintOutcome& outcome) {
  if (std::holds_alternative<NotRun>(outcome.result)) return true;
  const auto* failure = std::get_if<AnalysisFailure>(&outcome.result);
  return failure != nullptr && failure->kind == FailureKind::cancelled;
}

}  // namespace

Result<void> read_audio(UpkeepRun& run) {
  const UpkeepRequest& request = run.request;
  core::EventSink& events = request.events;
  const std::size_t count = run.read_list.size();
  app::set_stage_weight(kReadingAudio, static_cast<double>(count) / 30.0);
  app::set_status_stage(events, kReadingAudio);

  std::vector<double> durations(run.record_count(), 0);
  for (std::size_t i : run.read_list) durations[i] = text::duration_seconds(run.record(i).duration);
  std::stable_sort(run.read_list.begin(), run.read_list.end(), [&durations](std::size_t a, std::size_t b) {
    return std::strong_order(durations[a], durations[b]) > 0;
  });
  std::vector<Job> jobs;
  std::vector<std::filesystem::path> paths;
  jobs.reserve(count);
  paths.reserve(count);
  double total_weight = 0;
  for (std::size_t i : run.read_list) {
    const double weight = durations[i] >= 1.0 ? durations[i] : 1.0;
    jobs.push_back({i, weight});
    paths.emplace_back(run.open_path(i));
    total_weight += weight;
  }
  total_weight = std::max(total_weight, 1.0);

  auto queue = std::make_shared<FingerprintQueue>();
  std::thread job_task;
  if (count > 0) {
    FingerprintJobRunner runner = request.run_jobs;
    if (!runner)
      runner = [](std::vector<std::filesystem::path> paths, std::shared_ptr<const std::atomic<bool>> cancel,
                  std::shared_ptr<FingerprintQueue> queue) {
        run_fingerprint_jobs(std::move(paths), std::move(cancel), std::move(queue), BlobEncoding::in_workers);
      };
    job_task =
        std::thread([runner = std::move(runner), paths = std::move(paths), cancel = request.cancel,
                     queue]() mutable { runner(std::move(paths), std::move(cancel), std::move(queue)); });
  } else {
    queue->close();
  }

  const auto reading_started = Clock::now();
  auto last_save = reading_started;
  auto last_progress = reading_started - kProgressPeriod;
  std::size_t done = 0;
  double done_weight = 0;
  std::size_t last_index = 0;
  store::SaveBatch batch;
  std::vector<PendingOutline> pending;
  std::vector<SavedFile> in_batch;
  // A batch saved whole is what the store holds for its files, so the next search may know them
  // without asking; after a failed step they are looked up again.
  auto save = [&] {
    encode_pending(run, pending, batch);
    store::SaveBatch taken = std::move(batch);
    batch = {};
    std::vector<SavedFile> files = std::move(in_batch);
    in_batch.clear();
    if (store::save_levels_and_hashes(taken, run.store, kFingerprintVersion))
      for (SavedFile& file : files) run.learned.insert_or_assign(std::move(file.path), std::move(file.file));
    last_save = Clock::now();
  };

  const auto& counts = run.result.counts;
  app::emit_status(
      events, request.stage, 2,
      counts.reused > 0
          ? fmt::format("Reading audio of {} files ({} reused from saved audio data)", count, counts.reused)
          : fmt::format("Reading audio of {} files", count));
  for (;;) {
    std::optional<FingerprintOutcome> message;
    if (queue->next(*request.cancel, message) != FingerprintQueue::Event::Item) break;
    if (message->sequence >= jobs.size()) continue;
    const Job& job = jobs[message->sequence];
    last_index = job.file;
    ++done;
    done_weight += job.weight;
    if (no_result(*message)) continue;
    take_outcome(run, job.file, *message, batch, pending, in_batch);
    if (batch.fingerprints.size() >= run.batch_size || Clock::now() - last_save >= run.save_interval) save();
    const auto now = Clock::now();
    if (now - last_progress >= kProgressPeriod || done == count) {
      last_progress = now;
      const double fraction = done_weight / total_weight;
      const double elapsed = std::chrono::duration<double>(now - reading_started).count();
      app::emit_status(
          events, request.stage, 2 + static_cast<unsigned>(std::floor(93 * fraction)),
          fmt::format("Reading audio: {} of {}{}", done, count, reading_eta_suffix(fraction, elapsed)));
      app::report_search_progress(events, request.stage, static_cast<unsigned>(std::floor(100 * fraction)),
                                  preferences::file_name_of(run.record(last_index).path));
    }
  }
  if (job_task.joinable()) job_task.join();
  if (!batch.empty() || !pending.empty()) save();
  if (run.cancelled()) {
    upkeep_log().info("Similarity Search cancelled; {} new fingerprints saved", counts.computed);
    return fail_aborted();
  }
  upkeep_log().info(
      "Fingerprints: {} reused from velmara.sqlite, {} computed, {} unusable (unreadable, silent or too "
      "short), {} "
      "files not found{} ({:.1f} s)",
      counts.reused, counts.computed, counts.unusable, counts.not_found, run.store ? "" : "; not saved",
      run.seconds_since(reading_started));
  if (counts.not_found > 0 && counts.reused + counts.computed + counts.unusable == 0)
    return fail_as(ErrorKind::not_found, kNotFoundText, counts.not_found);
  return {};
}

}  // namespace velmara::content
