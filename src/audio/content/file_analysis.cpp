// The three roads of the per-file job and the one pass they all feed. Road A reads the members
// of a split-mono set in step, cut to the shortest; road B streams a WavPack file through its
// codec; road C streams any other file through the decoder of every format. Every road hands
// its blocks to one AnalysisPass, so a sound gives the same analysis whichever road read it.
#include "audio/content/file_analysis.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "app/file_job.h"
#include "audio/codecs/codec.h"
#include "audio/codecs/decode_any.h"
#include "audio/codecs/file_image.h"
#include "audio/dual_mono/multimono_meter.h"
#include "audio/rewrite/rewriting.h"
#include "audio/split/split_mono.h"
#include "fingerprint/analysis_sweep.h"
#include "text/utf8.h"

namespace velmara::content {
namespace {

namespace fs = std::filesystem;

tl::unexpected<AnalysisFailure> failed(std::string text, FailureKind kind = FailureKind::content) {
  return tl::unexpected(AnalysisFailure{std::move(text), kind});
}

tl::unexpected<AnalysisFailure> cancelled() {
  return failed(std::string(kCancelledText), FailureKind::cancelled);
}

// Errors of the codecs say by their kind when the file itself could not be reached.
FailureKind kind_of(const Error& error) {
  switch (error.kind) {
    case ErrorKind::not_found:
    case ErrorKind::unreadable:
    case ErrorKind::refused:
      return FailureKind::reaching;
    case ErrorKind::aborted:
      return FailureKind::cancelled;
    case ErrorKind::internal:
      break;
  }
  return FailureKind::content;
}

FailureKind kind_of(const codecs::DecodeError& error) {
  if (error.kind == codecs::DecodeFailure::Stopped) return FailureKind::cancelled;
  return error.file_unreachable ? FailureKind::reaching : FailureKind::content;
}

// Rates outside these bounds are refused before any analysis table is built: above, the filter
// table grows with the rate; below, every input sample would become thousands of resampled ones.
Result<void> check_rate_range(uint32_t rate) {
  if (rate > kMaxSampleRate || rate < codecs::kLowestSampleRate)
    return fail("unsupported sample rate: {} Hz", rate);
  return {};
}

// A WAV or AIFF file whose header states more audio than the file holds is damaged. The decoder
// of every format would analyse the part that is there without a word, so the codec's own reading
// of the header, the one the measurement mode makes, is asked first and its text reported.
tl::expected<void, AnalysisFailure> check_stored_audio(const fs::path& path) {
  auto file = codecs::open_audio_file(path);
  if (!file || file->codec == nullptr) return {};
  const codecs::CodecKind kind = file->codec->as_any();
  if (kind != codecs::CodecKind::Wav && kind != codecs::CodecKind::Aiff) return {};
  auto source = codecs::stream_audio(*file);
  if (source || source.error().cause != ErrorCause::short_read) return {};
  // A file that shrank while its header was read was not reached; one that holds less than its
  // header states is damaged.
  const FailureKind failure = kind_of(source.error());
  return failed(
      (failure == FailureKind::reaching ? "read error: " : "damaged audio: ") + source.error().message,
      failure);
}

// Everything one pass builds from the stream's blocks. The dual-mono meter is made on the first
// block of two or more channels and dropped for good when a block's channel count differs from
// the first block's.
class AnalysisPass {
 public:
  AnalysisPass(uint32_t sample_rate, const fingerprint::FingerprintParams& params)
      : sample_rate_(sample_rate),
        target_rate_(params.sample_rate),
        sweep_(sample_rate, params.sample_rate),
        fingerprint_(params) {}

  // Room for the fingerprint of about `frames` frames at the stream's rate (a container's hint,
  // capped, so a lying header costs little).
  void reserve(uint64_t frames) {
    constexpr double kMaxReservedSamples = 1 << 22;
    const double samples = static_cast<double>(frames) * target_rate_ / sample_rate_;
    fingerprint_.reserve(static_cast<std::size_t>(std::clamp(samples, 0.0, kMaxReservedSamples)));
  }

  void push(std::size_t channels, std::span<const float> interleaved) {
    if (channels == 0) return;
    if (first_channels_ == 0) first_channels_ = channels;
    if (channels != first_channels_) {
      meter_.reset();
      meter_dropped_ = true;
    } else if (channels >= 2 && !meter_dropped_) {
      if (!meter_) meter_.emplace(channels, sample_rate_);
      if (!meter_->stopped_early()) meter_->feed(interleaved);
    }
    sweep_.push_interleaved(channels, interleaved);
    take_resampled();
  }

