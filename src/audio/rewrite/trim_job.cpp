// The trim job: progress, single files, split sets cut at shared ranges all or nothing, and the
// two result maps.
#include "audio/rewrite/trim_job.h"

#include <sys/stat.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <system_error>

#include "app/file_job.h"
#include "app/status.h"
#include "audio/codecs/text.h"
#include "audio/rewrite/split_files.h"
#include "audio/split/split_mono.h"
#include "logging/log.h"

namespace velmara::rewrite {

namespace fs = std::filesystem;

namespace {

// Cuts the silence of one record, or of a slice of records in parallel, into staged files.
// trim_records gives each job to trim_record, which handles either a split set or a lone file; a
// set is first scanned as one joined source, then each member is cut at the ranges that scan
// found. Either way the result is a SetTrim, staged files plus one set of statistics, so logging
// and recording are the same for both. Tasks share the TrimContext: its counters are atomic and
// its two maps each have a lock.
struct SetTrim {
  std::vector<StagedFile> staged;
  TrimStats stats;
};

// Best effort: a file that cannot be removed is skipped, so the caller still returns the error
// that made it give up.
void remove_staged(const std::vector<StagedFile>& staged) {
  for (const StagedFile& file : staged) {
    std::error_code ignored;
    fs::remove(file.staged, ignored);
  }
}

// Empty optional: nothing to cut.
Result<std::optional<SetTrim>> trim_split_set(const std::vector<fs::path>& members,
                                              const TrimSettings& settings) {
  auto joined = JoinedSource::open(members);
  if (!joined) return tl::unexpected(joined.error());
  const double threshold = silence_threshold(settings.threshold_db);
  const size_t channels = joined->channels();
  SilenceTracker tracker(joined->sample_rate(), settings.pad, settings.gaps);
  uint64_t frames = 0;
  std::vector<float> piece;
  for (;;) {
    auto more = joined->read(piece);
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
    const size_t count = piece.size() / channels;
    for (size_t f = 0; f < count; ++f) {
      bool loud = false;
      // One loud channel makes the frame loud for the whole set, so a frame counts as silent only
      // when no channel is above the threshold.
      for (size_t c = 0; c < channels && !loud; ++c) loud = std::fabs(piece[f * channels + c]) > threshold;
      tracker.push(loud);
    }
    frames += count;
  }
  auto ranges = std::move(tracker).finish();
  if (!ranges) return std::optional<SetTrim>{};

  SetTrim set;
  for (const fs::path& member : members) {
    if (!text::is_valid_utf8(member.native())) {
      remove_staged(set.staged);
      return fail_text("path is not valid UTF-8");
    }
    // Passing the ranges stops each member from choosing its own cuts, which would shift the files
    // against each other. If a later member fails, the files staged for earlier ones are removed,
    // so no partly cut set is handed on.
    auto outcome = trim_file(member, settings, ranges);
    if (!outcome) {
      remove_staged(set.staged);
      return fail("{} (split set left as it was)", member.string());
    }
    if (std::holds_alternative<NothingToCut>(*outcome)) {
      remove_staged(set.staged);
      return fail("{}: nothing to cut in this file of the split set (set left as it was)", member.string());
    }
    set.staged.push_back({member.string(), std::get<Trimmed>(*outcome).staged});
  }
  set.stats = trim_stats(*ranges, frames, joined->sample_rate());
  return std::optional<SetTrim>(std::move(set));
}

}  // namespace

std::optional<Result<RewriteOutcome>> trim_record(TrimContext& context, const DualMono& job,
                                                  const TrimSettings& settings) {
  const std::string& path = job.path;
  uint64_t n = context.started.fetch_add(1);
  std::string name = fs::path(path).filename().string();
  // Progress counts records started, not finished. With a total of 8 the first record shows 100 /
  // 8 = 12 and the last 100; the max keeps a total of 0 from dividing by zero.
  app::report_search_progress(context.sink, "Trimming Silence",
                              static_cast<unsigned>((n + 1) * 100 / std::max<uint64_t>(context.total, 1)),
                              text::is_valid_utf8(name) ? name : "");
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return Result<RewriteOutcome>(fail("{}: file not found", path));

  using Step = Result<std::optional<SetTrim>>;
  Step step = app::run_file_job(path, [&]() -> Step {
    if (auto members = split::monoset_siblings(path)) return trim_split_set(*members, settings);
    auto outcome = trim_file(path, settings, std::nullopt);
    if (!outcome) return tl::unexpected(outcome.error());
    if (std::holds_alternative<NothingToCut>(*outcome)) return std::optional<SetTrim>{};
    const Trimmed& trimmed = std::get<Trimmed>(*outcome);
    return std::optional<SetTrim>(SetTrim{{{path, trimmed.staged}}, trimmed.stats});
  });
  if (!step) return Result<RewriteOutcome>(fail("{}: {}", path, step.error().message));
  // The step succeeded, but an empty inner optional means nothing to cut, so neither map gets an
  // entry for this record.
  if (!*step) {
    context.nothing_to_cut.fetch_add(1);
    return std::nullopt;
  }
  SetTrim& done = **step;
  logging::logger("velmara_lib::database")
      .info("Trimmed {}: {:.2f} s from the head, {:.2f} s from the tail, {:.2f} s of gaps", path,
            done.stats.lead_seconds, done.stats.tail_seconds, done.stats.gap_seconds);
  {
    std::lock_guard hold(context.seconds_lock);
    context.kept_seconds[job.id] = done.stats.kept_seconds;
  }
  {
    std::lock_guard hold(context.frames_lock);
    context.kept_frames[job.id] = done.stats.kept_frames;
  }
  return Result<RewriteOutcome>(RewriteOutcome{job.id, std::move(done.staged)});
}

std::vector<Result<RewriteOutcome>> trim_records(std::span<const DualMono> jobs, const TrimSettings& settings,
                                                 TrimContext& context) {
  std::vector<std::optional<Result<RewriteOutcome>>> slots(jobs.size());
  // Each task writes just its own slot, so the slots need no lock and job order survives whatever
  // order the tasks finish in.
  tbb::parallel_for(size_t{0}, jobs.size(),
                    [&](size_t i) { slots[i] = trim_record(context, jobs[i], settings); });
  std::vector<Result<RewriteOutcome>> results;
  for (auto& slot : slots)
    if (slot) results.push_back(std::move(*slot));
  return results;
}

}  // namespace velmara::rewrite
