// WavpackCodec: the Codec operations over WavpackInput (reading) and encode_wavpack (writing).
// A hybrid file is read with its correction file but never rewritten: re-encoding its lossy part
// would orphan the ".wvc" beside it.
#include "audio/codecs/wavpack_codec.h"

#include <wavpack/wavpack.h>

#include <cstring>

#include "audio/codecs/ixml.h"
#include "audio/codecs/staging.h"
#include "audio/codecs/wavpack_input.h"

namespace velmara::codecs {
namespace {

// Returns the first value that is not blank, in the order of the list, so a description of spaces
// only gives way to the next key. The result is empty when none has text.
std::string info_description(const MetadataMap& map) {
  for (std::string_view key : {"BEXT_BWF_DESCRIPTION", "USER_DESCRIPTION", "STEINBERG_MediaComment",
                               "TAG_Comment", "TAG_Description"}) {
    if (auto value = metadata_get(map, key)) {
      std::string text(trim_unicode_space(*value));
      if (!text.empty()) return text;
    }
  }
  return {};
}

// Holds no state of its own: each reading operation opens a fresh WavpackInput, and each one that
// can fail returns that input's error unchanged.
class WavpackCodec final : public Codec {
 public:
  std::string_view name() const override { return "WAVPACK"; }

  // Four bytes suffice here, since only the block marker is compared.
  Result<void> check_signature(std::span<const uint8_t> bytes) const override {
    if (bytes.size() < 4) return fail_text("File too small to be a valid WavPack file");
    if (std::memcmp(bytes.data(), "wvpk", 4) != 0)
      return fail_text("Invalid WavPack file: Missing 'wvpk' signature");
    return {};
  }

  Result<AudioInfo> info(const std::filesystem::path& path) const override {
    auto input = WavpackInput::open_path(path);
    if (!input) return tl::unexpected(input.error());
    WavpackContext* context = input->context();
    const uint32_t rate = WavpackGetSampleRate(context);
    const int64_t total = WavpackGetNumSamples64(context);
    const int bits = WavpackGetBitsPerSample(context);
    AudioInfo info;
    // The library reports a negative count when the length is unknown. Otherwise it counts samples
    // per channel, so 96000 at 48000 Hz is 2 seconds for mono and stereo alike; a zero rate gives
    // a duration of 0 instead of a division by zero.
    if (total < 0)
      info.duration = "Unknown";
    else
      info.duration = format_duration(rate == 0 ? 0.0 : static_cast<double>(total) / rate);
    info.description = info_description(input->read_tags());
    info.sample_rate = rate;
    info.channels = static_cast<uint16_t>(WavpackGetNumChannels(context));
    // A reported width of zero is shown as 16 bits.
    info.bits_per_sample = static_cast<uint16_t>(bits == 0 ? 16 : bits);
    return info;
  }

  CodecKind as_any() const override { return CodecKind::Wavpack; }

  Result<std::vector<uint8_t>> encode(const AudioBuffer* buffer) const override {
    // A null map means the audio is encoded without tags. encode_to_path calls encode_wavpack
    // itself when there are tags to write, which saves a second encoder pass.
    return encode_wavpack(buffer, nullptr);
  }

  Result<void> encode_file(const AudioBuffer* buffer, const std::filesystem::path& path) const override {
    auto bytes = encode_wavpack(buffer, nullptr);
    if (!bytes) return tl::unexpected(bytes.error());
    return write_bytes_to_path(path, std::move(*bytes));
  }

  Result<std::unique_ptr<SampleSource>> stream(std::span<const uint8_t> image) const override {
    if (auto signature = check_signature(image); !signature) return tl::unexpected(signature.error());
    auto input = WavpackInput::open_image(image);
    if (!input) return tl::unexpected(input.error());
    // The input gives itself up to the sample source and must not be used after this.
    return std::move(*input).into_samples();
  }

  Result<std::unique_ptr<SampleSource>> stream_file(const std::filesystem::path& path) const override {
    auto input = WavpackInput::open_path(path);
    if (!input) return tl::unexpected(input.error());
    return std::move(*input).into_samples();
  }

  Result<MetadataMap> read_metadata_file(const std::filesystem::path& path) const override {
    auto input = WavpackInput::open_path(path);
    if (!input) return tl::unexpected(input.error());
    return input->read_tags();
  }

  std::string build_xml(const MetadataMap& map) const override { return build_ixml_document("WAVPACK", map); }

  Result<MetadataMap> read_metadata(std::span<const uint8_t> image) const override {
    auto input = WavpackInput::open_image(image);
    if (!input) return tl::unexpected(input.error());
    return input->read_tags();
  }

  // The tags are not changed in place: the audio is unpacked and encoded again together with the
  // new map. An error in any of these steps returns before the file is touched.
  Result<void> write_metadata(const std::filesystem::path& path, const MetadataMap& map) const override {
    // Declared outside the block so that the encoded bytes outlive it. The input and the unpacked
    // audio are destroyed at the block's end, before the file they came from is replaced.
    std::vector<uint8_t> bytes;
    {
      auto input = WavpackInput::open_path(path);
      if (!input) return tl::unexpected(input.error());
      // Tested before unpacking, so a hybrid file is refused without the cost of decoding it.
      if (input->is_hybrid())
        return fail(
            "Cannot rewrite hybrid WavPack file {}: its lossy part and correction file would no longer match",
            path.string());
      auto audio = std::move(*input).unpack();
      if (!audio) return tl::unexpected(audio.error());
      auto encoded = encode_wavpack(&*audio, &map);
      if (!encoded) return tl::unexpected(encoded.error());
      bytes = std::move(*encoded);
    }
    return write_bytes_to_path(path, std::move(bytes));
  }
};

}  // namespace

const Codec& wavpack_codec() {
  // Created on first use; every caller gets a reference to the same object.
  static const WavpackCodec codec;
  return codec;
}

Result<ApeItemNames> wavpack_item_names(const std::filesystem::path& path) {
  auto input = WavpackInput::open_path(path);
  if (!input) return tl::unexpected(input.error());
  return input->item_names();
}

}  // namespace velmara::codecs