  AnalysisResult finish() && {
    fingerprint::SweepResult swept = std::move(sweep_).finish();
    resampled_ += swept.mono.size();
    fingerprint_.push(swept.mono);
    if (resampled_ == 0) return failed("no audio could be decoded");
    FileAnalysis analysis;
    analysis.dual_mono = dual_mono::is_dual_mono(std::move(meter_));
    analysis.audio_hash = swept.audio_hash;
    analysis.outline = std::move(swept.outline);
    analysis.fingerprint = std::move(fingerprint_).finish();
    return analysis;
  }

 private:
  void take_resampled() {
    const auto output = sweep_.output();
    if (output.empty()) return;
    resampled_ += output.size();
    fingerprint_.push(output);
    sweep_.clear_output();
  }

  uint32_t sample_rate_;
  uint32_t target_rate_;
  fingerprint::AnalysisSweep sweep_;
  std::optional<dual_mono::DualMonoMeter> meter_;
  fingerprint::FingerprintBuilder fingerprint_;
  uint64_t resampled_ = 0;  // samples of the 5512 Hz signal so far
  std::size_t first_channels_ = 0;
  bool meter_dropped_ = false;
};

// Road A. Each member keeps the rest of its last piece; the set advances by the frames every
// member has, so the set's signal is cut to its shortest member.
AnalysisResult read_split_set(const std::atomic<bool>& cancel, const std::vector<fs::path>& members,
                              const fingerprint::FingerprintParams& params) {
  struct Member {
    std::unique_ptr<codecs::SampleSource> source;
    std::vector<float> piece;
    std::size_t used = 0;  // frames of `piece` already taken
    bool ended = false;
    std::size_t available() const { return piece.size() / source->channels() - used; }
  };
  std::vector<Member> opened;
  std::size_t channels = 0;
  uint32_t rate = 0;
  for (const fs::path& path : members) {
    if (!text::is_valid_utf8(path.native())) return failed("path is not valid UTF-8");
    auto source = codecs::open_audio_file(path).and_then(codecs::stream_audio);
    if (!source)
      return failed(fmt::format("could not decode {}: {}", path.string(), source.error().message),
                    kind_of(source.error()));
    const uint32_t member_rate = (*source)->sample_rate();
    if (opened.empty()) {
      if (auto known = rewrite::check_sample_rate(member_rate); !known) return failed(known.error().message);
      if (auto capped = check_rate_range(member_rate); !capped) return failed(capped.error().message);
      rate = member_rate;
    } else if (member_rate != rate) {
      return failed(fmt::format("split files have different sample rates ({} and {} Hz)", rate, member_rate));
    }
    if ((*source)->channels() == 0)
      return failed(fmt::format("could not decode {}: no audio decoded", path.string()));
    channels += (*source)->channels();
    opened.push_back(Member{std::move(*source), {}, 0, false});
  }

  AnalysisPass pass(rate, params);
  std::vector<float> block;
  for (;;) {
    std::size_t step = SIZE_MAX;
    for (std::size_t m = 0; m < opened.size(); ++m) {
      Member& member = opened[m];
      while (member.available() == 0 && !member.ended) {
        if (cancel.load()) return cancelled();
        member.used = 0;
        auto more = member.source->read(member.piece);
        if (!more)
          return failed(fmt::format("could not decode {}: {}", members[m].string(), more.error().message),
                        kind_of(more.error()));
        member.ended = !*more;
        if (member.ended) member.piece.clear();
      }
      step = std::min(step, member.available());
    }
    if (step == 0) break;
    block.resize(step * channels);
    std::size_t first_channel = 0;
    for (Member& member : opened) {
      const std::size_t own = member.source->channels();
      const float* in = member.piece.data() + member.used * own;
      for (std::size_t f = 0; f < step; ++f)
        for (std::size_t c = 0; c < own; ++c) block[f * channels + first_channel + c] = in[f * own + c];
      member.used += step;
      first_channel += own;
    }
    pass.push(channels, block);
  }
  return std::move(pass).finish();
}

// Road B.
AnalysisResult read_wavpack(const std::atomic<bool>& cancel, const fs::path& path,
                            const fingerprint::FingerprintParams& params) {
  if (!text::is_valid_utf8(path.native())) return failed("path is not valid UTF-8");
  auto source = codecs::open_audio_file(path).and_then(codecs::stream_audio);
  if (!source)
    return failed(fmt::format("could not decode: {}", source.error().message), kind_of(source.error()));
  codecs::SampleSource& stream = **source;
  if (auto known = rewrite::check_sample_rate(stream.sample_rate()); !known)
    return failed(fmt::format("could not decode: {}", known.error().message));
  if (auto capped = check_rate_range(stream.sample_rate()); !capped) return failed(capped.error().message);
  AnalysisPass pass(stream.sample_rate(), params);
  std::vector<float> piece;
  for (;;) {
    if (cancel.load()) return cancelled();
    auto more = stream.read(piece);
    if (!more)
      return failed(fmt::format("could not decode: {}", more.error().message), kind_of(more.error()));
    if (!*more) break;
    pass.push(stream.channels(), piece);
  }
  return std::move(pass).finish();
}

// Road C for FLAC: libFLAC's stream, which fails on a damaged frame where the decoder of every
// format would skip it, and gives the same samples.
AnalysisResult read_flac(const std::atomic<bool>& cancel, const fs::path& path,
                         const fingerprint::FingerprintParams& params) {
  auto source = codecs::open_audio_file(path).and_then(codecs::stream_audio);
  if (!source) {
    const FailureKind kind = kind_of(source.error());
    return failed(
        fmt::format("{}: {}", kind == FailureKind::reaching ? "could not open" : "unrecognized format",
                    source.error().message),
        kind);
  }
  codecs::SampleSource& stream = **source;
  if (stream.sample_rate() == 0) return failed("unknown sample rate");
  if (auto capped = check_rate_range(stream.sample_rate()); !capped) return failed(capped.error().message);
  AnalysisPass pass(stream.sample_rate(), params);
  std::vector<float> piece;
  for (;;) {
    if (cancel.load()) return cancelled();
    auto more = stream.read(piece);
    if (!more) {
      const FailureKind kind = kind_of(more.error());
      return failed(fmt::format("{}: {}", kind == FailureKind::reaching ? "read error" : "damaged audio",
                                more.error().message),
                    kind);
    }
    if (!*more) break;
    pass.push(stream.channels(), piece);
  }
  return std::move(pass).finish();
}

bool is_flac_path(const fs::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return extension == ".flac";
}

// Road C for every other format. The pass runs at the rate the first packet decodes to (the
// track's, unless its header understates it, as for spectral band replication); a later packet
// at another rate is damaged audio.
AnalysisResult read_any(const std::atomic<bool>& cancel, const fs::path& path,
                        const fingerprint::FingerprintParams& params) {
  if (auto stored = check_stored_audio(path); !stored) return tl::unexpected(stored.error());
  auto stream = codecs::AudioStream::open(path, [&cancel] { return cancel.load(); });
  if (!stream && stream.error().kind == codecs::DecodeFailure::Stopped) return cancelled();
  if (!stream) return failed(stream.error().text(), kind_of(stream.error()));
  if (auto capped = check_rate_range(stream->sample_rate()); !capped) return failed(capped.error().message);
  std::optional<AnalysisPass> pass;
  uint32_t rate = 0;
  codecs::DecodedBlock block;
  for (;;) {
    if (cancel.load()) return cancelled();
    auto more = stream->read(block);
    if (!more && more.error().kind == codecs::DecodeFailure::Stopped) return cancelled();
    if (!more) return failed(more.error().text(), kind_of(more.error()));
    if (!*more) break;
    const uint32_t block_rate = block.sample_rate != 0 ? block.sample_rate : stream->sample_rate();
    if (!pass) {
      if (auto capped = check_rate_range(block_rate); !capped) return failed(capped.error().message);
      rate = block_rate;
      pass.emplace(rate, params);
      if (auto frames = stream->frame_count()) pass->reserve(*frames);
    } else if (block_rate != rate) {
      return failed(fmt::format("damaged audio: a packet at {} Hz after packets at {} Hz", block_rate, rate));
    }
    pass->push(block.channels, block.samples);
  }
  if (!pass) return failed("no audio could be decoded");
  return std::move(*pass).finish();
}

AnalysisResult analyse(const std::atomic<bool>& cancel, const fs::path& path,
                       const fingerprint::FingerprintParams& params) {
  if (cancel.load()) return cancelled();
  if (auto members = split::monoset_siblings(path)) return read_split_set(cancel, *members, params);
  if (codecs::is_wavpack_path(path)) return read_wavpack(cancel, path, params);
  if (is_flac_path(path)) return read_flac(cancel, path, params);
  return read_any(cancel, path, params);
}

}  // namespace

AnalysisResult fingerprint_file(const std::atomic<bool>& cancel, const fs::path& path,
                                const fingerprint::FingerprintParams& params) {
  const std::string shown = text::utf8_lossy(path.native());
  auto guarded =
      app::run_file_job(shown, [&]() -> Result<AnalysisResult> { return analyse(cancel, path, params); });
  if (!guarded) return failed(std::move(guarded.error().message), FailureKind::crashed);
  return std::move(*guarded);
}

}  // namespace velmara::content
