/*
 * Decodes one audio file block by block and feeds the samples to a WaveformBuilder. WavPack paths
 * go through build_wavpack and others through build_streamed; both loops compare the process-wide
 * generation with their own before each read and give up once it differs. The trim request is
 * attached before the first push, because the builder tracks silence while samples pass through
 * it, and finish consumes the builder at the end.
 */
#include "audio/waveform/build_waveform.h"

#include <vector>

#include "app/file_job.h"
#include "audio/codecs/codec.h"
#include "audio/codecs/decode_any.h"
#include "audio/codecs/wavpack_input.h"
#include "audio/rewrite/rewriting.h"
#include "core/flags.h"

namespace velmara::waveform {

namespace {

// Compares for inequality, so a job goes on only while its own number is still the current one.
bool superseded(uint64_t generation) {
  return core::waveform_generation.load() != generation;
}

// The aborted kind sets a superseded job apart from the decoding failures here, which are
// unreadable.
tl::unexpected<Error> cancelled() {
  return fail_text("cancelled", ErrorKind::aborted);
}

// The decoder's failures in the job's words: every decoding failure reads as damaged audio.
tl::unexpected<Error> job_error(const codecs::DecodeError& error) {
  // A stop inside a decoder read must end with the same error as one noticed between reads.
  if (error.kind == codecs::DecodeFailure::Stopped) return cancelled();
  if (error.kind == codecs::DecodeFailure::DecoderError)
    return fail_text("damaged audio: " + error.detail, ErrorKind::unreadable);
  return fail_text(error.text(), ErrorKind::unreadable);
}

Result<Waveform> build_wavpack(const std::filesystem::path& path, const std::optional<TrimRequest>& trim,
                               uint64_t generation) {
  auto input = codecs::WavpackInput::open_path(path);
  if (!input) return fail_as(ErrorKind::unreadable, "could not decode: {}", input.error().message);
  // Taken before into_samples, which is called on the moved input. Without a count the builder
  // starts at its smallest bucket size and grows from there.
  const std::optional<uint64_t> frames = input->frame_count();
  auto source = std::move(*input).into_samples();
  if (!source) return fail_as(ErrorKind::unreadable, "could not decode: {}", source.error().message);
  const uint32_t rate = (*source)->sample_rate();
  WaveformBuilder builder((*source)->channels(), frames);
  builder.with_trim(rate, trim);
  std::vector<float> block;
  for (;;) {
    // This loop hands the source no stop callback, so a stale job ends here, between blocks.
    if (superseded(generation)) return cancelled();
    auto more = (*source)->read(block);
    if (!more) return fail_as(ErrorKind::unreadable, "could not decode: {}", more.error().message);
    if (!*more) break;
    builder.push(block);
  }
  // A source that opens but yields no whole frame is an error, not an empty waveform.
  if (builder.total_frames() == 0)
    return fail_as(ErrorKind::unreadable, "could not decode: no audio decoded");
  return std::move(builder).finish(rate);
}

Result<Waveform> build_streamed(const std::filesystem::path& path, const std::optional<TrimRequest>& trim,
                                uint64_t generation) {
  auto stream = codecs::AudioStream::open(path, [generation] { return superseded(generation); });
  if (!stream) return job_error(stream.error());
  // Made only from the first decoded block, whose channel count and rate then bind the blocks that
  // follow.
  std::optional<WaveformBuilder> builder;
  uint32_t first_rate = 0;  // the first packet's, which may differ from what the container declares
  codecs::DecodedBlock block;
  for (;;) {
    if (superseded(generation)) return cancelled();
    auto more = stream->read(block);
    if (!more) {
      // A damaged packet after decoded audio ends the read with what came before it.
      if (more.error().kind == codecs::DecodeFailure::DamagedAudio && builder) break;
      return job_error(more.error());
    }
    if (!*more) break;
    if (!builder) {
      first_rate = block.sample_rate;
      builder.emplace(block.channels, stream->frame_count());
      builder->with_trim(first_rate, trim);
    } else if (block.channels != builder->channels() || block.sample_rate != first_rate) {
      break;  // a change of layout midway would mis-interleave the rest
    }
    builder->push(block.samples);
  }
  // Without a builder the stream ended before its first block; with zero frames, its blocks held
  // no whole frame.
  if (!builder || builder->total_frames() == 0)
    return fail_text("no audio could be decoded", ErrorKind::unreadable);
  return std::move(*builder).finish(first_rate);
}

}  // namespace

Result<Waveform> build_waveform(const std::filesystem::path& path, const std::optional<TrimRequest>& trim,
                                uint64_t generation) {
  return app::run_file_job(path.string(), [&]() -> Result<Waveform> {
    // A job without a trim request counts as trimmable, so the unsupported preview below appears
    // only when trimming was asked for.
    const bool trimmable = !trim || rewrite::trim_supported(path);
    const std::optional<TrimRequest> applied = trimmable ? trim : std::nullopt;
    auto built = codecs::is_wavpack_path(path) ? build_wavpack(path, applied, generation)
                                               : build_streamed(path, applied, generation);
    // The waveform still comes back, with no cuts and its full length as the length after
    // trimming.
    if (built && !trimmable) built->trim = TrimPreview{{}, built->seconds, false};
    return built;
  });
}

}  // namespace velmara::waveform
