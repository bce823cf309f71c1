// RIFF/WAVE (and BWF) files: integer PCM of 8-32 bits and 32-bit float, plain or extensible.
// info and decoding walk chunk headers by offset without touching the audio; metadata rewrites keep
// every chunk this codec does not write byte for byte.
#pragma once

#include "audio/codecs/codec.h"

namespace velmara::codecs {

class WavCodec final : public Codec {
 public:
  std::string_view name() const override { return "WAV"; }
  Result<void> check_signature(std::span<const uint8_t> leading_bytes) const override;
  Result<AudioInfo> info(const std::filesystem::path& path) const override;
  CodecKind as_any() const override { return CodecKind::Wav; }
  Result<std::vector<uint8_t>> encode(const AudioBuffer* buffer) const override;
  Result<void> encode_file(const AudioBuffer* buffer, const std::filesystem::path& path) const override;
  Result<std::unique_ptr<SampleSource>> stream(std::span<const uint8_t> image) const override;
  Result<std::unique_ptr<SampleSource>> stream_file(const std::filesystem::path& path) const override;
  Result<MetadataMap> read_metadata_file(const std::filesystem::path& path) const override;
  std::string build_xml(const MetadataMap& map) const override;
  Result<MetadataMap> read_metadata(std::span<const uint8_t> image) const override;
  Result<void> write_metadata(const std::filesystem::path& path, const MetadataMap& map) const override;
};

const Codec& wav_codec();

// What info reports, from a file image already in memory.
Result<AudioInfo> wav_info(std::span<const uint8_t> image);

}  // namespace velmara::codecs
