// Entry points over the codec interface. Nothing is cached: every call opens and reads the file.
#include "audio/codecs/codec.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

namespace velmara::codecs {

uint16_t bits_of(SampleFormat format) {
  switch (format) {
    case SampleFormat::Int8:
      return 8;
    case SampleFormat::Int16:
      return 16;
    case SampleFormat::Int24:
      return 24;
    case SampleFormat::Int32:
    case SampleFormat::Float32:
      return 32;
  }
  // All five enumerators return above, so only a value cast from outside them gets here; it counts
  // as 16 bits, like the default Int16.
  return 16;
}

uint16_t format_tag_of(SampleFormat format) {
  return format == SampleFormat::Float32 ? 3 : 1;
}

// The base version decodes each remaining piece and drops it, so it meets the same errors as a
// full read; a source with a cheaper check overrides it.
Result<uint64_t> SampleSource::skip_rest() {
  std::vector<float> piece;
  uint64_t frames = 0;
  for (;;) {
    auto more = read(piece);
    if (!more) return tl::unexpected(more.error());
    if (!*more) return frames;
    // A piece holds interleaved samples, so 4096 floats at 2 channels add 2048 frames. Zero
    // channels would divide by zero, and count as no frames.
    if (channels_ != 0) frames += piece.size() / channels_;
  }
}

Result<AudioBuffer> collect_samples(SampleSource& source) {
  AudioBuffer buffer;
  buffer.sample_rate = source.sample_rate();
  buffer.channels = source.channels();
  buffer.sample_format = source.sample_format();
  buffer.data.assign(source.channels(), {});
  const size_t channels = source.channels();
  std::vector<float> piece;
  for (;;) {
    auto more = source.read(piece);
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
    const size_t frames = channels == 0 ? 0 : piece.size() / channels;
    for (size_t c = 0; c < channels; ++c) {
      // Grown by doubling as the pieces come, and appended to without being cleared first.
      auto& out = buffer.data[c];
      // At least doubling keeps reallocations few: with 1000 samples in a capacity of 1000, 300
      // more frames reserve 2000, not 1300. Reserving the exact need could copy the channel again
      // on every piece.
      if (out.capacity() - out.size() < frames)
        out.reserve(std::max(out.size() + frames, 2 * out.capacity()));
      // Starts at this channel's sample in the first frame and steps a whole frame at a time: with
      // 2 channels, channel 1 takes samples 1, 3, 5.
      const float* in = piece.data() + c;
      for (size_t i = 0; i < frames; ++i) out.push_back(in[i * channels]);
    }
  }
  return buffer;
}

// The source may read from the image until it is drained, which happens before this returns, so
// the image need only live for the call.
Result<AudioBuffer> Codec::decode(std::span<const uint8_t> image) const {
  auto source = stream(image);
  if (!source) return tl::unexpected(source.error());
  return collect_samples(**source);
}

Result<AudioBuffer> Codec::decode_file(const std::filesystem::path& path) const {
  auto source = stream_file(path);
  if (!source) return tl::unexpected(source.error());
  return collect_samples(**source);
}

Result<AudioFile> open_audio_file(const std::filesystem::path& path) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) {
    const ErrorKind kind = errno == ENOENT ? ErrorKind::not_found : ErrorKind::unreadable;
    return fail_as(kind, "Input file does not exist: {}", path.string());
  }
  AudioFile file;
  file.path = path;
  // An extension without a codec is no error here: the pointer stays null, and decode_audio and
  // stream_audio refuse it.
  if (auto codec = codec_for_path(path)) file.codec = *codec;
  return file;
}

Result<AudioFile> decode_audio(AudioFile file) {
  const std::string& raw = file.path.native();
  // Checked before the codec, so the next message can hold the path unchanged.
  if (!is_valid_utf8(raw)) return fail("Path contains invalid UTF-8: {}", utf8_lossy(raw));
  if (file.codec == nullptr) return fail("No codec available for decoding audio file: {}", raw);
  auto audio = file.codec->decode_file(file.path);
  if (!audio) return tl::unexpected(audio.error());
  file.audio = std::move(*audio);
  return file;
}

Result<std::unique_ptr<SampleSource>> stream_audio(const AudioFile& file) {
  const std::string& raw = file.path.native();
  if (!is_valid_utf8(raw)) return fail("Path contains invalid UTF-8: {}", utf8_lossy(raw));
  if (file.codec == nullptr) return fail("No codec available for decoding audio file: {}", raw);
  return file.codec->stream_file(file.path);
}

Result<DecodedAudio> decode_audio_file(const std::filesystem::path& path) {
  auto file = open_audio_file(path).and_then(decode_audio);
  if (!file) return tl::unexpected(file.error());
  AudioBuffer& audio = *file->audio;
  bool any = false;
  for (const auto& channel : audio.data) any = any || !channel.empty();
  // One channel with samples is enough; no channels at all fails too.
  if (!any) return fail_text("no audio decoded");
  return DecodedAudio{audio.sample_rate, std::move(audio.data)};
}

// Decodes the whole file first, so metadata is returned only for audio that decodes. That step
// also refuses a null codec, which makes the call through it below valid.
Result<AudioFile> read_file_metadata(const std::filesystem::path& path) {
  auto file = open_audio_file(path).and_then(decode_audio);
  if (!file) return file;
  auto metadata = file->codec->read_metadata_file(path);
  if (!metadata) return tl::unexpected(metadata.error());
  file->metadata = std::move(*metadata);
  return file;
}

bool is_wavpack_path(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  // The extension keeps its dot, so ".wv" is three bytes.
  if (extension.size() != 3 || !is_valid_utf8(extension)) return false;
  return (extension[1] == 'w' || extension[1] == 'W') && (extension[2] == 'v' || extension[2] == 'V');
}

std::string format_duration(double seconds) {
  // Converting NaN or a negative value to an unsigned integer is undefined or meaningless, so both
  // show as zero.
  if (std::isnan(seconds) || seconds < 0) seconds = 0;
  double scaled = seconds * 1000.0;
  constexpr double kLimit = 18446744073709551616.0;  // 2^64
  // A double of 2^64 or more does not fit the cast, so it saturates, infinity included.
  uint64_t ms = scaled >= kLimit ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(scaled);
  // Minutes don't roll over into hours: 61.5 s gives 01:01.500 and 3600 s gives 60:00.000.
  return fmt::format("{:02}:{:02}.{:03}", ms / 60000, (ms / 1000) % 60, ms % 1000);
}

MetadataMap metadata_with_format(const MetadataMap& map, const AudioBuffer& audio) {
  MetadataMap copy = map;
  copy.sample_rate = audio.sample_rate;
  copy.channels = audio.channels;
  copy.bits_per_sample = bits_of(audio.sample_format);
  copy.format_tag = format_tag_of(audio.sample_format);
  return copy;
}

Result<void> check_buffer_shape(const AudioBuffer& buffer) {
  if (buffer.data.empty()) return fail_text("Cannot encode empty audio buffer");
  size_t expected = buffer.data.front().size();
  for (size_t i = 1; i < buffer.data.size(); ++i)
    if (buffer.data[i].size() != expected)
      return fail("Channel {} has {} samples, expected {}", i, buffer.data[i].size(), expected);
  // Two declared channels with one held fail, while extra vectors pass if their lengths match.
  if (buffer.channels > buffer.data.size())
    return fail("Buffer declares {} channels but holds {}", buffer.channels, buffer.data.size());
  return {};
}

}  // namespace velmara::codecs
