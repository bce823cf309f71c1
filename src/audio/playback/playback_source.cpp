#include "audio/playback/playback_source.h"

#include <cmath>
#include <optional>
#include <utility>

#include "audio/codecs/codec.h"
#include "audio/codecs/decode_any.h"
#include "audio/codecs/wavpack_input.h"

namespace velmara::playback {

namespace {

// floor(seconds × rate), or none when it is no frame a file could hold.
std::optional<uint64_t> frame_at(double seconds, uint32_t rate) {
  const double frame = std::floor(std::max(seconds, 0.0) * static_cast<double>(rate));
  if (!std::isfinite(frame) || frame >= 9.2e18) return std::nullopt;
  return static_cast<uint64_t>(frame);
}

std::string decode_text(const codecs::DecodeError& error) {
  switch (error.kind) {
    case codecs::DecodeFailure::CouldNotOpen:
      return "Failed to open file: " + error.detail;
    case codecs::DecodeFailure::NoAudioTrack:
      return "Failed to decode audio: no audio track";
    case codecs::DecodeFailure::UnknownSampleRate:
      return "Failed to decode audio: unknown sample rate";
    case codecs::DecodeFailure::DecoderLost:
      return error.text();
    default:
      return "Failed to decode audio: " + error.detail;
  }
}

// A rate below the lowest any recording is made at is not believed: converting it to the device's
// rate would make each decoded sample into thousands.
Result<void> check_rate(uint32_t rate) {
  if (rate < codecs::kLowestSampleRate)
    return fail("Failed to decode audio: unsupported sample rate: {} Hz", rate);
  return {};
}

}  // namespace

struct PlaybackSource::State {
  std::optional<codecs::AudioStream> stream;
  std::unique_ptr<codecs::SampleSource> wavpack;
  codecs::DecodedBlock block;
  uint32_t sample_rate = 0;
  uint16_t channels = 1;
  uint32_t first_rate = 0;  // of the first packet
  double start_offset = 0;
  bool pending = false;  // `block` holds the first packet, read at open to learn its layout
  bool ended = false;

  std::optional<codecs::DecodeError> lost;  // the decoder helper ended

  // The next packet into `block`, damaged ones skipped; false at the end or on another failure.
  bool read_packet() {
    for (;;) {
      auto more = stream->read(block);
      if (!more && more.error().kind == codecs::DecodeFailure::DamagedAudio) continue;
      if (!more && more.error().kind == codecs::DecodeFailure::DecoderLost) lost = more.error();
      return more && *more;
    }
  }
};

PlaybackSource::PlaybackSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
PlaybackSource::PlaybackSource(PlaybackSource&&) noexcept = default;
PlaybackSource& PlaybackSource::operator=(PlaybackSource&&) noexcept = default;
PlaybackSource::~PlaybackSource() = default;

Result<PlaybackSource> PlaybackSource::open(const std::filesystem::path& path, double start,
                                            std::shared_ptr<const std::atomic<bool>> abandoned) {
  auto state = std::make_unique<State>();
  if (codecs::is_wavpack_path(path)) {
    auto input = codecs::WavpackInput::open_path(path);
    if (!input) return fail("Failed to decode audio: {}", input.error().message);
    const std::optional<uint64_t> frames = input->frame_count();
    const uint32_t rate = input->sample_rate();
    if (auto usable = check_rate(rate); !usable) return tl::unexpected(usable.error());
    uint64_t first_frame = frame_at(start, rate).value_or(UINT64_MAX);
    if (frames) first_frame = std::min(first_frame, *frames);
    auto samples = std::move(*input).into_samples_from(first_frame);
    if (!samples) return fail("Failed to decode audio: {}", samples.error().message);
    state->sample_rate = (*samples)->sample_rate();
    state->channels = (*samples)->channels();
    state->wavpack = std::move(*samples);
    state->start_offset = static_cast<double>(first_frame) / static_cast<double>(state->sample_rate);
    return PlaybackSource(std::move(state));
  }

  codecs::StopCheck stop;
  if (abandoned) stop = [abandoned] { return abandoned->load(); };
  auto stream = codecs::AudioStream::open(path, std::move(stop));
  if (!stream) return fail_text(decode_text(stream.error()));
  if (auto usable = check_rate(stream->sample_rate()); !usable) return tl::unexpected(usable.error());
  state->sample_rate = stream->sample_rate();
  state->channels = stream->channels();
  state->start_offset = start;
  state->stream.emplace(std::move(*stream));
  PlaybackSource source(std::move(state));
  if (start > 0 && !source.seek(start)) return fail("Couldn't start at {:.1} s: An error occurred", start);
  source.state_->start_offset = start;
  // The sound takes the layout of its first packet, which a short file's container can misstate.
  State& s = *source.state_;
  if (!s.ended && s.read_packet()) {
    if (auto usable = check_rate(s.block.sample_rate); !usable) return tl::unexpected(usable.error());
    s.pending = true;
    s.first_rate = s.block.sample_rate;
    s.sample_rate = s.block.sample_rate;
    s.channels = s.block.channels;
  } else if (s.lost) {
    return fail_text(s.lost->text());  // a file the helper could not decode is not a silent sound
  } else {
    s.ended = true;
  }
  return source;
}

uint32_t PlaybackSource::sample_rate() const {
  return state_->sample_rate;
}
uint16_t PlaybackSource::channels() const {
  return state_->channels;
}
double PlaybackSource::start_offset() const {
  return state_->start_offset;
}
bool PlaybackSource::seeks_in_place() const {
  return state_->stream.has_value();
}

bool PlaybackSource::next(std::vector<float>& interleaved) {
  State& s = *state_;
  if (s.ended) return false;
  if (s.wavpack) {
    auto more = s.wavpack->read(interleaved);
    s.ended = !more || !*more;
    return !s.ended;
  }
  const bool read = std::exchange(s.pending, false) || s.read_packet();
  if (read && s.block.channels == s.channels && s.block.sample_rate == s.first_rate) {
    interleaved.swap(s.block.samples);
    return true;
  }
  s.ended = true;
  return false;
}

bool PlaybackSource::seek(double seconds) {
  State& s = *state_;
  if (!s.stream) return false;
  const std::optional<uint64_t> frame = frame_at(seconds, s.sample_rate);
  const std::optional<uint64_t> length = s.stream->frame_count();
  if (!frame || (length && *frame >= *length)) {
    s.ended = true;  // past the end: a sound that ends at once
    return true;
  }
  if (!s.stream->seek(*frame)) return false;
  s.pending = false;
  s.ended = false;
  return true;
}

}  // namespace velmara::playback
