// WavPack encoding in memory: libwavpack hands each finished block to a callback that appends it
// to a byte vector. With a map, the APEv2 items and a stored RIFF/WAVE or FORM/AIFF header go in
// the same pass; any refused item, header or tag write fails the encoding rather than dropping tags.
#include <spdlog/spdlog.h>
#include <wavpack/wavpack.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "audio/codex/codecs/flac_wavpack_quantise.h"
#include "audio/codex/codecs/ixml.h"
#include "audio/codex/codecs/wavpack_codec.h"
#include "audio/codex/codecs/wavpack_wrapper.h"
#include "text/lower_case.h"

namespace velmara::codex {
namespace {

// Turns a planar float buffer, plus an optional metadata map, into a complete WavPack file in
// memory. encode_wavpack validates the buffer, gets the stored header from build_wrapper when the
// map has entries, queues tags through write_tags, then interleaves and packs the audio in
// batches. The library calls depend on their order: file information, header and configuration
// precede the first samples, and a flush separates the last samples from the trailer and the tags.
// The Output vector is shared with the library through block_output for as long as the context is
// open.
constexpr uint32_t kPackFrames = 4096;

struct Output {
  std::vector<uint8_t> bytes;
};

// Returns nonzero for a stored block and 0 for a null or empty one, which libwavpack takes as a
// write failure.
int block_output(void* id, void* data, int32_t count) {
  if (id == nullptr || data == nullptr || count <= 0) return 0;
  auto& out = static_cast<Output*>(id)->bytes;
  const auto* begin = static_cast<const uint8_t*>(data);
  out.insert(out.end(), begin, begin + count);
  return count;
}

struct ContextCloser {
  void operator()(WavpackContext* context) const { WavpackCloseFile(context); }
};
using Context = std::unique_ptr<WavpackContext, ContextCloser>;

// One bit per speaker in WAVE order: mono is front centre, stereo front left and right, and 3 to
// 18 channels take the lowest bits, so 6 gives (1 << 6) - 1 = 0x3F. Other counts get 0, meaning
// unassigned.
uint32_t channel_mask_of(uint16_t channels) {
  if (channels == 1) return 0x4;
  if (channels == 2) return 0x3;
  if (channels >= 3 && channels <= 18) return (1u << channels) - 1;
  return 0;
}

bool has_key_starting(const MetadataMap& map, std::string_view prefix) {
  return std::any_of(map.entries.begin(), map.entries.end(), [&](const auto& entry) {
    return entry.first.size() >= 5 && entry.first.starts_with(prefix);
  });
}
bool has_key_containing(const MetadataMap& map, std::string_view word) {
  return std::any_of(map.entries.begin(), map.entries.end(),
                     [&](const auto& entry) { return entry.first.find(word) != std::string::npos; });
}

// Copies at most limit bytes and adds no terminator, so it relies on a zero-filled body with room
// for offset + limit bytes. An absent value leaves the field as it was.
void put_field(std::vector<uint8_t>& body, std::size_t offset, std::size_t limit,
               const std::optional<std::string>& text) {
  if (!text) return;
  std::memcpy(body.data() + offset, text->data(), std::min(limit, text->size()));
}

// The stored header and how an unpacker should restore it.
struct Wrapper {
  std::vector<uint8_t> bytes;
  const char* extension = "wav";
  unsigned char file_format = WP_FORMAT_WAV;
  int qmode = 0;
};

// WAV is the default. AIFF needs a key containing AIFF or FORM, integer samples, and no key that
// points to WAV, Vorbis or FLAC; a map with both INFO_INAM and an AIFF key therefore gets a WAV
// header.
Result<Wrapper> build_wrapper(const MetadataMap& map, const WrapperFormat& format) {
  Wrapper wrapper;
  const std::string xml = wavpack_codec().build_xml(map);
  const bool wav_metadata = has_key_starting(map, "BEXT_") || has_key_starting(map, "INFO_");
  const bool aiff = !wav_metadata && !has_key_containing(map, "VORBIS") && !has_key_containing(map, "FLAC") &&
                    (has_key_containing(map, "AIFF") || has_key_containing(map, "FORM")) && !format.is_float;
  if (aiff) {
    auto bytes = build_aiff_wrapper(format, xml);
    if (!bytes) return tl::unexpected(bytes.error());
    wrapper.bytes = std::move(*bytes);
    wrapper.extension = "aif";
    wrapper.file_format = WP_FORMAT_AIF;
    // The audio restored after this header must match AIFF: big-endian, and signed at 8 bits,
    // whereas WAV stores 8-bit samples unsigned.
    wrapper.qmode = QMODE_BIG_ENDIAN | (format.bits_per_sample == 8 ? QMODE_SIGNED_BYTES : 0);
    spdlog::debug("Generated AIFF wrapper: {} bytes", wrapper.bytes.size());
    return wrapper;
  }
  WavWrapperChunks chunks;
  chunks.ixml = xml;
  if (has_key_starting(map, "BEXT_")) {
    // 602 bytes is the fixed part of a bext chunk. The zero fill matters: the limits of 255 and 31
    // are one less than the 256- and 32-byte fields, so even the longest text ends in a NUL.
    chunks.bext.assign(602, 0);
    put_field(chunks.bext, 0, 255, metadata_get(map, "BEXT_BWF_DESCRIPTION"));
    put_field(chunks.bext, 256, 31, metadata_get(map, "BEXT_BWF_ORIGINATOR"));
    spdlog::debug("Created bext chunk: {} bytes", chunks.bext.size());
  }
  std::vector<std::pair<std::string, std::string>> items;
  // INFO_ plus a four-character RIFF id makes 9 characters, so INFO_INAM yields INAM. Keys of
  // another length don't reach the LIST chunk.
  for (const auto& [key, value] : map.entries)
    if (key.size() == 9 && key.starts_with("INFO_")) items.emplace_back(key.substr(5), value);
  if (!items.empty()) {
    chunks.list_info = build_list_info(items);
    spdlog::debug("Created LIST INFO chunk: {} bytes", chunks.list_info.size());
  }
  auto bytes = build_wav_wrapper(format, chunks);
  if (!bytes) return tl::unexpected(bytes.error());
  wrapper.bytes = std::move(*bytes);
  spdlog::debug("Generated WAV wrapper: {} bytes", wrapper.bytes.size());
  return wrapper;
}

std::string ape_item_name(std::string_view display) {
  if (display == "Year") return "Date";
  if (display == "Track") return "TrackNumber";
  if (display == "Publisher") return "Organization";
  if (display == "EncodingSettings") return "Encoder";
  return std::string(display);
}

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Plain substring match after lowercasing: "Front Cover" and "Artwork" both count, an empty
// description doesn't.
bool is_cover(const std::string& description) {
  const std::string lower = text::lower_ascii(description);
  return lower.find("cover") != std::string::npos || lower.find("art") != std::string::npos;
}

// Queues items on the open context; they reach the output when encode_wavpack calls
// WavpackWriteTag. The first refusal returns an error and leaves later items unqueued.
Result<void> write_tags(WavpackContext* context, const MetadataMap& map) {
  for (const auto& [key, raw_value] : map.entries) {
    if (!key.starts_with("TAG_")) continue;
    const std::string name = ape_item_name(std::string_view(key).substr(4));
    const std::string_view value = trim_unicode_space(raw_value);
    // The name travels as a C string, so an embedded NUL would silently cut it short. Checking
    // before the empty test makes such an entry fail instead of being skipped.
    if (holds_nul(name)) return fail_text("Invalid metadata key");
    if (holds_nul(value)) return fail_text("Invalid metadata value");
    if (name.empty() || value.empty()) continue;
    if (WavpackAppendTagItem(context, name.c_str(), value.data(), static_cast<int>(value.size())) != 1)
      return fail("Failed to add WavPack tag '{}': {}", name, WavpackGetErrorMessage(context));
    spdlog::trace("Successfully added text tag '{}' with value '{}'", name, value);
  }
  if (!map.entries.empty()) {
    const std::string xml = wavpack_codec().build_xml(map);
    if (holds_nul(xml)) return fail_text("Invalid metadata value");
    if (WavpackAppendTagItem(context, "IXML", xml.data(), static_cast<int>(xml.size())) != 1)
      return fail("Failed to add WavPack tag 'IXML': {}", WavpackGetErrorMessage(context));
    spdlog::trace("Successfully added iXML tag");
  }
  for (const auto& picture : map.pictures) {
    // APEv2 picture layout: a description, a NUL, the image.
    const char* name = is_cover(picture.description) ? "Cover Art (Front)" : "Cover Art (Other)";
    std::string description = picture.description;
    // A reader takes the first NUL as the end of the description, so one inside the text would
    // push the rest of it into the image bytes.
    description.erase(std::remove(description.begin(), description.end(), '\0'), description.end());
    std::vector<char> value(description.begin(), description.end());
    value.push_back('\0');
    value.insert(value.end(), picture.data.begin(), picture.data.end());
    if (WavpackAppendBinaryTagItem(context, name, value.data(), static_cast<int>(value.size())) != 1)
      return fail("Failed to add WavPack picture '{}': {}", name, WavpackGetErrorMessage(context));
    spdlog::trace("Successfully added picture '{}'", name);
  }
  return {};
}

}  // namespace

// A null map yields bare audio with no stored header and no tags; a map with pictures but no
// entries gets tags but no header.
Result<std::vector<uint8_t>> encode_wavpack(const AudioBuffer* buffer, const MetadataMap* map) {
  if (buffer == nullptr) return fail_text("Cannot encode None AudioBuffer");
  if (buffer->data.empty() || buffer->data.front().empty()) return fail_text("Empty audio buffer provided");
  if (buffer->data.size() != buffer->channels)
    return fail_text("Mismatch between channel count and data channels");
  if (auto shape = check_buffer_shape(*buffer); !shape) return tl::unexpected(shape.error());

  const uint16_t bits = bits_of(buffer->sample_format);
  const bool is_float = buffer->sample_format == SampleFormat::Float32;
  const std::size_t frames = buffer->data.front().size();
  const std::size_t channels = buffer->channels;

  WavpackConfig config{};
  config.bits_per_sample = bits;
  config.bytes_per_sample = (bits + 7) / 8;
  config.flags = CONFIG_HIGH_FLAG;
  config.num_channels = buffer->channels;
  // 127 is the single-precision exponent bias and tells the library that full scale is 1.0;
  // integer audio uses 0.
  config.float_norm_exp = is_float ? 127 : 0;
  config.sample_rate = static_cast<int32_t>(buffer->sample_rate);
  config.channel_mask = static_cast<int32_t>(channel_mask_of(buffer->channels));

  // Declared before the context so that it is destroyed after it, early returns included; the
  // library holds this address until it closes.
  Output output;
  // Half the raw size plus slack, only to limit regrowth: 1000 stereo frames at 3 bytes reserve
  // 3000 + 4096 = 7096 bytes.
  output.bytes.reserve(frames * channels * config.bytes_per_sample / 2 + 4096);
  Context context(WavpackOpenFileOutput(block_output, &output, nullptr));
  if (!context) return fail_text("Failed to create WavPack encoder context");

  const WrapperFormat format{buffer->channels,
                             buffer->sample_rate,
                             bits,
                             is_float,
                             frames,
                             static_cast<uint32_t>(config.channel_mask)};
  bool pad_trailer = false;
  std::optional<Wrapper> wrapper;
  if (map != nullptr && !map->entries.empty()) {
    auto built = build_wrapper(*map, format);
    if (!built) return tl::unexpected(built.error());
    wrapper = std::move(*built);
    config.qmode = wrapper->qmode;
    // Three mono 8-bit frames make 3 bytes, which RIFF and FORM pad to 4. Without a stored header
    // there is no chunk to pad, so the flag stays false.
    pad_trailer = (frames * channels * config.bytes_per_sample) % 2 != 0;
  }
  // Comes before the header is added, because the file format decides how the library labels the
  // wrapper bytes.
  WavpackSetFileInformation(context.get(), const_cast<char*>(wrapper ? wrapper->extension : "wav"),
                            wrapper ? wrapper->file_format : WP_FORMAT_WAV);
  if (wrapper) {
    spdlog::debug("WavPack embed: Generated {} bytes of wrapper data", wrapper->bytes.size());
    if (!WavpackAddWrapper(context.get(), wrapper->bytes.data(),
                           static_cast<uint32_t>(wrapper->bytes.size())))
      return fail("Failed to add WavPack wrapper: {}", WavpackGetErrorMessage(context.get()));
  }
  if (map != nullptr)
    if (auto tags = write_tags(context.get(), *map); !tags) return tl::unexpected(tags.error());

  if (!WavpackSetConfiguration64(context.get(), &config, static_cast<int64_t>(frames), nullptr))
    return fail_text("Failed to set WavPack configuration");
  if (!WavpackPackInit(context.get())) return fail_text("Failed to initialize WavPack packing");

  std::vector<int32_t> samples(channels * kPackFrames);
  // The last batch may be short: 10000 frames go out as 4096, 4096 and 1808.
  for (std::size_t start = 0; start < frames; start += kPackFrames) {
    const std::size_t n = std::min<std::size_t>(kPackFrames, frames - start);
    for (std::size_t c = 0; c < channels; ++c) {
      const float* in = buffer->data[c].data() + start;
      int32_t* out = samples.data() + c;
      if (is_float) {
        // Float samples travel as raw 32-bit patterns in the int32 array; a numeric conversion
        // would truncate them to integers.
        for (std::size_t i = 0; i < n; ++i) std::memcpy(&out[i * channels], &in[i], 4);
      } else {
        for (std::size_t i = 0; i < n; ++i) out[i * channels] = quantise_sample(in[i], bits);
      }
    }
    if (!WavpackPackSamples(context.get(), samples.data(), static_cast<uint32_t>(n)))
      return fail_text("Failed to pack WavPack samples");
  }
  // Forces out the last partial block, so that a trailer added next isn't mixed up with the header
  // in very short files.
  if (!WavpackFlushSamples(context.get())) return fail_text("Failed to flush WavPack samples");
  if (pad_trailer) {
    // The RIFF/FORM size counts the pad byte after odd-sized audio; store it as the trailer.
    uint8_t pad = 0;
    if (!WavpackAddWrapper(context.get(), &pad, 1) || !WavpackFlushSamples(context.get()))
      return fail("Failed to add WavPack wrapper: {}", WavpackGetErrorMessage(context.get()));
  }
  if (map != nullptr) {
    spdlog::debug("WavPack encode: Writing metadata tags to output stream...");
    // APEv2 tags belong at the end of the file, so they follow the last audio and trailer blocks.
    if (!WavpackWriteTag(context.get()))
      return fail("Failed to write WavPack tags: {}", WavpackGetErrorMessage(context.get()));
    spdlog::debug("WavPack encode: WavpackWriteTag() successful");
  }
  spdlog::debug("WavPack encode: After flush, output buffer has {} bytes", output.bytes.size());
  context.reset();
  // bytes is a member, so a plain return would copy the whole encoded file.
  return std::move(output.bytes);
}

}  // namespace velmara::codex
