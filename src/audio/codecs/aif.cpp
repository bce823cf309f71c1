/*
 * Reads and writes AIFF files: header facts, samples and text metadata, all held in big-endian
 * chunks inside a FORM container. The chunk walks here start at byte 12, step over the pad byte
 * that follows an odd-sized body, and end at a chunk that does not fit. Header facts and sample
 * streams each have one walk that serves both files and memory images. Metadata has two key
 * styles: the file reader and the writer share plain keys such as "NAME", while the image reader
 * stores "TAG_" keys. Encoding builds the whole file in memory and fills in the two sizes that
 * depend on the samples last.
 */
#include "audio/codecs/aif.h"

#include <array>
#include <cmath>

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

constexpr ChunkId kComm = chunk_id("COMM");
constexpr ChunkId kSsnd = chunk_id("SSND");
constexpr ChunkId kName = chunk_id("NAME");
constexpr ChunkId kAuth = chunk_id("AUTH");
constexpr ChunkId kAnno = chunk_id("ANNO");
constexpr ChunkId kCopyright = chunk_id("(c) ");
constexpr ChunkId kComt = chunk_id("COMT");
constexpr ChunkId kIxml = chunk_id("iXML");
constexpr ChunkId kId3 = chunk_id("ID3 ");
constexpr ChunkId kId3Lower = chunk_id("id3 ");

constexpr std::array<ChunkId, 12> kKnownIds = {kCopyright,
                                               kAnno,
                                               chunk_id("APPL"),
                                               kAuth,
                                               kComm,
                                               kComt,
                                               kId3,
                                               chunk_id("INST"),
                                               chunk_id("MARK"),
                                               chunk_id("MIDI"),
                                               kName,
                                               kIxml};
// Exactly the ids write_metadata can put in its block; keep the two in step.
constexpr std::array<ChunkId, 5> kOwnedIds = {kName, kAuth, kCopyright, kAnno, kIxml};
// read_metadata makes no "TAG_" entry from these, even when their binary bodies happen to look
// like printable text.
constexpr std::array<ChunkId, 7> kSilentIds = {
    kComm, chunk_id("FVER"), chunk_id("INST"), chunk_id("MARK"), chunk_id("MIDI"), chunk_id("PEAK"), kSsnd};

const FormSpec kAiffForm{
    .big_endian = true,
    .form_id = chunk_id("FORM"),
    .form_type = chunk_id("AIFF"),
    .format_chunk = kComm,
    .audio_chunk = kSsnd,
    .known_ids = kKnownIds,
    .owned_ids = kOwnedIds,
    .not_form_error = "Not a valid AIFF file",
    .invalid_form_error = "Invalid AIF file",
    .no_audio_error = "No SSND chunk found",
    .no_format_error = "No COMM chunk found",
    .no_write_permission = "No write permission for file '{}': {}",
};

