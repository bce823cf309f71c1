// The codec interface and the entry points every other module uses to read header facts, decode
// a file to samples, read its metadata and write it back. The codecs are stateless values shared
// freely across threads; the four formats that can be rewritten in place each have one (WAV and
// AIFF here, FLAC and WavPack beside them in codecs/). Other formats decode through decode_any.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/codecs/metadata.h"
#include "core/result.h"

namespace velmara::codecs {

enum class SampleFormat : uint8_t { Int8 = 0, Int16 = 1, Int24 = 2, Int32 = 3, Float32 = 4 };

uint16_t bits_of(SampleFormat format);
uint16_t format_tag_of(SampleFormat format);  // 3 for Float32, 1 otherwise

struct AudioBuffer {
  std::vector<std::vector<float>> data;  // one vector per channel, full scale -1..1
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  SampleFormat sample_format = SampleFormat::Int16;
};

struct AudioInfo {
  std::string duration;  // format_duration, or "Unknown"
  std::string description;
  std::string origination_date;  // YYYY-MM-DD or empty
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  uint16_t bits_per_sample = 0;
  bool operator==(const AudioInfo&) const = default;
};

// A file's samples in pieces, decoded as the file is read: what a source holds is one piece and
// the decoder's own state, whatever the file's length, and it never sizes anything from a header.
// A source belongs to one job and reads from its own descriptor or from a caller's image (which
// must outlive it).
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  uint32_t sample_rate() const { return sample_rate_; }
  uint16_t channels() const { return channels_; }
  SampleFormat sample_format() const { return sample_format_; }
  // Replaces `interleaved` with the next whole frames, full scale -1..1 (its capacity is reused);
  // false at the end of the stream. A stream that ends before its stated length, or holds damaged
  // data, fails with the codec's error text.
  virtual Result<bool> read(std::vector<float>& interleaved) = 0;
  // Reads what is left of the stream without giving its samples: the frames it held, or the error
  // a read of it would have met. A source that can check what is left without decoding it does.
  virtual Result<uint64_t> skip_rest();

 protected:
  uint32_t sample_rate_ = 0;
  uint16_t channels_ = 0;
  SampleFormat sample_format_ = SampleFormat::Int16;
};

// The lowest sample rate any road decodes or resamples from: below it a file's header is not
// believed (no real recording is made at less than 1 kHz, and a rate of 1 Hz would make a few
// megabytes of samples into days of audio at the rate a road resamples to).
inline constexpr uint32_t kLowestSampleRate = 1000;

// Every piece of a source, one growing vector per channel.
Result<AudioBuffer> collect_samples(SampleSource& source);

// What as_any reports, so a caller can tell the concrete codec apart.
enum class CodecKind { Wav, Aiff, Flac, Wavpack };

// Operations in the interface's fixed order. Every fallible one returns the error text.
class Codec {
 public:
  virtual ~Codec() = default;
  virtual std::string_view name() const = 0;
  virtual Result<void> check_signature(std::span<const uint8_t> leading_bytes) const = 0;
  virtual Result<AudioInfo> info(const std::filesystem::path& path) const = 0;
  virtual CodecKind as_any() const = 0;
  // A null buffer fails with "Cannot encode None AudioBuffer".
  virtual Result<std::vector<uint8_t>> encode(const AudioBuffer* buffer) const = 0;
  virtual Result<void> encode_file(const AudioBuffer* buffer, const std::filesystem::path& path) const = 0;
  virtual Result<std::unique_ptr<SampleSource>> stream(std::span<const uint8_t> image) const = 0;
  virtual Result<std::unique_ptr<SampleSource>> stream_file(const std::filesystem::path& path) const = 0;
  Result<AudioBuffer> decode(std::span<const uint8_t> image) const;
  Result<AudioBuffer> decode_file(const std::filesystem::path& path) const;
  virtual Result<MetadataMap> read_metadata_file(const std::filesystem::path& path) const = 0;
  virtual std::string build_xml(const MetadataMap& map) const = 0;
  virtual Result<MetadataMap> read_metadata(std::span<const uint8_t> image) const = 0;
  virtual Result<void> write_metadata(const std::filesystem::path& path, const MetadataMap& map) const = 0;
};

// Codecs are process-lifetime singletons; the pointer is never null and never dangles.
Result<const Codec*> codec_for_path(const std::filesystem::path& path);
// The codec of a lower-case extension without its dot, null when none serves it.
const Codec* codec_for_extension(std::string_view lowered);

struct AudioFile {
  std::filesystem::path path;
  std::optional<AudioBuffer> audio;
  std::optional<MetadataMap> metadata;
  const Codec* codec = nullptr;  // null when no codec serves the extension
};

Result<AudioFile> open_audio_file(const std::filesystem::path& path);
Result<AudioFile> decode_audio(AudioFile file);
// decode_audio's checks, then the file's samples in pieces instead of all at once.
Result<std::unique_ptr<SampleSource>> stream_audio(const AudioFile& file);

struct DecodedAudio {
  uint32_t sample_rate = 0;
  std::vector<std::vector<float>> channels;
};
Result<DecodedAudio> decode_audio_file(const std::filesystem::path& path);
Result<AudioFile> read_file_metadata(const std::filesystem::path& path);

bool is_wavpack_path(const std::filesystem::path& path);
std::string format_duration(double seconds);
MetadataMap metadata_with_format(const MetadataMap& map, const AudioBuffer& audio);

// Shared by the codecs' encoders: the messages for buffers that cannot be written.
Result<void> check_buffer_shape(const AudioBuffer& buffer);

}  // namespace velmara::codecs
