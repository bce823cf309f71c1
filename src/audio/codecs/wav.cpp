/*
 * Reads, describes, encodes and retags RIFF/WAVE data as a run of chunks that starts at offset 12,
 * right after the signature. info_walk gathers header facts, open_wav_samples finds the audio and
 * hands its position to a PcmSource, and read_metadata passes chunk bodies to
 * handle_metadata_chunk, which also serves as the callback for reading tags from a file. kWavForm
 * gives the shared form code the ids and messages it needs to read and rewrite metadata in files.
 * Encoding builds the complete file in memory and only then stages it to disk.
 */
#include "audio/codecs/wav.h"

#include <spdlog/spdlog.h>

#include <array>

#include "audio/codecs/bext.h"
#include "audio/codecs/chunks.h"
#include "audio/codecs/file_image.h"
#include "audio/codecs/form_metadata.h"
#include "audio/codecs/id3.h"
#include "audio/codecs/ixml.h"
#include "audio/codecs/pcm_source.h"
#include "audio/codecs/sample_convert.h"
#include "audio/codecs/staging.h"

namespace velmara::codecs {
namespace {

constexpr ChunkId kFmt = chunk_id("fmt ");
constexpr ChunkId kData = chunk_id("data");
constexpr ChunkId kBext = chunk_id("bext");
constexpr ChunkId kIxml = chunk_id("iXML");
constexpr ChunkId kId3 = chunk_id("ID3 ");
// Ids are compared byte for byte, so the upper and lower case spellings are two ids, and each
// reader here tests for both.
constexpr ChunkId kId3Lower = chunk_id("id3 ");
constexpr ChunkId kApic = chunk_id("APIC");

// The ids stand in ascending byte order, upper case before lower, which puts "iXML" ahead of "id3
// ". The array length is spelled out and has to grow with the list.
constexpr std::array<ChunkId, 16> kKnownIds = {
    chunk_id("ID3 "), chunk_id("JUNK"), chunk_id("LIST"), chunk_id("PAD "),
    chunk_id("bext"), chunk_id("cue "), chunk_id("fact"), chunk_id("fmt "),
    chunk_id("iXML"), chunk_id("id3 "), chunk_id("inst"), chunk_id("labl"),
    chunk_id("ltxt"), chunk_id("note"), chunk_id("plst"), chunk_id("smpl")};
// These are the chunk ids write_metadata produces; an id added there belongs here too.
constexpr std::array<ChunkId, 3> kOwnedIds = {kBext, kIxml, kApic};

const FormSpec kWavForm{
    .big_endian = false,
    .form_id = chunk_id("RIFF"),
    .form_type = chunk_id("WAVE"),
    .format_chunk = kFmt,
    .audio_chunk = kData,
    .known_ids = kKnownIds,
    .owned_ids = kOwnedIds,
    .not_form_error = "Not a valid WAV file",
    .invalid_form_error = "Invalid WAV file",
    .no_audio_error = "No data chunk found in WAV file",
    .no_format_error = "No fmt chunk found",
    .no_write_permission = "No write permission for file '{}': {}",
};

// One step of a chunk walk: the chunk at `offset`, or none when fewer than 4 bytes remain.
struct Step {
  ChunkId id;
  // Offset of the first byte after the 8-byte chunk header.
  uint64_t body;
  uint64_t size;
  // An odd-sized body is followed by one pad byte that its size does not count: a 5-byte body at
  // 20 leads to 26, not 25.
  uint64_t next;
};

// Nothing is reported from here: a fmt body under 16 bytes and a chunk with another id leave the
// map as it was. When fmt occurs twice, the later one overwrites the four fields.
void handle_metadata_chunk(MetadataMap& map, ChunkId id, std::span<const uint8_t> body) {
  if (id == kBext) {
    read_bext_chunk(map, body);
  } else if (id == kFmt && body.size() >= 16) {
    map.format_tag = read_u16(body, 0, false);
    map.channels = read_u16(body, 2, false);
    map.sample_rate = read_u32(body, 4, false);
    map.bits_per_sample = read_u16(body, 14, false);
  } else if (id == kIxml) {
    read_ixml(map, utf8_lossy(body));
  } else if (id == kId3 || id == kId3Lower) {
    read_id3_tag(map, body);
  }
}

// The part of a fmt body that decoding needs. A value returned by read_format has at least one
// channel and 8, 16, 24 or 32 bits, so its frame size is never zero.
struct Format {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t bits = 0;
  SampleFormat sample_format = SampleFormat::Int16;
};

Result<Format> read_format(std::span<const uint8_t> body) {
  if (body.size() < 16) return fail_short_read();
  Format format;
  uint16_t tag = read_u16(body, 0, false);
  format.channels = read_u16(body, 2, false);
  format.sample_rate = read_u32(body, 4, false);
  format.bits = read_u16(body, 14, false);
  // The sample format if the samples are integers, or nothing for a width such as 12 or 20. At 32
  // bits both Int32 and Float32 are possible, and the tag decides between them.
  auto integer = [&]() -> std::optional<SampleFormat> {
    switch (format.bits) {
      case 8:
        return SampleFormat::Int8;
      case 16:
        return SampleFormat::Int16;
      case 24:
        return SampleFormat::Int24;
      case 32:
        return SampleFormat::Int32;
      default:
        return std::nullopt;
    }
  }();
  // The extensible layout keeps the real format in a subformat field at byte 24, whose first two
  // bytes use the plain tag values: 1 for integer, 3 for float. Subformat 1 with 24 bits gives
  // Int24; subformat 3 with 64 bits is refused.
  if (tag == 0xFFFE) {
    if (body.size() < 26) return fail_short_read();
    uint16_t sub = read_u16(body, 24, false);
    if (sub == 1 && integer)
      format.sample_format = *integer;
    else if (sub == 3 && format.bits == 32)
      format.sample_format = SampleFormat::Float32;
    else
      return fail("Unsupported extensible format: subformat {}, bits {}", sub, format.bits);
  } else if (tag == 1 && integer) {
    format.sample_format = *integer;
  } else if (tag == 3 && format.bits == 32) {
    format.sample_format = SampleFormat::Float32;
  } else {
    return fail("Unsupported format: tag {}, bits {}", tag, format.bits);
  }
  // open_wav_samples divides by the frame size, which zero channels would make zero.
  if (format.channels == 0) return fail_text("Invalid WAV format: 0 channels");
  return format;
}

// Header facts from chunk headers and the bext, iXML and ID3 bodies only.
template <class Ranges>
Result<AudioInfo> info_walk(Ranges& bytes) {
  // Reading at most 12 bytes lets a shorter file reach check_signature and get its "too small"
  // message instead of a read error.
  auto head = bytes.read(0, static_cast<size_t>(std::min<uint64_t>(bytes.size(), 12)));
  if (!head) return tl::unexpected(head.error());
  if (auto signed_ok = wav_codec().check_signature(*head); !signed_ok)
    return tl::unexpected(signed_ok.error());

  AudioInfo info;
  uint64_t data_length = 0;
  std::string bext_description, ixml_user, ixml_bext, id3;
  for (uint64_t offset = 12; offset < bytes.size();) {
    // One to three leftover bytes end the walk quietly, while four to seven count as a cut-off
    // header and fail.
    if (offset + 4 > bytes.size()) break;
    if (offset + 8 > bytes.size()) return fail_short_read();
    auto header = bytes.read(offset, 8);
    if (!header) return tl::unexpected(header.error());
    if (is_zero_header(*header)) {
      auto next = skip_zero_headers(offset, bytes.size(), exact_reader(bytes));
      if (!next) return tl::unexpected(next.error());
      // Only a changed offset may restart the loop, since repeating the same one would never end.
      // Otherwise the header is handled below like an ordinary chunk, which moves on by at least 8
      // bytes.
      if (*next != offset) {
        offset = *next;
        continue;
      }
    }
    Step chunk{};
    std::memcpy(chunk.id.data(), header->data(), 4);
    chunk.size = read_u32(*header, 4, false);
    chunk.body = offset + 8;
    chunk.next = chunk.body + chunk.size + (chunk.size & 1);
    // Only the bytes asked for must be present, so a bext chunk cut off after its first 330 bytes
    // still gives its description and date.
    auto body = [&](uint64_t needed) -> Result<std::span<const uint8_t>> {
      if (chunk.body + needed > bytes.size()) return fail_short_read();
      return bytes.read(chunk.body, static_cast<size_t>(needed));
    };
    if (chunk.id == kFmt && chunk.size >= 16) {
      auto fmt = body(16);
      if (!fmt) return tl::unexpected(fmt.error());
      info.channels = read_u16(*fmt, 2, false);
      info.sample_rate = read_u32(*fmt, 4, false);
      info.bits_per_sample = read_u16(*fmt, 14, false);
    } else if (chunk.id == kData) {
      // The declared length is enough for the duration; the audio is not read. With several data
      // chunks the last one counts.
      data_length = chunk.size;
    } else if (chunk.id == kBext && chunk.size >= 256) {
      // The description fills bytes 0 to 255 and the date bytes 320 to 329, so a chunk of 256 to
      // 329 bytes gives a description only. This case stands before the size limit because it
      // reads at most 330 bytes of a chunk, however long that is.
      auto bext = body(chunk.size >= 330 ? 330 : 256);
      if (!bext) return tl::unexpected(bext.error());
      bext_description = clean_text(bext->first(256));
      if (chunk.size >= 330) info.origination_date = bext_origination_date(bext->subspan(320, 10));
    } else if (chunk.size > kMaxMetadataBody) {
      // Too large to read for a description: passed over like any other chunk.
    } else if (chunk.id == kIxml) {
      auto text = body(chunk.size);
      if (!text) return tl::unexpected(text.error());
      std::string document = utf8_lossy(*text);
      // The document is scanned for KEY=VALUE lines, not parsed as XML. A line splits at its first
      // '=', so "USER_DESCRIPTION = a=b" gives "a=b". A last line without a newline ends at the
      // document's end, and the next start then lies past it and stops the loop.
      for (size_t start = 0; start <= document.size();) {
        size_t end = document.find('\n', start);
        if (end == std::string::npos) end = document.size();
        std::string_view line(document.data() + start, end - start);
        if (auto equals = line.find('='); equals != std::string_view::npos) {
          auto key = trim_unicode_space(line.substr(0, equals));
          auto value = trim_unicode_space(line.substr(equals + 1));
          if (key == "USER_DESCRIPTION" && !value.empty()) ixml_user = value;
          if (key == "BEXT_BWF_DESCRIPTION" && !value.empty()) ixml_bext = value;
        }
        start = end + 1;
      }
    } else if (chunk.id == kId3 || chunk.id == kId3Lower) {
      auto tag = body(chunk.size);
      if (!tag) return tl::unexpected(tag.error());
      std::string text = id3_description(*tag);
      // The first ID3 chunk with a description wins, whereas a later non-empty iXML value replaces
      // an earlier one.
      if (id3.empty()) id3 = text;
    }
    offset = chunk.next;
  }
  // The order of this list is the order of preference: bext, the iXML user description, the iXML
  // copy of the bext one, then ID3.
  for (const std::string* candidate : {&bext_description, &ixml_user, &ixml_bext, &id3}) {
    if (!candidate->empty()) {
      info.description = *candidate;
      break;
    }
  }
  // Fewer than 8 bits give zero bytes here, and the duration is then "Unknown" instead of a
  // division by zero.
  uint64_t sample_bytes = info.bits_per_sample / 8;
  if (info.sample_rate != 0 && info.channels != 0 && sample_bytes != 0) {
    // Bytes per second, computed in floating point so that large header values cannot wrap. At
    // 44100 Hz with 2 channels of 16 bits it is 176400, so 352800 data bytes last 2 seconds.
    double frame_rate =
        static_cast<double>(info.sample_rate) * info.channels * static_cast<double>(sample_bytes);
    info.duration = format_duration(static_cast<double>(data_length) / frame_rate);
  } else {
    info.duration = "Unknown";
  }
  return info;
}

}  // namespace

const Codec& wav_codec() {
  // Created on the first call and shared by all callers; info_walk and open_wav_samples use it for
  // their signature check.
  static const WavCodec codec;
  return codec;
}

// The RIFF size in bytes 4 to 7 is not looked at, so a file with a wrong one still passes.
Result<void> WavCodec::check_signature(std::span<const uint8_t> bytes) const {
  if (bytes.size() < 12) return fail_text("File too small to be a valid WAV");
  if (as_text(bytes.first(4)) != "RIFF" || as_text(bytes.subspan(8, 4)) != "WAVE")
    return fail_text("Invalid WAV File: Missing RIFF/WAVE signature");
  return {};
}

Result<AudioInfo> WavCodec::info(const std::filesystem::path& path) const {
  auto ranges = FileRanges::open(path);
  if (!ranges) return tl::unexpected(ranges.error());
  return info_walk(*ranges);
}

Result<AudioInfo> wav_info(std::span<const uint8_t> bytes) {
  MemoryRanges ranges(bytes);
  return info_walk(ranges);
}

Result<std::vector<uint8_t>> WavCodec::encode(const AudioBuffer* buffer) const {
  if (buffer == nullptr) return fail_text("Cannot encode None AudioBuffer");
  if (auto shape = check_buffer_shape(*buffer); !shape) return tl::unexpected(shape.error());
  const uint16_t bits = bits_of(buffer->sample_format);
  const uint16_t channels = static_cast<uint16_t>(buffer->data.size());
  // Bytes in one frame over all channels: 2 channels of 24 bits give 6.
  const uint16_t block_align = static_cast<uint16_t>(channels * bits / 8);
  std::vector<uint8_t> out;
  const size_t frames = buffer->data.front().size();
  out.reserve(44 + frames * block_align);
  // The explicit length is needed because the literal contains NULs, at which a plain string_view
  // would stop. Those four zero bytes hold the place of the RIFF size.
  for (char c : std::string_view("RIFF\0\0\0\0WAVEfmt ", 16)) out.push_back(static_cast<uint8_t>(c));
  put_u32(out, 16, false);
  put_u16(out, format_tag_of(buffer->sample_format), false);
  put_u16(out, channels, false);
  put_u32(out, buffer->sample_rate, false);
  put_u32(out, buffer->sample_rate * block_align, false);
  put_u16(out, block_align, false);
  put_u16(out, bits, false);
  for (char c : std::string_view("data\0\0\0\0", 8)) out.push_back(static_cast<uint8_t>(c));
  const uint16_t written_channels = std::min<uint16_t>(buffer->channels, channels);
  // WAV stores 8-bit samples unsigned and wider integers signed, hence the flag for 8 bits.
  float_to_samples(buffer->data, written_channels, bits, false, bits == 8,
                   buffer->sample_format == SampleFormat::Float32, out);
  // Both sizes are filled in once the samples are appended. For 100 stereo 16-bit frames `out`
  // holds 444 bytes, so the data size at 40 becomes 400 and the RIFF size at 4 becomes 436.
  set_u32(out, 40, static_cast<uint32_t>(out.size() - 44), false);
  set_u32(out, 4, static_cast<uint32_t>(out.size() - 8), false);
  return out;
}

Result<void> WavCodec::encode_file(const AudioBuffer* buffer, const std::filesystem::path& path) const {
  // If encoding fails, the write step does not run and `path` is left alone.
  return encode(buffer).and_then(
      [&](std::vector<uint8_t> bytes) { return write_bytes_to_path(path, std::move(bytes)); });
}

namespace {

// The chunk walk reads chunk headers and the fmt body only; the data chunk is read by the source.
Result<std::unique_ptr<SampleSource>> open_wav_samples(ByteSource bytes) {
  const uint64_t size = bytes.size();
  // One buffer serves in turn for the signature, each chunk header and the fmt body.
  std::array<uint8_t, 64> head{};
  const auto leading = static_cast<size_t>(std::min<uint64_t>(size, 12));
  if (auto read = bytes.read_exact(0, head.data(), leading); !read) return tl::unexpected(read.error());
  if (auto signed_ok = wav_codec().check_signature(std::span<const uint8_t>(head.data(), leading));
      !signed_ok)
    return tl::unexpected(signed_ok.error());
  // 44 bytes is the 12-byte signature, a fmt chunk of 8 + 16 bytes and a data header of 8.
  if (size < 44) return fail("WAV file too small: {} bytes", size);
  std::optional<Format> format;
  struct Region {
    uint64_t offset;
    uint64_t length;
    // A copy taken when the data chunk is met, so a fmt chunk further on does not change how this
    // data is decoded.
    Format format;
  };
  std::optional<Region> data;
  for (uint64_t offset = 12;;) {
    if (offset + 4 > size) break;
    if (offset + 8 > size) return fail_short_read();
    if (auto read = bytes.read_exact(offset, head.data(), 8); !read) return tl::unexpected(read.error());
    const std::span<const uint8_t> header(head.data(), 8);
    if (is_zero_header(header)) {
      auto next = skip_zero_headers(offset, size, [&](uint64_t at, uint8_t* out, size_t count) {
        return bytes.read_exact(at, out, count);
      });
      if (!next) return tl::unexpected(next.error());
      if (*next != offset) {
        offset = *next;
        continue;
      }
    }
    const ChunkId id{head[0], head[1], head[2], head[3]};
    // The id and size must be taken out now, because reading a fmt body overwrites `head`, which
    // `header` points into.
    const uint64_t chunk_size = read_u32(header, 4, false);
    const uint64_t body = offset + 8;
    if (id == kFmt) {
      // The whole fmt body must lie within the file, though at most 64 bytes of it are read.
      if (body + chunk_size > size) return fail_short_read();
      const auto taken = static_cast<size_t>(std::min<uint64_t>(chunk_size, head.size()));
      if (auto read = bytes.read_exact(body, head.data(), taken); !read) return tl::unexpected(read.error());
      auto parsed = read_format(std::span<const uint8_t>(head.data(), taken));
      if (!parsed) return tl::unexpected(parsed.error());
      format = *parsed;
    } else if (id == kData) {
      if (body + chunk_size > size) return fail_short_read();
      // The frame size comes from fmt, so fmt has to stand before data.
      if (!format) return fail_text("Unsupported bit depth");
      const uint64_t frame_bytes = uint64_t{format->bits} / 8 * format->channels;
      // At least one whole frame is required: with 24-bit stereo a frame is 6 bytes, so 5 bytes of
      // data are refused.
      if (chunk_size / frame_bytes < 1) return fail_text("No audio frames found in data");
      spdlog::debug("Decode Channels: {}", format->channels);
      spdlog::debug("Decoding {} channels, {} frames per channel, {} bits per sample", format->channels,
                    chunk_size / frame_bytes, format->bits);
      data = Region{body, chunk_size, *format};
    }
    offset = body + chunk_size + (chunk_size & 1);
  }
  if (!format || !data) return fail_text("Missing 'fmt ' or 'data' chunk");
  const Format& f = data->format;
  // The layout's byte span stays empty; the source gets the audio as an offset and a length
  // instead.
  const StoredSamples layout{{},    f.channels,  f.bits,
                             false, f.bits == 8, f.sample_format == SampleFormat::Float32};
  return std::make_unique<PcmSource>(std::move(bytes), data->offset, data->length, layout, f.sample_rate,
                                     f.sample_format);
}

}  // namespace

Result<std::unique_ptr<SampleSource>> WavCodec::stream(std::span<const uint8_t> image) const {
  return open_wav_samples(ByteSource(image));
}

Result<std::unique_ptr<SampleSource>> WavCodec::stream_file(const std::filesystem::path& path) const {
  auto bytes = ByteSource::open(path);
  if (!bytes) return tl::unexpected(bytes.error());
  return open_wav_samples(std::move(*bytes));
}

Result<MetadataMap> WavCodec::read_metadata_file(const std::filesystem::path& path) const {
  return read_form_metadata_file(path, kWavForm, handle_metadata_chunk);
}

std::string WavCodec::build_xml(const MetadataMap& map) const {
  return build_ixml_document(name(), map);
}

Result<MetadataMap> WavCodec::read_metadata(std::span<const uint8_t> image) const {
  if (auto signed_ok = check_signature(image); !signed_ok) return tl::unexpected(signed_ok.error());
  MetadataMap map;
  for (const auto& chunk : parse_chunks(image, false)) {
    // The size field sits 4 bytes before the body, so the pointer difference finds it, which needs
    // `chunk.data` to point into `image`. A chunk that declares 100 bytes but has 60 left stops
    // the walk, and what earlier chunks gave is still returned.
    if (chunk.data.size() < read_u32(image, static_cast<size_t>(chunk.data.data() - image.data() - 4), false))
      break;  // the first chunk that does not fit ends the walk
    handle_metadata_chunk(map, chunk.id, chunk.data);
  }
  return map;
}

// The new chunks are collected in one block and handed over together: a bext chunk in every case,
// iXML unless the document is blank, and one APIC chunk for each picture.
Result<void> WavCodec::write_metadata(const std::filesystem::path& path, const MetadataMap& map) const {
  std::vector<uint8_t> block;
  append_chunk(block, kBext, build_bext_chunk(map), false);
  std::string document = build_xml(map);
  if (!trim_unicode_space(document).empty()) append_chunk(block, kIxml, as_bytes(document), false);
  for (const auto& picture : map.pictures) append_chunk(block, kApic, picture.data, false);
  return write_form_metadata(path, kWavForm, block);
}

}  // namespace velmara::codecs
