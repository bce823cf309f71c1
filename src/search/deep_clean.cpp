// The Deep Clean steps over the saved-data upkeep: the shared frame (upkeep, cancel check,
// checking stage, Offline marking, candidate rows), the dual-mono verdicts, and the silent,
// trim and downsample findings read from level outlines.
#include "search/deep_clean.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/status.h"
#include "audio/content/upkeep.h"
#include "audio/rewrite/rewriting.h"
#include "fingerprint/level_blob.h"
#include "fingerprint/outline_queries.h"
#include "logging/log.h"
#include "platform/drives.h"
#include "store/row_access.h"

namespace velmara::search {
namespace {

using sources::Algorithm;
using sources::FileIdentity;
using sources::FileRecord;

constexpr std::string_view kLogTarget = "velmara_lib::search";

spdlog::logger& log() {
  return logging::logger(kLogTarget);
}

// The title labels the upkeep and the statuses alike, while stage and message are shown only once
// the upkeep has succeeded. The views own no text, so a step passes string literals.
struct FrameStep {
  std::string_view title;
  content::UpkeepMode mode;
  std::string_view stage;
  std::string_view message;
};

// What the frame hands a step: the listed records, one upkeep slot and one candidate row each.
struct SavedData {
  // Points into the record groups of the search. Slot i here, in the upkeep's vectors and in the
  // candidates belongs to the same record, so none of them may be reordered or filtered alone.
  std::vector<FileRecord*> records;
  content::UpkeepResult upkeep;
  // Stays empty for a record whose file cannot be judged, and the later lookups skip that record.
  std::vector<std::optional<FileIdentity>> candidates;
};

// The pointers go stale as soon as a group grows or shrinks or the records are regrouped, so a
// step may change marks and data through them but not the grouping.
std::vector<FileRecord*> all_records(sources::RecordGroups& groups) {
  std::vector<FileRecord*> records;
  for (auto& group : groups) {
    for (auto& record : group) records.push_back(&record);
  }
  return records;
}

// A search context brings its own drive state, which is asked first. Without a context the
// platform is asked directly.
bool offline(const SearchRun& run, std::string_view path) {
  return run.context != nullptr ? run.context->drives.drive_offline(path) : platform::drive_offline(path);
}

// Upkeep, cancel check and the checking stage with its statuses.
Result<SavedData> refresh(SearchRun& run, std::vector<FileRecord*> records, const FrameStep& step) {
  SavedData data;
  data.records = std::move(records);
  // Built from the moved-in list, in the same order, so that the upkeep's answers line up with
  // data.records by position.
  const std::vector<const FileRecord*> listed(data.records.begin(), data.records.end());
  auto upkeep = refresh_saved_data(run, listed, step.title, step.mode);
  // An error leaves here before a mark is touched, so a cancelled or failed step keeps the
  // records' earlier findings.
  if (!upkeep) return tl::unexpected(upkeep.error());
  data.upkeep = std::move(*upkeep);
  app::set_status_stage(run.events, step.stage);
  app::emit_status(run.events, step.title, 96, step.message);
  app::report_search_progress(run.events, step.title, 0, step.message);
  return data;
}

void mark_offline(const SearchRun& run, SavedData& data) {
  for (std::size_t i = 0; i < data.records.size(); ++i) {
    FileRecord& record = *data.records[i];
    // An identity means the upkeep found the file, so its drive needs no question. A path already
    // known to be invalid is not relabelled as offline.
    if (data.upkeep.identities[i] || record.algorithm.contains(Algorithm::InvalidPath)) continue;
    if (offline(run, record.path)) record.algorithm.insert(Algorithm::Offline);
  }
}

void make_candidates(SavedData& data) {
  data.candidates.assign(data.records.size(), std::nullopt);
  for (std::size_t i = 0; i < data.records.size(); ++i) {
    const FileRecord& record = *data.records[i];
    // Must run after mark_offline, whose marks it reads. A record that already carried Offline is
    // left out too, even when the upkeep has an identity for it.
    if (record.algorithm.contains(Algorithm::InvalidPath) || record.algorithm.contains(Algorithm::Offline))
      continue;
    data.candidates[i] = data.upkeep.identities[i];
  }
}

// path -> verdict for the candidates whose saved size and modification time still match.
std::unordered_map<std::string, std::int64_t> saved_verdicts(
    const sqlite::PoolHandle& pool, const std::vector<std::optional<FileIdentity>>& candidates) {
  // Both containers hold pointers into `candidates`, which has to stay unchanged until the lookup
  // ends. A path listed twice is queried once, and its first identity is the one compared with the
  // saved row.
  std::unordered_map<std::string, const FileIdentity*> wanted;
  std::vector<const std::string*> keys;
  for (const auto& candidate : candidates) {
    if (candidate && wanted.emplace(candidate->path, &*candidate).second) keys.push_back(&candidate->path);
  }
  std::unordered_map<std::string, std::int64_t> verdicts;
  // Called on the spot, so that each failure inside returns to one place below, where it becomes a
  // warning.
  auto looked_up = [&]() -> Result<void> {
    if (keys.empty()) return {};
    auto connection = pool->acquire();
    if (!connection) return tl::unexpected(connection.error());
    store::InListStatement statements(**connection, [](std::size_t count) {
      return fmt::format(
          "SELECT path, size, mtime_ns, dual_mono FROM files\n             WHERE dual_mono IS NOT NULL AND "
          "path IN ({})",
          store::joined_placeholders(count));
    });
    // Paths go in batches to bound the placeholders in one statement. With a batch size of K, 2K +
    // 1 paths take three rounds, the last with a single placeholder.
    for (std::size_t start = 0; start < keys.size(); start += store::kPathsPerStatement) {
      const std::size_t count = std::min(store::kPathsPerStatement, keys.size() - start);
      auto prepared = statements.for_paths(count);
      if (!prepared) return tl::unexpected(prepared.error());
      sqlite::Statement& stmt = **prepared;
      for (std::size_t i = 0; i < count; ++i) {
        // SQLite numbers its parameters from 1 but its result columns from 0, hence the i + 1 here
        // and column_text(0) below.
        if (auto bound = stmt.bind(static_cast<int>(i + 1), std::string_view(*keys[start + i])); !bound)
          return bound;
      }
      for (;;) {
        auto row = stmt.step();
        if (!row) return tl::unexpected(row.error());
        if (!*row) break;
        std::string path = stmt.column_text(0);
        auto found = wanted.find(path);
        if (found == wanted.end()) continue;
        const std::int64_t verdict = stmt.column_int(3);
        // Size and modification time must both match. A verdict saved before the file was
        // rewritten says nothing about its present content, so the row is passed over.
        if (found->second->size != stmt.column_int(1) || found->second->mtime_ns != stmt.column_int(2))
          continue;
        // The step knows 0 (not dual mono), 1 (dual mono) and 2 (unable to check). Another number
        // is dropped, which leaves the record not measured.
        if (verdict >= 0 && verdict <= 2) verdicts[std::move(path)] = verdict;
      }
    }
    return {};
  }();
  // A failed lookup does not end the step. Verdicts read before the failure are thrown away as
  // well, so records are judged from a complete lookup or from none.
  if (!looked_up) {
    log().warn("Dual mono lookup failed: {}", looked_up.error().message);
    return {};
  }
  return verdicts;
}

// The outline map: stored outlines of the candidates, then the ones the upkeep measured now.
std::map<std::string, std::vector<std::uint8_t>> outline_map(const SearchRun& run, SavedData& data) {
  std::map<std::string, std::vector<std::uint8_t>> outlines;
  if (run.store) {
    std::vector<FileIdentity> identities;
    for (const auto& candidate : data.candidates) {
      if (candidate) identities.push_back(*candidate);
    }
    auto loaded = store::load_level_outlines(run.store, identities);
    if (loaded) {
      outlines = std::move(*loaded);
    } else {
      // Only the saved outlines are lost here; those measured in this call are still added below.
      log().warn("Level lookup failed: {}", loaded.error().message);
    }
  }
  // The upkeep's outlines can be fewer than the records, or none when there is no search context,
  // so both sizes bound the loop. Fresh outlines overwrite saved ones for the same path. They are
  // moved out of `data`, so this function can be called only once per SavedData.
  for (std::size_t i = 0; i < data.upkeep.outlines.size() && i < data.candidates.size(); ++i) {
    if (data.upkeep.outlines[i] && data.candidates[i])
      outlines[data.candidates[i]->path] = std::move(*data.upkeep.outlines[i]);
  }
  return outlines;
}

std::optional<fingerprint::LevelOutline> outline_of(
    const std::map<std::string, std::vector<std::uint8_t>>& map,
    const std::optional<FileIdentity>& candidate) {
  // Having no candidate, no outline for the path or no decodable outline all come out as an empty
  // result, which the steps treat as "not examined".
  if (!candidate) return std::nullopt;
  auto found = map.find(candidate->path);
  if (found == map.end()) return std::nullopt;
  return fingerprint::decode_level_outline(found->second);
}

// One step of the byte is 0.5 dB: 0 gives -127.5 dB, 155 gives -50 dB and 255 gives 0 dB.
float block_db(std::uint8_t byte) {
  return static_cast<float>(byte) * 0.5f - 127.5f;
}

}  // namespace

Result<content::UpkeepResult> refresh_saved_data(SearchRun& run, std::span<const FileRecord* const> records,
                                                 std::string_view title, content::UpkeepMode mode) {
  content::UpkeepResult upkeep;
  if (run.context != nullptr) {
    content::UpkeepRequest request{records,    title,        mode, run.prefs,  run.source.cancelled,
                                   run.events, *run.context, {},   run.memory, run.spellings,
                                   run.walked};
    auto refreshed = content::refresh_saved_audio_data(request);
    if (!refreshed) return tl::unexpected(refreshed.error());
    upkeep = std::move(*refreshed);
  } else {
    // No saved-data store at all: nothing can be measured, every file counts as not found.
    log().warn("{}: saved audio data is not available", title);
    // The per-record vectors are still sized, because callers index them by record position.
    // Outlines and dual-mono verdicts are not sized here, and their readers check for that.
    upkeep.identities.resize(records.size());
    upkeep.fingerprints = content::RecordFingerprints(records.size());
    upkeep.audio_hashes.resize(records.size());
  }
  // Checked after a successful upkeep too, so that results gathered while the user was cancelling
  // are not turned into marks.
  if (run.source.cancelled->load()) return fail_aborted();
  return upkeep;
}

std::optional<TrimFinding> trim_finding(std::span<const std::uint8_t> blocks, double length_s,
                                        float threshold_db, double pad, bool gaps) {
  const std::size_t n = blocks.size();
  const auto silent = [&](std::uint8_t b) { return block_db(b) <= threshold_db; };
  double head = std::min(length_s, 0.0);
  double tail = length_s;
  if (n > 0) {
    std::size_t lead = 0;
    while (lead < n && silent(blocks[lead])) ++lead;
    // Each block stands for 0.1 s. Three silent blocks at the start give a head of 0.3 s, capped
    // at the file's length because the last block may be only partly filled.
    head = std::min(static_cast<double>(lead) * 0.1, length_s);
    if (lead == n) {
      tail = length_s;
    } else if (!silent(blocks[n - 1])) {
      tail = 0;
    } else {
      // The walk back needs no lower bound: lead < n means that at least one block has sound, and
      // the loop stops there.
      std::size_t last = n - 1;
      while (silent(blocks[last])) --last;
      // Measured back from the real length, not by counting blocks, so a short last block is not
      // overrated. With 10 blocks, 0.95 s and the last sound in block 7, the tail is 0.95 - 0.8 =
      // 0.15 s, not 0.2 s.
      tail = length_s - static_cast<double>(last + 1) * 0.1;
    }
  }
  // Catches the outline that is silent from start to end: 12 silent blocks in a file of 1.15 s
  // give a head of 1.15 s, and no sound is left to trim around.
  if (length_s <= head) return std::nullopt;
  // The pad is silence to be kept next to the sound. A head of 0.3 s with a pad of 0.05 s leaves
  // 0.25 s to remove, and a head shorter than the pad leaves 0, not a negative amount.
  TrimFinding finding{std::max(head - pad, 0.0), std::max(tail - pad, 0.0), 0.0};
  if (gaps) {
    for (double run : fingerprint::find_silent_gaps(blocks, threshold_db)) {
      // A gap has sound on both sides and so keeps two pads: 1.0 s with a pad of 0.2 s gives 0.6
      // s, while 0.4 s gives nothing. Each gap must reach 0.05 s by itself to be counted.
      const double d = run - 2 * pad;
      if (d >= 0.05) finding.gap += d;
    }
  }
  // Here the sum decides, so a head and a tail of 0.03 s each are enough together.
  if (finding.head + finding.tail + finding.gap < 0.05) return std::nullopt;
  return finding;
}

Result<void> dual_mono_step(SearchRun& run) {
  app::emit_status(run.events, "Dual Mono Search", 0, "Performing Dual Mono Search");
  log().info("Starting Dual Mono Search");
  auto frame =
      refresh(run, all_records(run.source.records),
              {"Dual Mono Search", content::UpkeepMode::Outlines, "Checking channels", "Checking channels"});
  if (!frame) return tl::unexpected(frame.error());
  SavedData& data = *frame;
  mark_offline(run, data);
  make_candidates(data);

  // With a store the verdicts are the saved ones; without, the ones the upkeep measured now.
  std::unordered_map<std::string, std::int64_t> verdicts;
  // The upkeep's own verdicts are used only when there is no store to read them from; its vector
  // is empty when nothing was measured.
  const bool measured_here = !run.store && !data.upkeep.dual_mono.empty();
  if (run.store) {
    verdicts = saved_verdicts(run.store, data.candidates);
  } else if (measured_here) {
    for (std::size_t i = 0; i < data.records.size(); ++i) {
      if (data.candidates[i] && data.upkeep.dual_mono[i])
        verdicts[data.candidates[i]->path] = *data.upkeep.dual_mono[i];
    }
  }

  std::size_t yes = 0, no = 0, unable = 0;
  for (std::size_t i = 0; i < data.records.size(); ++i) {
    FileRecord& record = *data.records[i];
    std::optional<std::int64_t> verdict;
    if (data.candidates[i]) {
      if (auto found = verdicts.find(data.candidates[i]->path); found != verdicts.end())
        verdict = found->second;
    }
    // A record listed as mono counts only when its file was found dual mono.
    if (record.channels < 2 && verdict != 1) verdict.reset();
    // Cleared for each record before its verdict is looked at, so a repeated search does not keep
    // a mark that no longer holds.
    record.algorithm.erase(Algorithm::DualMono);
    record.dual_mono = sources::DualMonoVerdict::NotMeasured;
    // An empty verdict equals none of the three numbers, so such a record passes all branches and
    // stays NotMeasured.
    if (verdict == 1) {
      record.dual_mono = sources::DualMonoVerdict::Yes;
      record.algorithm.insert(Algorithm::DualMono);
      ++yes;
    } else if (verdict == 0) {
      record.dual_mono = sources::DualMonoVerdict::No;
      ++no;
    } else if (verdict == 2) {
      // Only counted for the log: the record itself stays NotMeasured, just like one without a
      // verdict.
      ++unable;
    }
  }
  log().info("Dual mono search: {} dual mono, {} not, {} unable to check", yes, no, unable);
  app::report_search_progress(run.events, "Dual Mono Search", 100, "Checking channels");
  return {};
}

Result<void> silent_and_trim_step(SearchRun& run) {
  app::emit_status(run.events, "Silent Files", 0, "Looking for silent files");
  const Enabled& prefs = run.enabled;
  // At -150 or below the setting stands for digital silence, where only a peak of minus infinity
  // counts. At -149 the peak is still compared with the number.
  const bool digital = prefs.silent_db <= -150;
  log().info("Starting Silent Files search ({})",
             digital ? std::string("digital silence only")
                     : fmt::format("peak at or below {:.0f} dB", prefs.silent_db));
  // One upkeep serves both findings, since trim and silence are read from the same outlines.
  auto frame = refresh(run, all_records(run.source.records),
                       {"Silent Files", content::UpkeepMode::Outlines, "Checking levels", "Checking levels"});
  if (!frame) return tl::unexpected(frame.error());
  SavedData& data = *frame;
  mark_offline(run, data);
  make_candidates(data);
  const auto outlines = outline_map(run, data);

  const float threshold =
      digital ? -std::numeric_limits<float>::infinity() : static_cast<float>(prefs.silent_db);
  // A negative pad would make the removable silence longer than the silence found, so it counts as
  // 0.
  const double pad = std::max(prefs.trim_pad, 0.0);
  std::size_t examined = 0, trimmed = 0, silent = 0;
  for (std::size_t i = 0; i < data.records.size(); ++i) {
    FileRecord& record = *data.records[i];
    // Both marks go before the outline is looked up, so a record that cannot be examined this time
    // does not keep them.
    record.algorithm.erase(Algorithm::Silent);
    record.algorithm.erase(Algorithm::TrimSilence);
    const auto outline = outline_of(outlines, data.candidates[i]);
    if (!outline) continue;
    ++examined;
    if (run.enabled.trim) {
      if (auto finding =
              trim_finding(outline->blocks, outline->duration_s, threshold, pad, prefs.trim_gaps)) {
        ++trimmed;
        record.algorithm.insert(Algorithm::TrimSilence);
        // Head, tail and gap in seconds, in that order: 0.25 s, 0.15 s and no gap are stored as
        // "0.25,0.15,0.00".
        record.data.set("__velmara_trim",
                        fmt::format("{:.2f},{:.2f},{:.2f}", finding->head, finding->tail, finding->gap));
      }
    }
    if (run.enabled.silent) {
      const double peak = outline->peak_db;
      const bool is_silent = digital ? std::isinf(peak) && peak < 0 : peak <= prefs.silent_db;
      if (is_silent) {
        ++silent;
        record.algorithm.insert(Algorithm::Silent);
        // Only the silent finding takes Keep away. A file that merely has silence to trim stays a
        // kept record.
        record.algorithm.erase(Algorithm::Keep);
        record.data.set("__velmara_peak", fmt::format("{}", peak));
      }
    }
  }
  if (run.enabled.trim) {
    log().info("Trim: {} of {} checked files have more than {} s of silence {}", trimmed, examined, pad,
               prefs.trim_gaps ? "at an end or between sounds" : "at an end");
  }
  log().info("Silent Files: {} of {} checked files marked", silent, examined);
  app::emit_status(run.events, "Silent Files", 100, fmt::format("{} silent files found", silent));
  app::report_search_progress(run.events, "Silent Files", 100, "Checking levels");
  return {};
}

Result<void> downsample_step(SearchRun& run) {
  app::emit_status(run.events, "Downsample", 0, "Looking for files to downsample");
  const auto threshold = static_cast<float>(run.enabled.downsample_level);
  log().info("Starting Downsample search (sound is anything over {:.0f} dB)", threshold);
  std::vector<FileRecord*> listed;
  for (FileRecord* record : all_records(run.source.records)) {
    // Records below this rate are not even sent to the upkeep, which saves measuring their bands.
    // The vectors of `data` then cover only the listed records, not the whole source.
    if (record->samplerate >= fingerprint::kHighBandMinRate) listed.push_back(record);
  }
  auto frame = refresh(
      run, std::move(listed),
      {"Downsample", content::UpkeepMode::OutlinesWithBands, "Checking levels", "Checking sample rates"});
  if (!frame) return tl::unexpected(frame.error());
  SavedData& data = *frame;
  // A repeated search never keeps a finding from before, also on records no longer listed.
  for (FileRecord* record : all_records(run.source.records)) {
    record->algorithm.erase(Algorithm::Downsample);
    record->data.erase("__velmara_downsample");
  }
  mark_offline(run, data);
  make_candidates(data);
  const auto outlines = outline_map(run, data);

  std::size_t measured = 0, marked = 0;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> rates;
  for (std::size_t i = 0; i < data.records.size(); ++i) {
    FileRecord& record = *data.records[i];
    const auto outline = outline_of(outlines, data.candidates[i]);
    // An outline without band levels cannot show how high the sound reaches, so it is not counted
    // as measured.
    if (!outline || !outline->bands || outline->bands->max_bytes.empty()) continue;
    ++measured;
    // Comes after the count, so the "measured" total in the log includes files whose format cannot
    // be rewritten.
    if (!rewrite::trim_supported(record.path)) continue;
    const auto target = fingerprint::downsample_target(*outline->bands, threshold);
    if (!target) continue;
    const std::uint32_t highest = fingerprint::highest_sound_khz(*outline->bands, threshold);
    ++marked;
    // The map is ordered, so the summary lists the rate pairs by source rate and then by target
    // rate.
    ++rates[std::pair{outline->bands->sample_rate, *target}];
    record.algorithm.insert(Algorithm::Downsample);
    // The target is in Hz but the highest sound in kHz: a target of 48000 with sound up to 18 kHz
    // is stored as "48000,18".
    record.data.set("__velmara_downsample", fmt::format("{},{}", *target, highest));
  }
  std::string summary;
  for (const auto& [pair, count] : rates) {
    if (!summary.empty()) summary += ", ";
    // Whole-number division shortens the rates for the log: three files from 96000 to 48000 read
    // "3 96k→48k", and 44100 shows as 44k.
    summary += fmt::format("{} {}k\u2192{}k", count, pair.first / 1000, pair.second / 1000);
  }
  log().info("Downsample: {} of {} measured files can come down ({})", marked, measured, summary);
  app::emit_status(run.events, "Downsample", 100, fmt::format("{} files can be downsampled", marked));
  app::report_search_progress(run.events, "Downsample", 100, "Checking sample rates");
  return {};
}

}  // namespace velmara::search