// The sample rate of a COMM chunk, clamped to an unsigned 32-bit count of frames per second.
uint32_t comm_rate(std::span<const uint8_t, 10> bytes) {
  // An 80-bit extended float: a sign bit, a 15-bit exponent biased by 16383, and a 64-bit mantissa
  // whose top bit is the integer part. 44100 is stored as 40 0E AC 44 and six zero bytes: the
  // exponent is 16398 - 16383 = 15, so the mantissa is scaled by 2^(15 - 63), which leaves 0xAC44
  // = 44100.
  uint16_t word = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  int exponent = word & 0x7FFF;
  bool negative = (word & 0x8000) != 0;
  double value;
  // Values with a zero exponent are far below one frame per second, so they count as 0.
  if (exponent == 0) {
    value = 0;
  } else if (exponent > 17406) {
    // 17406 - 16383 = 1023 is the largest exponent a double holds. Anything above becomes
    // infinity, which the clamp below turns into UINT32_MAX.
    value = INFINITY;
  } else {
    uint64_t mantissa = 0;
    for (size_t i = 2; i < 10; ++i) mantissa = mantissa << 8 | bytes[i];
    value = std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
  }
  // A result of 0 marks an unusable rate, and info_walk refuses it. The range checks must come
  // before the cast, since converting an out-of-range double to an integer is undefined.
  if (negative || std::isnan(value)) return 0;
  if (value >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

// Chunks of an image in order, ending at the first whose header or body does not fit.
template <class Visit>
void walk_fitting(std::span<const uint8_t> bytes, Visit&& visit) {
  for (uint64_t offset = 12; offset + 8 <= bytes.size();) {
    ChunkId id;
    std::memcpy(id.data(), bytes.data() + offset, 4);
    // Held in 64 bits so that adding a size near 4 GiB to the offset cannot wrap and pass the fit
    // check.
    uint64_t size = read_u32(bytes, static_cast<size_t>(offset + 4), true);
    if (offset + 8 + size > bytes.size()) return;
    if (!visit(id, bytes.subspan(static_cast<size_t>(offset + 8), static_cast<size_t>(size)))) return;
    // Bodies start on even offsets: a size of 5 advances 8 + 5 + 1 = 14 bytes. The fit check
    // leaves the pad byte out, so a last odd chunk without one is still visited.
    offset += 8 + size + (size & 1);
  }
}

// Drops only the NULs at the end; one inside the text stays.
std::string chunk_text(std::span<const uint8_t> body) {
  std::string text = utf8_lossy(body);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

void handle_metadata_chunk(MetadataMap& map, ChunkId id, std::span<const uint8_t> body) {
  if (id == kName || id == kAuth || id == kAnno) {
    metadata_insert(map, as_text(id), chunk_text(body));
  } else if (id == kCopyright) {
    metadata_insert(map, "COPYRIGHT", chunk_text(body));
  } else if (id == kComm && body.size() >= 18) {
    // COMM fields by offset: channels at 0, frame count at 2, bits at 6 and the 10-byte rate at 8.
    // That makes 18 bytes, hence the size test above.
    map.channels = read_u16(body, 0, true);
    map.bits_per_sample = read_u16(body, 6, true);
    map.sample_rate = comm_rate(body.subspan<8, 10>());
  } else if (id == kId3) {
    read_id3_tag(map, body);
  } else if (id == kIxml) {
    read_ixml(map, utf8_lossy(body));
  }
}

// An id padded with spaces passes on its trimmed text, but one made only of spaces does not, as it
// would give a key with nothing after "TAG_".
bool printable_id(ChunkId id) {
  std::string_view text = trim_unicode_space(as_text(id));
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// NUL is accepted because text bodies often end in it or are padded with it. One byte outside
// ASCII rejects the whole body, as does a length above 1023.
bool printable_body(std::span<const uint8_t> body) {
  return body.size() <= 1023 && std::all_of(body.begin(), body.end(), [](uint8_t c) {
           return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r' || c == 0;
         });
}

}  // namespace

const Codec& aiff_codec() {
  static const AiffCodec codec;
  return codec;
}

Result<void> AiffCodec::check_signature(std::span<const uint8_t> bytes) const {
  // The length test must come first: the subspan at byte 8 needs all 12 bytes.
  if (bytes.size() < 12) return fail_text("File too small to be a valid AIFF");
  if (as_text(bytes.first(4)) != "FORM") return fail_text("Not a FORM file");
  if (as_text(bytes.subspan(8, 4)) != "AIFF") return fail_text("Not an AIFF file");
  return {};
}

namespace {

// Header facts from chunk headers and the COMM, ANNO and COMT bodies only, in the order and with
// the stop of walk_fitting.
template <class Ranges>
Result<AudioInfo> info_walk(Ranges& bytes) {
  const uint64_t size = bytes.size();
  // A file shorter than 12 bytes is read as far as it goes, so check_signature can report it as
  // too small instead of the read failing.
  auto head = bytes.read(0, static_cast<size_t>(std::min<uint64_t>(size, 12)));
  if (!head) return tl::unexpected(head.error());
  if (auto signed_ok = aiff_codec().check_signature(*head); !signed_ok)
    return tl::unexpected(signed_ok.error());
  AudioInfo info;
  uint32_t frames = 0;
  for (uint64_t offset = 12; offset + 8 <= size;) {
    auto header = bytes.read(offset, 8);
    if (!header) return tl::unexpected(header.error());
    if (is_zero_header(*header)) {
      auto next = skip_zero_headers(offset, size, exact_reader(bytes));
      if (!next) return tl::unexpected(next.error());
      // Loop again only if the skip moved forward; otherwise the same offset would come round
      // forever. An unmoved header is handled below as an ordinary chunk.
      if (*next != offset) {
        offset = *next;
        continue;
      }
    }
    const ChunkId id{(*header)[0], (*header)[1], (*header)[2], (*header)[3]};
    const uint64_t chunk_size = read_u32(*header, 4, true);
    if (offset + 8 + chunk_size > size) break;
    // The first non-empty ANNO or COMT text becomes the description and later ones are not read.
    // The size cap keeps a huge text chunk from being loaded.
    const bool describes = info.description.empty() && chunk_size <= kMaxMetadataBody;
    const bool wanted = (id == kComm && chunk_size >= 18) || (id == kAnno && describes) ||
                        (id == kComt && chunk_size > 1 && describes);
    if (wanted) {
      // A COMM body may be longer than 18 bytes, but only its fixed fields are needed.
      auto read = bytes.read(offset + 8, static_cast<size_t>(id == kComm ? 18 : chunk_size));
      if (!read) return tl::unexpected(read.error());
      const std::span<const uint8_t> body = *read;
      if (id == kComm) {
        info.channels = read_u16(body, 0, true);
        frames = read_u32(body, 2, true);
        info.bits_per_sample = read_u16(body, 6, true);
        info.sample_rate = comm_rate(body.subspan<8, 10>());
      } else if (id == kAnno) {
        // Text that cleans to nothing leaves the description empty, so a later chunk can still
        // supply it.
        info.description = clean_text(body);
      } else if (body.size() >= 10 && read_u16(body, 0, true) != 0) {
        size_t length = read_u16(body, 8, true);
        auto text = body.subspan(10);
        // A stated length larger than the body is ignored and the rest of the body is taken.
        if (length <= text.size()) text = text.first(length);
        info.description = clean_text(text);
      }
    }
    offset += 8 + chunk_size + (chunk_size & 1);
  }
  // Both stay 0 when no COMM chunk was read. The test also keeps the duration from dividing by
  // zero.
  if (info.sample_rate == 0 || info.channels == 0)
    return fail_text("Could not find valid COMM chunk in AIFF file");
  info.duration = format_duration(static_cast<double>(frames) / info.sample_rate);
  return info;
}

}  // namespace

Result<AudioInfo> AiffCodec::info(const std::filesystem::path& path) const {
  auto ranges = FileRanges::open(path);
  if (!ranges) return tl::unexpected(ranges.error());
  return info_walk(*ranges);
}

Result<AudioInfo> aiff_info(std::span<const uint8_t> bytes) {
  MemoryRanges ranges(bytes);
  return info_walk(ranges);
}

// Lays out FORM, COMM and SSND in that order with placeholder sizes, appends the samples, then
// sets the sizes. 32-bit float buffers are refused rather than converted.
Result<std::vector<uint8_t>> AiffCodec::encode(const AudioBuffer* buffer) const {
  if (buffer == nullptr) return fail_text("Cannot encode None AudioBuffer");
  if (auto shape = check_buffer_shape(*buffer); !shape) return tl::unexpected(shape.error());
  if (buffer->sample_format == SampleFormat::Float32)
    return fail_text("AIFF cannot hold 32-bit float samples; write them as integers or to WAV");
  const uint16_t bits = bits_of(buffer->sample_format);
  const size_t frames = buffer->data.front().size();
  std::vector<uint8_t> out;
  // 54 is everything before the samples: 12 bytes of FORM header, 8 + 18 of COMM, and 16 for the
  // SSND header with its two 4-byte fields.
  out.reserve(54 + frames * buffer->channels * bits / 8);
  // The explicit length is needed: without it the view would stop at the first NUL.
  for (char c : std::string_view("FORM\0\0\0\0AIFFCOMM", 16)) out.push_back(static_cast<uint8_t>(c));
  put_u32(out, 18, true);
  put_u16(out, buffer->channels, true);
  put_u32(out, static_cast<uint32_t>(frames), true);
  put_u16(out, bits, true);
  auto rate = rate_to_extended(buffer->sample_rate);
  out.insert(out.end(), rate.begin(), rate.end());
  for (char c : std::string_view("SSND\0\0\0\0\0\0\0\0\0\0\0\0", 16)) out.push_back(static_cast<uint8_t>(c));
  float_to_samples(buffer->data, buffer->channels, bits, true, false, false, out);
  // The SSND size is at byte 42 and its body starts at 46; the FORM size at byte 4 leaves out the
  // first 8 bytes. For 100 mono 16-bit frames the file has 254 bytes, so SSND gets 208 and FORM
  // 246.
  set_u32(out, 42, static_cast<uint32_t>(out.size() - 46), true);
  set_u32(out, 4, static_cast<uint32_t>(out.size() - 8), true);
  return out;
}

Result<void> AiffCodec::encode_file(const AudioBuffer* buffer, const std::filesystem::path& path) const {
  // If encoding fails, the write step is not run and the path is not touched.
  return encode(buffer).and_then(
      [&](std::vector<uint8_t> bytes) { return write_bytes_to_path(path, std::move(bytes)); });
}

namespace {

// Chunks in order up to the first whose header or body does not fit, as walk_fitting takes them
// (an SSND body that does not fit fails instead), reading only chunk headers and the COMM body;
// the SSND samples are read by the source.
Result<std::unique_ptr<SampleSource>> open_aiff_samples(ByteSource bytes) {
  const uint64_t size = bytes.size();
  // One buffer serves the signature, each chunk header and the COMM body, so the id and size must
  // be copied out before the next read overwrites them.
  std::array<uint8_t, 18> head{};
  const auto leading = static_cast<size_t>(std::min<uint64_t>(size, 12));
  if (auto read = bytes.read_exact(0, head.data(), leading); !read) return tl::unexpected(read.error());
  if (auto signed_ok = aiff_codec().check_signature(std::span<const uint8_t>(head.data(), leading));
      !signed_ok)
    return tl::unexpected(signed_ok.error());
  struct Comm {
    uint16_t channels;
    uint16_t bits;
    uint32_t rate;
  };
  struct Region {
    uint64_t offset;
    uint64_t length;
    // A copy of the COMM that came before this sound data, so a later COMM cannot change how these
    // samples are decoded.
    Comm comm;
  };
  std::optional<Comm> comm;
  std::optional<Region> data;
  for (uint64_t offset = 12; offset + 8 <= size;) {
    if (auto read = bytes.read_exact(offset, head.data(), 8); !read) return tl::unexpected(read.error());
    if (is_zero_header(std::span<const uint8_t>(head.data(), 8))) {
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
    const uint64_t chunk_size = read_u32(std::span<const uint8_t>(head.data(), 8), 4, true);
    const uint64_t body = offset + 8;
    // Sound data cut off by the end of the file is a damaged file, as in WAV; any other chunk that
    // does not fit ends the walk.
    if (body + chunk_size > size && id == kSsnd) return fail_short_read();
    if (body + chunk_size > size) break;
    if (id == kComm) {
      if (chunk_size < 18) return fail_short_read();
      if (auto read = bytes.read_exact(body, head.data(), 18); !read) return tl::unexpected(read.error());
      const std::span<const uint8_t> fields(head.data(), 18);
      Comm read{read_u16(fields, 0, true), read_u16(fields, 6, true), comm_rate(fields.subspan<8, 10>())};
      // Only these four depths have an entry in kByBits below; a new depth needs both places
      // changed.
      if (read.bits != 8 && read.bits != 16 && read.bits != 24 && read.bits != 32)
        return fail("Unsupported bit depth: {}", read.bits);
      if (read.channels == 0) return fail_text("Invalid AIFF format: 0 channels");
      comm = read;
    } else if (id == kSsnd) {
      if (chunk_size < 8) return fail_text("Invalid SSND chunk size");
      // The layout must be known first, so sound data that precedes its COMM chunk is refused.
      if (!comm) return fail_text("Unsupported bit depth");
      // The samples follow two 4-byte fields, so a chunk size of 208 leaves 200 bytes of samples.
      // If there are several SSND chunks, the last one is used.
      data = Region{body + 8, chunk_size - 8, *comm};
    }
    offset = body + chunk_size + (chunk_size & 1);
  }
  if (!comm || !data) return fail_text("Missing 'COMM' or 'SSND' chunk");
  static constexpr SampleFormat kByBits[] = {SampleFormat::Int8, SampleFormat::Int16, SampleFormat::Int24,
                                             SampleFormat::Int32};
  const Comm& c = data->comm;
  const StoredSamples layout{{}, c.channels, c.bits, true, false, false};
  // The depth picks the format by whole bytes: 24 / 8 - 1 = 2 gives Int24.
  return std::make_unique<PcmSource>(std::move(bytes), data->offset, data->length, layout, c.rate,
                                     kByBits[c.bits / 8 - 1]);
}

}  // namespace

Result<std::unique_ptr<SampleSource>> AiffCodec::stream(std::span<const uint8_t> image) const {
  return open_aiff_samples(ByteSource(image));
}

Result<std::unique_ptr<SampleSource>> AiffCodec::stream_file(const std::filesystem::path& path) const {
  auto bytes = ByteSource::open(path);
  if (!bytes) return tl::unexpected(bytes.error());
  return open_aiff_samples(std::move(*bytes));
}

Result<MetadataMap> AiffCodec::read_metadata_file(const std::filesystem::path& path) const {
  return read_form_metadata_file(path, kAiffForm, handle_metadata_chunk);
}

std::string AiffCodec::build_xml(const MetadataMap& map) const {
  return build_ixml_document(name(), map);
}

// Works on an image in memory and stores "TAG_" keys, unlike read_metadata_file. Both header
// failures come before the walk; after that, a chunk that does not fit ends the walk without an
// error.
Result<MetadataMap> AiffCodec::read_metadata(std::span<const uint8_t> image) const {
  if (image.size() < 12) return fail_short_read();
  if (as_text(image.first(4)) != "FORM" || as_text(image.subspan(8, 4)) != "AIFF")
    return fail_text("Invalid AIFF header");
  MetadataMap map;
  walk_fitting(image, [&](ChunkId id, std::span<const uint8_t> body) {
    const std::pair<ChunkId, std::string_view> text_chunks[] = {
        {kName, "TAG_Title"}, {kAuth, "TAG_Artist"}, {kCopyright, "TAG_Copyright"}, {kAnno, "TAG_Comment"}};
    for (auto [text_id, key] : text_chunks) {
      if (id != text_id) continue;
      std::string text = clean_text(body);
      if (!text.empty()) metadata_insert(map, key, text);
      // Ends the handling of this chunk, not the walk. A text chunk that is empty after cleaning
      // adds no key and does not reach the general case below.
      return true;
    }
    if (id == kId3 || id == kId3Lower) {
      read_id3_tag(map, body);
    } else if (id == kIxml) {
      read_ixml(map, utf8_lossy(body));
    } else if (std::find(kSilentIds.begin(), kSilentIds.end(), id) == kSilentIds.end() && printable_id(id) &&
               printable_body(body)) {
      std::string text = clean_text(body);
      size_t characters = 0;
      // Counts characters, not bytes: UTF-8 continuation bytes have the top bits 10 and are passed
      // over, so a two-byte letter counts once.
      for (char c : text) characters += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
      // The id is trimmed for the key, so an id of "ab" and two spaces is stored as "TAG_ab".
      if (characters >= 1 && characters <= 255)
        metadata_insert(map, fmt::format("TAG_{}", trim_unicode_space(as_text(id))), text);
    }
    return true;
  });
  return map;
}

// Takes the plain keys, not the "TAG_" ones. A key missing from the map gives no chunk, and a
// blank iXML document is left out. The finished block is then handed over with the form's rules in
// one call.
Result<void> AiffCodec::write_metadata(const std::filesystem::path& path, const MetadataMap& map) const {
  std::vector<uint8_t> block;
  const std::pair<ChunkId, std::string_view> text_chunks[] = {
      {kName, "NAME"}, {kAuth, "AUTH"}, {kCopyright, "COPYRIGHT"}, {kAnno, "ANNO"}};
  for (auto [id, key] : text_chunks)
    if (auto value = metadata_get(map, key)) append_chunk(block, id, as_bytes(*value), true);
  std::string document = build_xml(map);
  if (!trim_unicode_space(document).empty()) append_chunk(block, kIxml, as_bytes(document), true);
  return write_form_metadata(path, kAiffForm, block);
}

}  // namespace velmara::codecs
