// strip_multimono_job: progress, the split-set branch with its measurement and partner actions,
// the byte-level WAV/AIFF way and the decode-measure-encode way for the other formats.
#include "audio/rewrite/multimono_job.h"

#include <sys/stat.h>

#include <optional>
#include <system_error>

#include "app/file_job.h"
#include "app/status.h"
#include "audio/codecs/codec.h"
#include "audio/codecs/file_image.h"
#include "audio/codecs/flac_codec.h"
#include "audio/codecs/staging.h"
#include "audio/codecs/text.h"
#include "audio/codecs/wavpack_codec.h"
#include "audio/dual_mono/multimono_meter.h"
#include "audio/rewrite/multimono.h"
#include "audio/rewrite/rewriting.h"
#include "audio/rewrite/split_files.h"
#include "audio/split/split_mono.h"
#include "logging/log.h"
#include "platform/file_writer.h"
#include "platform/trash.h"
#include "platform/volume_paths.h"

namespace velmara::rewrite {

namespace fs = std::filesystem;

namespace {

// Plays the set's files as one multichannel stream, measures it, and touches no file until the
// measure has passed. The first member is the one that stays; the partners are then handled as the
// action says, in order, and the first failure ends the loop. With KeepFile no branch matches, so
// the set is measured and left as it is.
Result<void> reduce_split_set(MultimonoContext& context, const std::vector<fs::path>& members) {
  auto joined = JoinedSource::open(members);
  if (!joined) return tl::unexpected(joined.error());
  dual_mono::DualMonoMeter meter(joined->channels(), joined->sample_rate());
  std::vector<float> piece;
  // The early stop is tested before each read, so no further piece is decoded once the meter has
  // its answer. A false value from read() is the normal end of the stream, not an error.
  while (!meter.stopped_early()) {
    auto more = joined->read(piece);
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
    meter.feed(piece);
  }
  dual_mono::DualMonoMeasure measure = std::move(meter).finish();
  if (!dual_mono::passes_dual_mono_rule(measure)) return fail_text(refusal_text(measure.worst_residual_db));

  std::vector<fs::path> partners(members.begin() + 1, members.end());
  if (std::holds_alternative<TrashFile>(context.action)) {
    for (const fs::path& partner : partners) {
      auto trashed = platform::move_to_trash(partner);
      if (!trashed) return fail("couldn't move the partner files to the Trash ({})", trashed.error().message);
    }
  } else if (std::holds_alternative<DeleteFile>(context.action)) {
    for (const fs::path& partner : partners) {
      std::error_code error;
      // fs::remove returns false without setting an error when the file does not exist. A partner
      // that is already gone therefore counts as a failure too, and its message has to be supplied
      // by hand.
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
  return {};
}

// The decoded way (FLAC, WavPack): a first pass measures the file (and counts its frames), a
// second decodes it again and encodes the kept channel piece by piece, with the FLAC source's own
// metadata blocks, or the WavPack source's tags with no item it did not have.
Result<void> strip_decoded(const fs::path& path, const codecs::SourceWatch& watch, const fs::path& staged) {
  auto opened = codecs::open_audio_file(path);
  if (!opened) return tl::unexpected(opened.error());
  auto source = codecs::stream_audio(*opened);
  if (!source) return tl::unexpected(source.error());
  const uint32_t rate = (*source)->sample_rate();
  const uint16_t channels = (*source)->channels();
  const codecs::SampleFormat sample_format = (*source)->sample_format();
  if (auto checked = check_sample_rate(rate); !checked) return checked;
  dual_mono::DualMonoMeter meter(channels, rate);
  // Both stream writers take the frame count in begin(), before the first sample is written, which
  // is why the file is decoded twice instead of being encoded while it is measured.
  uint64_t frames = 0;
  std::vector<float> piece;
  // Also serves as the flag that the meter is finished: finish() consumes the meter, so once this
  // holds a value the loop goes on counting frames but must not feed the meter again.
  std::optional<dual_mono::DualMonoMeasure> measure;
  for (;;) {
    auto more = (*source)->read(piece);
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
    if (!measure) meter.feed(piece);
    // A piece is interleaved, so 8192 values of a two-channel file add 4096 frames. The zero test
    // avoids a division by zero here; a file without channels is refused further down.
    frames += channels == 0 ? 0 : piece.size() / channels;
    if (!measure && meter.stopped_early()) {
      measure = std::move(meter).finish();
      // A clear refusal needs no more decoding; a pass needs the frame count.
      if (!dual_mono::passes_dual_mono_rule(*measure)) break;
    }
  }
  // Lets go of the first pass's stream before a second one is opened on the same file.
  source->reset();
  // Reached without a value when the stream ended before the meter could stop early, which
  // includes a stream that gave no samples.
  if (!measure) measure = std::move(meter).finish();
  if (!dual_mono::passes_dual_mono_rule(*measure)) return fail_text(refusal_text(measure->worst_residual_db));
  const uint64_t keep = measure->keep_channel;
  // The copy loop below indexes each frame with `keep`, so it must lie inside the frame; otherwise
  // it would pick a sample of a later frame or read past the piece. The message counts channels
  // from one.
  if (keep >= channels || channels < 2)
    return fail("Cannot strip multi-mono: no data, less than 2 channels, or no channel {}", keep + 1);
  if (!text::is_valid_utf8(staged.native())) return fail_text("Temp path contains invalid UTF-8");

  const bool flac = opened->codec->as_any() == codecs::CodecKind::Flac;
  std::optional<CarriedFlacBlocks> carried;
  std::optional<codecs::MetadataMap> metadata;
  std::optional<codecs::ApeItemNames> found;
  if (flac) {
    auto blocks = carried_flac_blocks(watch.bytes());
    if (!blocks) return tl::unexpected(blocks.error());
    carried = std::move(*blocks);
  } else {
    auto map = opened->codec->read_metadata_file(path);
    if (!map) return tl::unexpected(map.error());
    // This buffer never gets samples; it only describes the one-channel output, so that the
    // metadata is matched to the new format and not to the source's.
    codecs::AudioBuffer mono;
    mono.sample_rate = rate;
    mono.channels = 1;
    mono.sample_format = sample_format;
    metadata = codecs::metadata_with_format(*map, mono);
    auto names = codecs::wavpack_item_names(path);
    if (!names) return tl::unexpected(names.error());
    found = std::move(*names);
  }

  auto again = codecs::stream_audio(*opened);
  if (!again) return tl::unexpected(again.error());
  return codecs::write_pieces_to_path(staged, [&](codecs::PieceSink& sink) -> Result<void> {
    // Gives the copy loop one interface over two encoders. Exactly one pointer is set before the
    // first write, and an empty `flac` means the WavPack writer is in use.
    struct Writer {
      std::unique_ptr<codecs::FlacStreamWriter> flac;
      std::unique_ptr<codecs::WavpackStreamWriter> wavpack;
      Result<void> write(std::span<const float> samples) {
        return flac ? flac->write(samples) : wavpack->write(samples);
      }
      Result<void> finish() { return flac ? flac->finish() : wavpack->finish(); }
    } writer;
    if (flac) {
      // The carried blocks are moved into the writer, so this callback can run just once for each
      // call of strip_decoded.
      auto begun = codecs::FlacStreamWriter::begin(sink, {rate, 1, sample_format, frames},
                                                   std::move(carried->blocks), carried->had_seek_table);
      if (!begun) return tl::unexpected(begun.error());
      writer.flac = std::move(*begun);
    } else {
      if (frames == 0) return fail_text("Empty audio buffer provided");
      auto begun =
          codecs::WavpackStreamWriter::begin(sink, {rate, 1, sample_format, frames}, &*metadata, &*found);
      if (!begun) return tl::unexpected(begun.error());
      writer.wavpack = std::move(*begun);
    }
    std::vector<float> kept;
    for (;;) {
      auto more = (*again)->read(piece);
      if (!more) return tl::unexpected(more.error());
      if (!*more) break;
      const size_t count = piece.size() / channels;
      kept.resize(count);
      // Takes one value out of each interleaved frame: with two channels and `keep` 1, frame 3
      // comes from piece[7].
      for (size_t f = 0; f < count; ++f) kept[f] = piece[f * channels + keep];
      if (auto put = writer.write(kept); !put) return put;
    }
    // The encoder has to be finished before the source is checked a last time, so that a failed
    // check covers everything read and turns the callback's result into an error.
    if (auto finished = writer.finish(); !finished) return finished;
    return watch.check();
  });
}

// Writes to `staged` alone and leaves `path` unchanged. The byte-level way opens its own watch on
// the source inside write_mono_to_path; the decoded way needs one opened here, since it also reads
// the FLAC blocks through it.
Result<void> strip_in_place(const fs::path& path, const fs::path& staged) {
  const std::optional<RewriteFormat> format = rewrite_format(path);
  if (format == RewriteFormat::Wav || format == RewriteFormat::Aiff)
    return write_mono_to_path(path, format == RewriteFormat::Aiff, staged);
  auto watch = codecs::SourceWatch::open(path);
  if (!watch) return tl::unexpected(watch.error());
  return watch->vouch(strip_decoded(path, *watch, staged));
}

}  // namespace

Result<void> move_file_into(const fs::path& source, const fs::path& target, platform::FaultPlan* faults) {
  std::error_code error;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), error);
  if (error) return fail_text(error.message());
  auto moved = platform::move_file(source, target, {.faults = faults});
  // A failure in the folder sync step alone is accepted as a completed move; an error from another
  // step is passed on.
  if (!moved && moved.error().step != platform::WriteStep::sync_folder)
    return fail_text(moved.error().error.message);
  return {};
}

Result<RewriteOutcome> strip_multimono_job(MultimonoContext& context, const DualMono& record) {
  const std::string& path = record.path;
  // fetch_add returns the value before the addition, so jobs sharing the context each get their
  // own number, starting at 1. The third of 8 files reports 300 / 8 = 37 percent, and a total of
  // zero is raised to 1 to keep the division valid.
  uint64_t n = context.started.fetch_add(1) + 1;
  unsigned percent = static_cast<unsigned>(n * 100 / std::max<uint64_t>(context.total, 1));
  const std::string name = fs::path(path).filename().string();
  app::report_search_progress(context.sink, "Stripping Multi-Mono", percent,
                              text::is_valid_utf8(name) ? name : "");
  logging::logger("velmara_lib::database").debug("Processing file: {} (ID: {})", path, record.id);

  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return fail("{}: file not found", path);

  // Errors inside the job carry no path of their own; it is put in front once, after the job
  // returns. A split set yields an outcome with no staged files, as its kept file needs no new
  // version.
  auto outcome = app::run_file_job(path, [&]() -> Result<RewriteOutcome> {
    RewriteOutcome outcome{record.id, {}};
    if (auto members = split::monoset_siblings(path)) {
      // Only the set's first member's record acts, once per run; the kept file is never moved.
      if (members->front() != fs::path(path)) return outcome;
      {
        // The lock covers just the insertion, so other sets are not held up while this one is
        // measured. The set is entered before the work starts, so a set whose reduction fails is
        // not tried again with this context.
        std::lock_guard hold(context.sets_lock);
        if (!context.sets_done.insert(members->front().string()).second) return outcome;
      }
      auto reduced = reduce_split_set(context, *members);
      if (!reduced) return tl::unexpected(reduced.error());
      return outcome;
    }
    fs::path staged = codecs::staging_path(path);
    auto done = strip_in_place(path, staged);
    if (!done) {
      // A failed conversion may leave a partial staged file. The removal's own error is dropped so
      // that the conversion's error is the one reported.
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

}  // namespace velmara::rewrite
