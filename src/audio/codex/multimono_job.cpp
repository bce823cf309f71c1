// strip_multimono_job: progress, the split-set branch with its measurement and partner actions,
// the byte-level WAV/AIFF way and the decode-measure-encode way for the other formats.
#include "audio/codex/multimono_job.h"

#include <sys/stat.h>

#include <system_error>

#include "app/file_job.h"
#include "app/status.h"
#include "audio/codex/codec.h"
#include "audio/codex/codecs/text.h"
#include "audio/codex/multimono.h"
#include "audio/codex/multimono_meter.h"
#include "audio/codex/rewriting.h"
#include "audio/codex/split_files.h"
#include "audio/codex/staging.h"
#include "audio/split/split_mono.h"
#include "logging/log.h"
#include "platform/file_writer.h"
#include "platform/trash.h"
#include "platform/volume_paths.h"

namespace velmara::codex {

namespace fs = std::filesystem;

namespace {

// Reduces a file to one channel, or a split-mono set to its first member. strip_multimono_job
// reports progress, then picks the way inside run_file_job: a set goes to reduce_split_set, which
// measures the joined members and only then acts on the partners, while any other file goes to
// strip_in_place, which writes a mono version to a staging path. The staged pair travels back in
// the outcome, and a set returns none. Calls share the context's counter and its locked record of
// sets already taken.
Result<void> reduce_split_set(MultimonoContext& context, const std::vector<fs::path>& members) {
  auto joined = load_split_files(members);
  if (!joined) return tl::unexpected(joined.error());
  DualMonoMeter meter(joined->channels.size(), joined->sample_rate);
  meter.push_block(joined->channels);
  DualMonoMeasure measure = std::move(meter).finish();
  if (!passes_dual_mono_rule(measure)) return fail_text(refusal_text(measure.worst_residual_db));

  // load_split_files has already refused an empty list, so there is a first member to leave out
  // here.
  std::vector<fs::path> partners(members.begin() + 1, members.end());
  if (std::holds_alternative<TrashFile>(context.action)) {
    for (const fs::path& partner : partners) {
      auto trashed = platform::move_to_trash(partner);
      if (!trashed) return fail("couldn't move the partner files to the Trash ({})", trashed.error().message);
    }
  } else if (std::holds_alternative<DeleteFile>(context.action)) {
    for (const fs::path& partner : partners) {
      std::error_code error;
      // fs::remove returns false without an error when the file is already gone, so both results
      // are tested and that case gets its own text.
      if (!fs::remove(partner, error) || error)
        return fail("couldn't delete {} ({})", partner.string(),
                    error ? error.message() : std::string("No such file or directory"));
    }
  } else if (const auto* archive = std::get_if<ArchiveFile>(&context.action)) {
    for (const fs::path& partner : partners) {
      auto moved = move_file_into(partner, platform::join_without_drive(archive->folder, partner.string()));
      if (!moved) return fail("couldn't archive {} ({})", partner.string(), moved.error().message);
    }
  }
  // With any other action the partners stay where they are and the job still succeeds.
  return {};
}

Result<void> strip_decoded(const fs::path& path, const fs::path& staged) {
  auto file = read_file_metadata(path);
  if (!file) return tl::unexpected(file.error());
  if (!file->audio) return fail_text("No audio buffer available for dual mono conversion");
  AudioBuffer& audio = *file->audio;
  if (auto rate = check_sample_rate(audio.sample_rate); !rate) return rate;
  DualMonoMeter meter(audio.data.size(), audio.sample_rate);
  meter.push_block(audio.data);
  DualMonoMeasure measure = std::move(meter).finish();
  if (!passes_dual_mono_rule(measure)) return fail_text(refusal_text(measure.worst_residual_db));
  // finish() sets this only for a two-channel file with one silent side, to the index of the side
  // that has sound.
  uint64_t keep = measure.keep_channel;
  // The meter also accepts a single channel, so the channel count is checked here. The message
  // counts from 1: index 1 is reported as channel 2.
  if (keep >= audio.data.size() || audio.channels < 2)
    return fail("Cannot strip multi-mono: no data, less than 2 channels, or no channel {}", keep + 1);
  // The kept channel is moved out first because clear() destroys every channel still in the list.
  std::vector<float> kept = std::move(audio.data[keep]);
  audio.data.clear();
  audio.data.push_back(std::move(kept));
  // Both channel counts must agree with the one remaining buffer before the file is encoded.
  audio.channels = 1;
  if (file->metadata) file->metadata->channels = 1;
  return encode_and_splice(*file, path, staged);
}

// The extension alone decides. FLAC and extensions unknown to rewrite_format take the decoding
// way.
Result<void> strip_in_place(const fs::path& path, const fs::path& staged) {
  const std::optional<RewriteFormat> format = rewrite_format(path);
  if (format == RewriteFormat::Wav || format == RewriteFormat::Aiff)
    return write_mono_to_path(path, format == RewriteFormat::Aiff, staged);
  return strip_decoded(path, staged);
}

}  // namespace

// Creates the target's folders first, then moves the file. A failure in the sync_folder step alone
// still counts as a successful move; a failure in any other step is returned.
Result<void> move_file_into(const fs::path& source, const fs::path& target, platform::FaultPlan* faults) {
  std::error_code error;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), error);
  if (error) return fail_text(error.message());
  auto moved = platform::move_file(source, target, {.faults = faults});
  if (!moved && moved.error().step != platform::WriteStep::sync_folder)
    return fail_text(moved.error().error.message);
  return {};
}

Result<RewriteOutcome> strip_multimono_job(MultimonoContext& context, const DualMono& record) {
  const std::string& path = record.path;
  // fetch_add returns the old count, so the first job is number 1. With a total of 8 the third job
  // shows 300 / 8 = 37 percent; the floor of 1 below prevents a division by zero.
  uint64_t n = context.started.fetch_add(1) + 1;
  unsigned percent = static_cast<unsigned>(n * 100 / std::max<uint64_t>(context.total, 1));
  app::report_search_progress(context.sink, "Stripping Multi-Mono", percent, is_valid_utf8(path) ? path : "");
  logging::logger("velmara_lib::database").debug("Processing file: {} (ID: {})", path, record.id);

  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return fail("{}: file not found", path);

  auto outcome = app::run_file_job(path, [&]() -> Result<RewriteOutcome> {
    RewriteOutcome outcome{record.id, {}};
    if (auto members = split::monoset_siblings(path)) {
      // Only the set's first member's record acts, once per run; the kept file is never moved.
      if (members->front() != fs::path(path)) return outcome;
      {
        // The lock covers only the insert, so other jobs need not wait for the measurement. The
        // set is entered before the work starts, and a set that fails is therefore not tried again
        // with the same context.
        std::lock_guard hold(context.sets_lock);
        if (!context.sets_done.insert(members->front().string()).second) return outcome;
      }
      auto reduced = reduce_split_set(context, *members);
      if (!reduced) return tl::unexpected(reduced.error());
      return outcome;
    }
    fs::path staged = staging_path(path);
    auto done = strip_in_place(path, staged);
    if (!done) {
      // The removal has its own error code so that the reason for the failed conversion is the one
      // returned.
      std::error_code ignored;
      fs::remove(staged, ignored);
      return tl::unexpected(done.error());
    }
    outcome.staged.push_back({path, staged});
    return outcome;
  });
  if (!outcome) return fail("{}: {}", path, outcome.error().message);
  return outcome;
}

}  // namespace velmara::codex
