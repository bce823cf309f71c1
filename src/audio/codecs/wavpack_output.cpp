// WavPack encoding piece by piece: libwavpack hands each finished block to a callback that appends
// it to a sink (a byte vector for encode_wavpack). With a map, the APEv2 items and a stored
// RIFF/WAVE or FORM/AIFF header go in the same pass; any refused item, header or tag write fails
// the encoding rather than dropping tags. A rewrite names the items its source had, and writes
// no other.
#include <spdlog/spdlog.h>
#include <wavpack/wavpack.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "audio/codecs/flac_wavpack_quantise.h"
#include "audio/codecs/ixml.h"
#include "audio/codecs/staging.h"
#include "audio/codecs/wavpack_codec.h"
#include "audio/codecs/wavpack_wrapper.h"
#include "text/lower_case.h"

namespace velmara::codecs {
namespace {

// Encodes float frames to WavPack and appends the finished blocks to a sink, with tags and a
// stored header taken from a metadata map. Starting a writer opens the context, builds the header,
// queues the tag items and sets the format; each write converts and packs samples; finish flushes
// them, adds a pad byte if needed, and writes the tag last. This order is fixed, because the sink
// is only appended to. The sink's first failure is kept in the Output that the block callback
// shares with the encoder, so it can be returned in place of libwavpack's error.
constexpr uint32_t kPackFrames = 4096;

// Where libwavpack's blocks go; the first failure of the sink is kept for the error text.
struct Output {
  PieceSink& sink;
  std::optional<Error> failure;
};

int block_output(void* id, void* data, int32_t count) {
  if (id == nullptr || data == nullptr || count <= 0) return 0;
  auto& out = *static_cast<Output*>(id);
  // Once the sink has refused a block, every later one is refused too, so the sink never gets data
  // after a gap and the first error stays.
  if (out.failure) return 0;
  auto put = out.sink.append({static_cast<const uint8_t*>(data), static_cast<std::size_t>(count)});
  // Any non-zero result means success to libwavpack, zero a failed write.
  if (put) return count;
  out.failure = put.error();
  return 0;
}

// WavpackCloseFile frees the context on every way out, including an early return from start.
struct ContextCloser {
  void operator()(WavpackContext* context) const { WavpackCloseFile(context); }
};
using Context = std::unique_ptr<WavpackContext, ContextCloser>;

uint32_t channel_mask_of(uint16_t channels) {
  // These are the speaker bits of a WAVE channel mask: mono is front centre (0x4), stereo front
  // left and right (0x3). From 3 to 18 channels the lowest bits are taken in order, so 6 channels
  // give 0x3F. Above 18, the number of defined speakers, the mask is 0.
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
// Looks anywhere in the key, letter case included.
bool has_key_containing(const MetadataMap& map, std::string_view word) {
  return std::any_of(map.entries.begin(), map.entries.end(),
                     [&](const auto& entry) { return entry.first.find(word) != std::string::npos; });
}

void put_field(std::vector<uint8_t>& body, std::size_t offset, std::size_t limit,
               const std::optional<std::string>& text) {
  if (!text) return;
  // Longer text is cut at the limit and shorter text leaves the rest of the field unchanged, so
  // the body must be zeroed beforehand. The offset plus the limit must lie inside it.
  std::memcpy(body.data() + offset, text->data(), std::min(limit, text->size()));
}

// The stored header and how an unpacker should restore it.
struct Wrapper {
  std::vector<uint8_t> bytes;
  const char* extension = "wav";
  unsigned char file_format = WP_FORMAT_WAV;
  // Tells an unpacker how the original file stored its samples; it doesn't change how samples are
  // handed to libwavpack.
  int qmode = 0;
};

Result<Wrapper> build_wrapper(const MetadataMap& map, const WrapperFormat& format) {
  Wrapper wrapper;
  const std::string xml = wavpack_codec().build_xml(map);
  const bool wav_metadata = has_key_starting(map, "BEXT_") || has_key_starting(map, "INFO_");
  // WAV is the default. AIFF needs a key that mentions AIFF or FORM, and loses to any BEXT_,
  // INFO_, VORBIS or FLAC key and to float samples. A map with both an AIFF key and INFO_INAM
  // therefore gets a WAV header.
  const bool aiff = !wav_metadata && !has_key_containing(map, "VORBIS") && !has_key_containing(map, "FLAC") &&
                    (has_key_containing(map, "AIFF") || has_key_containing(map, "FORM")) && !format.is_float;
  if (aiff) {
    auto bytes = build_aiff_wrapper(format, xml);
    if (!bytes) return tl::unexpected(bytes.error());
    wrapper.bytes = std::move(*bytes);
    wrapper.extension = "aif";
    wrapper.file_format = WP_FORMAT_AIF;
    // AIFF stores samples big-endian, and its 8-bit samples are signed where WAV's are unsigned.
    // Without these flags, the unpacked audio wouldn't match the stored header.
    wrapper.qmode = QMODE_BIG_ENDIAN | (format.bits_per_sample == 8 ? QMODE_SIGNED_BYTES : 0);
    spdlog::debug("Generated AIFF wrapper: {} bytes", wrapper.bytes.size());
    return wrapper;
  }
  WavWrapperChunks chunks;
  chunks.ixml = xml;
  if (has_key_starting(map, "BEXT_")) {
    // 602 bytes is the fixed part of a bext chunk. The description has 256 bytes and the
    // originator 32; copying at most 255 and 31 leaves a NUL at the end of each, and fields not
    // set here stay zero.
    chunks.bext.assign(602, 0);
    put_field(chunks.bext, 0, 255, metadata_get(map, "BEXT_BWF_DESCRIPTION"));
    put_field(chunks.bext, 256, 31, metadata_get(map, "BEXT_BWF_ORIGINATOR"));
    spdlog::debug("Created bext chunk: {} bytes", chunks.bext.size());
  }
  std::vector<std::pair<std::string, std::string>> items;
  // Only keys with a four-character chunk id after the prefix can become INFO items: 5 + 4 = 9.
  // "INFO_INAM" gives INAM, while "INFO_TITLE" is passed over.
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

// Reverses the renaming done on reading, where for example DATE becomes "Year". Names not listed
// are written as they are.
std::string ape_item_name(std::string_view display) {
  if (display == "Year") return "Date";
  if (display == "Track") return "TrackNumber";
  if (display == "Publisher") return "Organization";
  if (display == "EncodingSettings") return "Encoder";
  return std::string(display);
}

// A NUL in a name would cut it short when it is passed as a C string, so write_tags refuses it
// instead of writing another name.
bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

bool is_cover(const std::string& description) {
  const std::string lower = text::lower_ascii(description);
  return lower.find("cover") != std::string::npos || lower.find("art") != std::string::npos;
}

bool found_item(const ApeItemNames* found, std::string_view name) {
  // No list means a new file, not a rewrite, and every item is allowed.
  if (found == nullptr) return true;
  const std::string wanted = text::lower_ascii(name);
  return std::any_of(found->items.begin(), found->items.end(),
                     [&](const std::string& item) { return text::lower_ascii(item) == wanted; });
}

Result<void> write_tags(WavpackContext* context, const MetadataMap& map, const ApeItemNames* found) {
  for (const auto& [key, raw_value] : map.entries) {
    if (!key.starts_with("TAG_")) continue;
    const std::string name = ape_item_name(std::string_view(key).substr(4));
    // The filter comes before the checks, so an entry that the source file didn't have is skipped
    // even if it couldn't be written.
    if (!found_item(found, name)) continue;
    const std::string_view value = trim_unicode_space(raw_value);
    if (holds_nul(name)) return fail_text("Invalid metadata key");
    if (holds_nul(value)) return fail_text("Invalid metadata value");
    if (name.empty() || value.empty()) continue;
    // The trimmed value is a view into the entry and need not end in a NUL, so its length is
    // passed. Items are only collected in the context here; finish writes them out.
    if (WavpackAppendTagItem(context, name.c_str(), value.data(), static_cast<int>(value.size())) != 1)
      return fail("Failed to add WavPack tag '{}': {}", name, WavpackGetErrorMessage(context));
    spdlog::trace("Successfully added text tag '{}' with value '{}'", name, value);
  }
  // This item holds the XML built from the whole map, so entries without the TAG_ prefix are
  // passed to it as well. A map without entries gets none.
  if (!map.entries.empty() && found_item(found, "IXML")) {
    const std::string xml = wavpack_codec().build_xml(map);
    if (holds_nul(xml)) return fail_text("Invalid metadata value");
    if (WavpackAppendTagItem(context, "IXML", xml.data(), static_cast<int>(xml.size())) != 1)
      return fail("Failed to add WavPack tag 'IXML': {}", WavpackGetErrorMessage(context));
    spdlog::trace("Successfully added iXML tag");
  }
  for (std::size_t i = 0; i < map.pictures.size(); ++i) {
    const Picture& picture = map.pictures[i];
    // APEv2 picture layout: a description, a NUL, the image.
    std::string name = is_cover(picture.description) ? "Cover Art (Front)" : "Cover Art (Other)";
    if (found != nullptr) {
      // Names are given by position, and pictures beyond the source's count are left out: with
      // three pictures and two source names, the third isn't written.
      if (i >= found->pictures.size()) break;
      name = found->pictures[i];
    }
    std::string description = picture.description;
    // The first NUL marks where the image starts, so one inside the description would make a
    // reader take the rest of the text for image data.
    description.erase(std::remove(description.begin(), description.end(), '\0'), description.end());
    std::vector<char> value(description.begin(), description.end());
    value.push_back('\0');
    value.insert(value.end(), picture.data.begin(), picture.data.end());
    if (WavpackAppendBinaryTagItem(context, name.c_str(), value.data(), static_cast<int>(value.size())) != 1)
      return fail("Failed to add WavPack picture '{}': {}", name, WavpackGetErrorMessage(context));
    spdlog::trace("Successfully added picture '{}'", name);
  }
  return {};
}

// Call start once, then write any number of times, then finish once. The object must stay at one
// address from start on, because libwavpack holds a pointer to output_; begin therefore creates it
// on the heap.
class WavpackStreamEncoder final : public WavpackStreamWriter {
 public:
  WavpackStreamEncoder(PieceSink& out, const WavpackStreamFormat& format)
      : output_{out, std::nullopt},
        channels_(format.channels),
        bits_(bits_of(format.sample_format)),
        is_float_(format.sample_format == SampleFormat::Float32) {}

  Result<void> start(const WavpackStreamFormat& format, const MetadataMap* map, const ApeItemNames* found) {
    WavpackConfig config{};
    config.bits_per_sample = bits_;
    config.bytes_per_sample = (bits_ + 7) / 8;
    config.flags = CONFIG_HIGH_FLAG;
    config.num_channels = channels_;
    // An exponent of 127 tells libwavpack that float samples have a full scale of 1.0. Integer
    // samples use 0.
    config.float_norm_exp = is_float_ ? 127 : 0;
    config.sample_rate = static_cast<int32_t>(format.sample_rate);
    config.channel_mask = static_cast<int32_t>(channel_mask_of(channels_));

    // The last argument would receive a correction stream; null means that only the main one is
    // written.
    context_.reset(WavpackOpenFileOutput(block_output, &output_, nullptr));
    if (!context_) return fail_text("Failed to create WavPack encoder context");
    // Remembers that a map was given, even an empty one, because finish writes the tag on that
    // condition. The stored header, in contrast, needs at least one entry.
    map_ = map != nullptr;

    const WrapperFormat wrapped{channels_, format.sample_rate, bits_,
                                is_float_, format.frames,      static_cast<uint32_t>(config.channel_mask)};
    std::optional<Wrapper> wrapper;
    if (map != nullptr && !map->entries.empty()) {
      auto built = build_wrapper(*map, wrapped);
      if (!built) return tl::unexpected(built.error());
      wrapper = std::move(*built);
      config.qmode = wrapper->qmode;
      // RIFF and FORM chunks are padded to an even length. 1001 mono 8-bit frames make 1001 bytes
      // and need the pad; 16-bit audio never does.
      pad_trailer_ = (format.frames * channels_ * config.bytes_per_sample) % 2 != 0;
    }
    WavpackSetFileInformation(context_.get(), const_cast<char*>(wrapper ? wrapper->extension : "wav"),
                              wrapper ? wrapper->file_format : WP_FORMAT_WAV);
    if (wrapper) {
      spdlog::debug("WavPack embed: Generated {} bytes of wrapper data", wrapper->bytes.size());
      // The header has to be added before any samples are packed, since a wrapper added after the
      // audio is stored as a trailer.
      if (!WavpackAddWrapper(context_.get(), wrapper->bytes.data(),
                             static_cast<uint32_t>(wrapper->bytes.size())))
        return fail("Failed to add WavPack wrapper: {}", WavpackGetErrorMessage(context_.get()));
    }
    if (map != nullptr)
      if (auto tags = write_tags(context_.get(), *map, found); !tags) return tl::unexpected(tags.error());

    // The frame count goes into the blocks as the file's length, and the sink can't go back to
    // correct it. The writes must therefore add up to exactly format.frames.
    if (!WavpackSetConfiguration64(context_.get(), &config, static_cast<int64_t>(format.frames), nullptr))
      return fail_text("Failed to set WavPack configuration");
    if (!WavpackPackInit(context_.get())) return fail_text("Failed to initialize WavPack packing");
    return {};
  }

  Result<void> write(std::span<const float> interleaved) override {
    // The division rounds down, so samples after the last whole frame would be left out. Callers
    // must split their data at frame boundaries.
    const std::size_t frames = interleaved.size() / channels_;
    for (std::size_t start = 0; start < frames; start += kPackFrames) {
      const std::size_t n = std::min<std::size_t>(kPackFrames, frames - start);
      samples_.resize(n * channels_);
      const float* in = interleaved.data() + start * channels_;
      if (is_float_) {
        // Float samples are passed on as their bit patterns in the int32 buffer, without rounding
        // or clipping.
        std::memcpy(samples_.data(), in, samples_.size() * 4);
      } else {
        for (std::size_t i = 0; i < samples_.size(); ++i) samples_[i] = quantise_sample(in[i], bits_);
      }
      if (!WavpackPackSamples(context_.get(), samples_.data(), static_cast<uint32_t>(n)))
        return failure("Failed to pack WavPack samples");
    }
    return {};
  }

  Result<void> finish() override {
    // Writes out the samples still held for an unfinished block. This must come before the trailer
    // and the tag, which follow the audio in the file.
    if (!WavpackFlushSamples(context_.get())) return failure("Failed to flush WavPack samples");
    if (pad_trailer_) {
      // The RIFF/FORM size counts the pad byte after odd-sized audio; store it as the trailer.
      uint8_t pad = 0;
      // The second flush is what sends the added byte out in a block of its own; the first one ran
      // before it existed.
      if (!WavpackAddWrapper(context_.get(), &pad, 1) || !WavpackFlushSamples(context_.get()))
        return failure(
            fmt::format("Failed to add WavPack wrapper: {}", WavpackGetErrorMessage(context_.get())));
    }
    if (map_) {
      spdlog::debug("WavPack encode: Writing metadata tags to output stream...");
      if (!WavpackWriteTag(context_.get()))
        return failure(
            fmt::format("Failed to write WavPack tags: {}", WavpackGetErrorMessage(context_.get())));
      spdlog::debug("WavPack encode: WavpackWriteTag() successful");
    }
    // The context is closed before the last look at the sink's failure, so an error from any block
    // is seen even if the calls above reported success. Neither write nor finish may be called
    // after this.
    context_.reset();
    if (output_.failure) return tl::unexpected(*output_.failure);
    return {};
  }

 private:
  // The sink's own failure when it refused a block, else `text`.
  Result<void> failure(const std::string& text) const {
    if (output_.failure) return tl::unexpected(*output_.failure);
    return fail_text(text);
  }

  // Declared before context_, so it is destroyed after it: the context points here until it is
  // closed.
  Output output_;
  Context context_;
  uint16_t channels_;
  uint16_t bits_;
  bool is_float_;
  bool map_ = false;
  bool pad_trailer_ = false;
  std::vector<int32_t> samples_;
};

}  // namespace

Result<std::unique_ptr<WavpackStreamWriter>> WavpackStreamWriter::begin(PieceSink& out,
                                                                        const WavpackStreamFormat& format,
                                                                        const MetadataMap* map,
                                                                        const ApeItemNames* found) {
  // The writer keeps a reference to the sink, which must outlive it. If start fails, the writer is
  // destroyed here and closes its context.
  auto writer = std::make_unique<WavpackStreamEncoder>(out, format);
  if (auto started = writer->start(format, map, found); !started) return tl::unexpected(started.error());
  return std::unique_ptr<WavpackStreamWriter>(std::move(writer));
}

Result<std::vector<uint8_t>> encode_wavpack(const AudioBuffer* buffer, const MetadataMap* map) {
  if (buffer == nullptr) return fail_text("Cannot encode None AudioBuffer");
  if (buffer->data.empty() || buffer->data.front().empty()) return fail_text("Empty audio buffer provided");
  // The loops below index data by channel, so the two counts must agree before anything is
  // encoded.
  if (buffer->data.size() != buffer->channels)
    return fail_text("Mismatch between channel count and data channels");
  if (auto shape = check_buffer_shape(*buffer); !shape) return tl::unexpected(shape.error());

  const std::size_t frames = buffer->data.front().size();
  const std::size_t channels = buffer->channels;
  // Declared before the writer so that it outlives it, and emptied only after finish has appended
  // the tag.
  MemorySink sink;
  auto writer = WavpackStreamWriter::begin(
      sink, {buffer->sample_rate, buffer->channels, buffer->sample_format, frames}, map);
  if (!writer) return tl::unexpected(writer.error());
  std::vector<float> piece;
  for (std::size_t start = 0; start < frames; start += kPackFrames) {
    const std::size_t n = std::min<std::size_t>(kPackFrames, frames - start);
    piece.resize(n * channels);
    // The buffer holds one vector per channel, the writer wants interleaved frames: in stereo,
    // frame 1 of channel 1 goes to index 1 * 2 + 1 = 3.
    for (std::size_t c = 0; c < channels; ++c)
      for (std::size_t i = 0; i < n; ++i) piece[i * channels + c] = buffer->data[c][start + i];
    if (auto written = (*writer)->write(piece); !written) return tl::unexpected(written.error());
  }
  if (auto finished = (*writer)->finish(); !finished) return tl::unexpected(finished.error());
  return std::move(sink).take();
}

}  // namespace velmara::codecs
