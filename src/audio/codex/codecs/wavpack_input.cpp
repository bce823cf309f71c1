// libwavpack input over memory readers, unpacking and tag reading. Each call owns its context and
// its mappings; nothing touches the disk but the read-only mappings of the file and its ".wvc".
#include "audio/codex/codecs/wavpack_input.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <wavpack/wavpack.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "audio/codex/codecs/bext.h"
#include "audio/codex/codecs/id3.h"
#include "audio/codex/codecs/ixml.h"
#include "audio/codex/codecs/wavpack_wrapper.h"

namespace velmara::codex {
namespace {

// Opens a WavPack file or image through in-memory streams, decodes it to one float vector per
// channel and collects its tags. open_path and open_image fill a Streams object, and open_streams
// passes its addresses to libwavpack and wraps the resulting context in a WavpackInput. unpack and
// read_tags then query that context; read_tags ends by passing the stored header to
// read_wrapper_metadata. unpack reads on from the current position without rewinding, so it is
// meant for one call per opened input.
constexpr int kOpenFlags = OPEN_TAGS | OPEN_WRAPPER | OPEN_NORMALIZE;
// Frames asked for per round; unpack sizes its sample buffer as this times the channel count.
constexpr uint32_t kUnpackFrames = 4096;

// A seekable read-only stream over bytes; what libwavpack reads the file or the image through.
struct MemoryStream {
  // A view only: the bytes belong to a FileImage in Streams or to the caller of open_image.
  std::span<const uint8_t> bytes;
  // Stays between 0 and the size; the seek functions refuse anything else, and the size itself
  // means the end.
  int64_t position = 0;
};

// id is the pointer given to WavpackOpenFileInputEx64, so it is either main or correction_stream
// of a Streams object.
MemoryStream& stream_of(void* id) {
  return *static_cast<MemoryStream*>(id);
}

int32_t stream_read(void* id, void* data, int32_t count) {
  auto& s = stream_of(id);
  if (count <= 0 || s.position >= static_cast<int64_t>(s.bytes.size())) return 0;
  // Near the end the read is cut short: with 10 bytes, position 8 and count 4, it copies 2. At the
  // end it returns 0.
  const auto n =
      static_cast<int32_t>(std::min<int64_t>(count, static_cast<int64_t>(s.bytes.size()) - s.position));
  std::memcpy(data, s.bytes.data() + s.position, static_cast<std::size_t>(n));
  s.position += n;
  return n;
}
int32_t stream_write(void*, void*, int32_t) {
  return 0;
}
int64_t stream_get_pos(void* id) {
  return stream_of(id).position;
}
int stream_set_pos_abs(void* id, int64_t position) {
  auto& s = stream_of(id);
  if (position < 0 || position > static_cast<int64_t>(s.bytes.size())) return -1;
  s.position = position;
  return 0;
}
int stream_set_pos_rel(void* id, int64_t delta, int mode) {
  auto& s = stream_of(id);
  const int64_t size = static_cast<int64_t>(s.bytes.size());
  // An unknown mode yields -1, which the next line turns into a failure.
  const int64_t base = mode == SEEK_SET ? 0 : mode == SEEK_CUR ? s.position : mode == SEEK_END ? size : -1;
  if (base < 0) return -1;
  // The target must lie between 0 and size. At position 90 of 100, a delta of 20 exceeds the 10
  // bytes left, so the call fails and the position stays at 90.
  if ((delta < 0 && -delta > base) || (delta > 0 && delta > size - base)) return -1;
  s.position = base + delta;
  return 0;
}
int stream_push_back(void* id, int c) {
  auto& s = stream_of(id);
  if (s.position <= 0) return EOF;
  // The byte is not stored, since the data is read-only; the next read returns what is already
  // there, so c is expected to be the byte just read.
  --s.position;
  return c;
}
int64_t stream_length(void* id) {
  return static_cast<int64_t>(stream_of(id).bytes.size());
}
int stream_can_seek(void*) {
  return 1;
}
int stream_truncate(void*) {
  return -1;
}
int stream_close(void*) {
  // Nothing to release: the mappings are freed with Streams, and an image stays with its caller.
  return 0;
}

// The entries must follow the member order of WavpackStreamReader64. One table serves every open,
// because the changing state is in the MemoryStream behind id.
WavpackStreamReader64 kMemoryReader = {
    stream_read,      stream_write,  stream_get_pos,  stream_set_pos_abs, stream_set_pos_rel,
    stream_push_back, stream_length, stream_can_seek, stream_truncate,    stream_close};

// Float wins over the byte count. Sizes other than 1, 3 and 4 fall back to Int16, in line with the
// 2^-15 scale that unpack uses for 2 bytes and for unexpected sizes.
SampleFormat format_of(int bytes_per_sample, bool is_float) {
  if (is_float) return SampleFormat::Float32;
  switch (bytes_per_sample) {
    case 1:
      return SampleFormat::Int8;
    case 3:
      return SampleFormat::Int24;
    case 4:
      return SampleFormat::Int32;
    default:
      return SampleFormat::Int16;
  }
}

// APEv2 item names (upper case) and the display names they are stored under.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kApeNames = {{
    {"DATE", "Year"},
    {"YEAR", "Year"},
    {"DISC", "DiscNumber"},
    {"DISCNUMBER", "DiscNumber"},
    {"ISRC", "ISRC"},
    {"TITLE", "Title"},
    {"ALBUM", "Album"},
    {"GENRE", "Genre"},
    {"TRACK", "Track"},
    {"TRACKNUMBER", "Track"},
    {"ARTIST", "Artist"},
    {"COMMENT", "Comment"},
    {"ENCODER", "EncodingSettings"},
    {"COMPOSER", "Composer"},
    {"LANGUAGE", "Language"},
    {"CONDUCTOR", "Conductor"},
    {"PUBLISHER", "Publisher"},
    {"ORGANIZATION", "Publisher"},
    {"COPYRIGHT", "Copyright"},
    {"PERFORMER", "Performer"},
    {"ALBUMARTIST", "AlbumArtist"},
}};

// Changes only a to z, whatever the locale, so the bytes of longer UTF-8 characters pass through
// intact.
std::string ascii_upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string display_name_of_item(const std::string& name) {
  const std::string upper = ascii_upper(name);
  if (upper == "DESCRIPTION") return "Description";
  // Several items may share a display name, as DATE and YEAR both give "Year". A name not listed
  // keeps its own spelling, so "Mood" stays "Mood".
  for (const auto& [item, display] : kApeNames)
    if (item == upper) return std::string(display);
  return name;
}

std::string text_until_nul(const char* data, std::size_t size) {
  // The search is bounded by size, so data needs no terminator. An item with several values
  // separated by NULs yields the first one.
  const auto* end = static_cast<const char*>(std::memchr(data, 0, size));
  return utf8_lossy(std::string_view(data, end ? static_cast<std::size_t>(end - data) : size));
}

// The comparison is exact, including letter case.
bool is_picture_item(std::string_view name) {
  return name == "APIC" || name == "Cover Art (Front)" || name == "Cover Art (Other)";
}

// A picture item's value: the image itself, or the APEv2 layout "file name" NUL image.
Picture picture_of_item(std::span<const uint8_t> value) {
  // Starts from the plain case, where the whole value is the image and the description is a
  // default.
  Picture picture{"", "Cover Art", {value.begin(), value.end()}};
  // Only a value that does not already begin like a known image is searched for a file name,
  // because image data itself contains NULs and would be cut at the first one.
  if (picture_mime_type(value) == "application/octet-stream") {
    // The search covers the first 1024 bytes, so a NUL deep inside unknown data is not taken for
    // the end of a name.
    const auto* nul =
        static_cast<const uint8_t*>(std::memchr(value.data(), 0, std::min<std::size_t>(value.size(), 1024)));
    if (nul != nullptr) {
      const auto name_length = static_cast<std::size_t>(nul - value.data());
      const std::string name = clean_text(value.first(name_length));
      if (!name.empty()) picture.description = name;
      // The image starts right after the NUL: for "a.jpg" the NUL is at index 5 and the data
      // begins at 6.
      picture.data.assign(value.begin() + static_cast<std::ptrdiff_t>(name_length + 1), value.end());
    }
  }
  // Judged on the final data, after a file name has been removed, so the type describes the image
  // itself.
  picture.mime_type = picture_mime_type(picture.data);
  return picture;
}

}  // namespace

// Kept on the heap because libwavpack holds pointers to main and correction_stream: moving a
// WavpackInput moves only the unique_ptr, and those addresses stay the same.
struct WavpackInput::Streams {
  std::optional<FileImage> file;
  std::optional<FileImage> correction;
  MemoryStream main;
  MemoryStream correction_stream;
};

// Takes over both arguments; from here on the context is closed by this object.
WavpackInput::WavpackInput(std::unique_ptr<Streams> streams, WavpackContext* context)
    : streams_(std::move(streams)), context_(context) {}

// The source is left with a null context, so its destructor does not close the one that moved
// here.
WavpackInput::WavpackInput(WavpackInput&& other) noexcept
    : streams_(std::move(other.streams_)), context_(std::exchange(other.context_, nullptr)) {}

WavpackInput& WavpackInput::operator=(WavpackInput&& other) noexcept {
  if (this != &other) {
    // The old context must be closed before streams_ is replaced, since it still points into the
    // old streams.
    if (context_ != nullptr) WavpackCloseFile(context_);
    streams_ = std::move(other.streams_);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

WavpackInput::~WavpackInput() {
  // The destructor body runs before the members are destroyed, so the streams are still alive
  // while the context closes.
  if (context_ != nullptr) WavpackCloseFile(context_);
}

Result<WavpackInput> WavpackInput::open_path(const std::filesystem::path& path) {
  auto streams = std::make_unique<Streams>();
  auto file = FileImage::open(path);
  if (!file) return fail("Failed to open WavPack file: {}", file.error().message);
  streams->file = std::move(*file);
  // The view is taken after the image has moved into Streams, so it comes from the object that
  // stays.
  streams->main.bytes = streams->file->bytes();
  std::filesystem::path correction_path = path;
  correction_path += "c";  // x.wv -> x.wvc
  struct stat facts {};
  // No regular file beside the main one simply means decoding without a correction. One that
  // exists but cannot be opened is an error, so the caller does not get the lossy result
  // unnoticed.
  if (::stat(correction_path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode)) {
    auto correction = FileImage::open(correction_path);
    if (!correction) return fail("Failed to open WavPack correction file: {}", correction.error().message);
    streams->correction = std::move(*correction);
    streams->correction_stream.bytes = streams->correction->bytes();
  }
  // Read before the call: the order in which arguments are initialised is not fixed, so streams
  // could already be moved from when it is dereferenced.
  const bool with_correction = streams->correction.has_value();
  return open_streams(std::move(streams), with_correction);
}

// The image is not copied, so its bytes must outlive the returned WavpackInput.
Result<WavpackInput> WavpackInput::open_image(std::span<const uint8_t> image) {
  auto streams = std::make_unique<Streams>();
  streams->main.bytes = image;
  return open_streams(std::move(streams), false);
}

Result<WavpackInput> WavpackInput::open_streams(std::unique_ptr<Streams> streams, bool with_correction) {
  std::array<char, 256> error{};
  // The second stream and OPEN_WVC go together; without a correction file, neither is given. On
  // failure the Streams object is freed when this function returns.
  WavpackContext* context = WavpackOpenFileInputEx64(
      &kMemoryReader, &streams->main, with_correction ? &streams->correction_stream : nullptr, error.data(),
      kOpenFlags | (with_correction ? OPEN_WVC : 0), 0);
  if (context == nullptr)
    return fail("Failed to open WavPack file: {}", text_until_nul(error.data(), error.size()));
  return WavpackInput(std::move(streams), context);
}

bool WavpackInput::is_hybrid() const {
  return (WavpackGetMode(context_) & MODE_HYBRID) != 0;
}
bool WavpackInput::has_correction() const {
  return (WavpackGetMode(context_) & MODE_WVC) != 0;
}

Result<AudioBuffer> WavpackInput::unpack() {
  const int channels = WavpackGetNumChannels(context_);
  const auto sample_rate = WavpackGetSampleRate(context_);
  // The buffer stores the channel count in 16 bits, so a count such as 65536, which would be cut
  // to 0, is refused as well.
  if ((channels & 0xFFFF) == 0 || channels <= 0 || sample_rate == 0)
    return fail_text("Invalid WavPack file: zero channels or sample rate");
  // Negative when the file does not tell its length; decoding then runs until libwavpack returns
  // no more frames.
  const int64_t total = WavpackGetNumSamples64(context_);
  const int bytes_per_sample = WavpackGetBytesPerSample(context_);
  const bool is_float = (WavpackGetMode(context_) & MODE_FLOAT) != 0;

  AudioBuffer buffer;
  buffer.sample_rate = sample_rate;
  buffer.channels = static_cast<uint16_t>(channels);
  buffer.sample_format = format_of(bytes_per_sample, is_float);
  buffer.data.assign(static_cast<std::size_t>(channels), {});
  if (total > 0)
    for (auto& channel : buffer.data) channel.reserve(static_cast<std::size_t>(total));

  // Integer samples come left-justified in their bytes: a 20-bit file fills 24-bit containers.
  const bool float_bits = is_float && bytes_per_sample == 4;
  // Divides by half the container's range: 3 bytes give 2^-23, so a sample of 4194304 becomes 0.5.
  const float scale = (bytes_per_sample >= 1 && bytes_per_sample <= 4)
                          ? std::ldexp(1.0f, -(8 * bytes_per_sample - 1))
                          : std::ldexp(1.0f, -15);
  // Holds interleaved samples, one slot per channel for each frame.
  std::vector<int32_t> samples(static_cast<std::size_t>(channels) * kUnpackFrames);
  int64_t decoded = 0;
  while (total < 0 || decoded < total) {
    // With a known total, the last round asks only for the rest: 10000 frames are read as 4096,
    // 4096 and 1808.
    const auto want =
        static_cast<uint32_t>(total < 0 ? kUnpackFrames : std::min<int64_t>(kUnpackFrames, total - decoded));
    // The result counts frames, not single samples across channels.
    const uint32_t got = WavpackUnpackSamples(context_, samples.data(), want);
    // Ending early is not an error yet; the checks after the loop decide.
    if (got == 0) break;
    for (int c = 0; c < channels; ++c) {
      auto& out = buffer.data[static_cast<std::size_t>(c)];
      const std::size_t start = out.size();
      out.resize(start + got);
      // Channel c starts at slot c and advances by the channel count: in stereo, frame 2 of
      // channel 1 is slot 1 + 2 * 2 = 5.
      const int32_t* in = samples.data() + c;
      float* dst = out.data() + start;
      if (float_bits) {
        for (uint32_t i = 0; i < got; ++i)
          std::memcpy(&dst[i], &in[static_cast<std::size_t>(i) * channels], 4);
      } else {
        for (uint32_t i = 0; i < got; ++i)
          dst[i] = static_cast<float>(in[static_cast<std::size_t>(i) * channels]) * scale;
      }
    }
    decoded += got;
  }
  // Checked before the frame count, since damage can also cause missing frames and this message
  // names the cause.
  if (const int errors = WavpackGetNumErrors(context_); errors > 0)
    return fail("WavPack decoding error: {} damaged blocks", errors);
  // A file of unknown length has nothing to compare with, so whatever was decoded is accepted.
  if (total >= 0 && decoded < total)
    return fail("WavPack decoding error: decoded {} of {} samples", decoded, total);
  return buffer;
}

MetadataMap WavpackInput::read_tags() const {
  MetadataMap map;
  std::array<char, 256> name_buffer{};
  const int text_items = WavpackGetNumTagItems(context_);
  for (int i = 0; i < text_items; ++i) {
    name_buffer.fill(0);
    if (WavpackGetTagItemIndexed(context_, i, name_buffer.data(), static_cast<int>(name_buffer.size())) <= 0)
      continue;
    const std::string name = text_until_nul(name_buffer.data(), name_buffer.size());
    // The first call, without a buffer, only asks for the size; the second gets one byte more, for
    // the terminator.
    const int size = WavpackGetTagItem(context_, name_buffer.data(), nullptr, 0);
    if (size <= 0) continue;
    std::vector<char> value(static_cast<std::size_t>(size) + 1, 0);
    WavpackGetTagItem(context_, name_buffer.data(), value.data(), size + 1);
    const std::string text = text_until_nul(value.data(), static_cast<std::size_t>(size));
    spdlog::trace("WavPack read_metadata: tag '{}' ({} bytes)", name, size);
    // Blank items leave no entry in the map.
    if (trim_unicode_space(text).empty()) continue;
    // An item with this name, in any letter case, carries a whole document, so it is parsed
    // instead of stored as one text.
    if (ascii_upper(name) == "IXML") {
      read_ixml(map, text);
    } else {
      metadata_insert(map, "TAG_" + display_name_of_item(name), text);
    }
  }
  const int binary_items = WavpackGetNumBinaryTagItems(context_);
  for (int i = 0; i < binary_items; ++i) {
    name_buffer.fill(0);
    if (WavpackGetBinaryTagItemIndexed(context_, i, name_buffer.data(),
                                       static_cast<int>(name_buffer.size())) <= 0)
      continue;
    const std::string name = text_until_nul(name_buffer.data(), name_buffer.size());
    const int size = WavpackGetBinaryTagItem(context_, name_buffer.data(), nullptr, 0);
    if (size <= 0) continue;
    std::vector<uint8_t> value(static_cast<std::size_t>(size) + 1, 0);
    WavpackGetBinaryTagItem(context_, name_buffer.data(), reinterpret_cast<char*>(value.data()), size + 1);
    // Drops the extra terminator byte, so that a picture ends exactly where the item does.
    value.resize(static_cast<std::size_t>(size));
    spdlog::trace("WavPack read_metadata: binary tag '{}' ({} bytes)", name, size);
    if (is_picture_item(name)) {
      map.pictures.push_back(picture_of_item(value));
    } else if (is_valid_utf8(as_text(value)) && !trim_unicode_space(as_text(value)).empty()) {
      // Other binary items are kept only if they are readable text, and under their own name,
      // without the "TAG_" prefix or the display names.
      metadata_insert(map, name, as_text(value));
    }
  }
  map.channels = static_cast<uint16_t>(WavpackGetNumChannels(context_));
  map.sample_rate = WavpackGetSampleRate(context_);
  map.bits_per_sample = static_cast<uint16_t>(WavpackGetBitsPerSample(context_));
  map.format_tag = 65535;
  // The stored header comes after the tag items; one shorter than 8 bytes could not hold even one
  // chunk header and is passed over.
  const uint32_t wrapper_size = WavpackGetWrapperBytes(context_);
  if (wrapper_size > 7 && WavpackGetWrapperData(context_) != nullptr)
    read_wrapper_metadata(map, {WavpackGetWrapperData(context_), wrapper_size});
  return map;
}

std::string picture_mime_type(std::span<const uint8_t> d) {
  auto starts = [&](std::string_view sig, std::size_t at = 0) {
    // The length is tested first, so no signature is compared past the end of the data.
    return d.size() >= at + sig.size() && std::memcmp(d.data() + at, sig.data(), sig.size()) == 0;
  };
  // Eight bytes is the longest signature tested from the start, the PNG one.
  if (d.size() < 8) return "application/octet-stream";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF size, which varies, so the two names are tested separately.
  if (d.size() >= 12 && starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  // The explicit length is needed because the signature starts with a NUL; taken as a plain
  // literal it would be empty and match everything.
  if (starts(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  return "application/octet-stream";
}

void read_wrapper_metadata(MetadataMap& map, std::span<const uint8_t> wrapper) {
  const auto kind = wrapper_kind(wrapper);
  if (kind == WrapperKind::Other) {
    spdlog::debug("WavPack parse_wrapper_metadata: Parsing as generic chunk data");
    // Kept in a named variable because document below is a view into it.
    const std::string text = utf8_lossy(wrapper);
    if (auto document = embedded_bwfxml(text)) {
      spdlog::trace("WavPack wrapper: Found embedded iXML content");
      read_ixml(map, *document);
    }
    return;
  }
  const bool is_wav = kind == WrapperKind::Wav;
  spdlog::debug(is_wav ? "WavPack parse_wrapper_metadata: Found WAV wrapper data"
                       : "WavPack parse_wrapper_metadata: Found AIFF wrapper data");
  // Chunks are handled in file order; their data point into wrapper, which must stay alive through
  // the loop.
  for (const auto& chunk : wrapper_chunks(wrapper)) {
    // iXML and ID3 chunks are read from both kinds of header, bext and LIST only from WAV.
    if (chunk.id == "iXML") {
      read_ixml(map, utf8_lossy(chunk.data));
    } else if (chunk.id == "ID3 " || chunk.id == "id3 ") {
      read_id3_tag(map, chunk.data);
    } else if (is_wav && chunk.id == "bext") {
      read_bext_chunk(map, chunk.data);
    } else if (is_wav && chunk.id == "LIST") {
      // Each item becomes one entry named after its id, so "INAM" is stored as "INFO_INAM".
      // clean_text removes the closing NULs, and an item left empty is skipped; a LIST of another
      // type yields no items.
      for (const auto& item : list_info_items(chunk.data)) {
        const std::string text = clean_text(item.data);
        if (!text.empty()) metadata_insert(map, "INFO_" + item.id, text);
      }
    } else {
      // Chunks such as "fmt " end up here: they are logged and add nothing to the map.
      spdlog::trace("WavPack wrapper: Found chunk ({} bytes)", chunk.data.size());
    }
  }
}

}  // namespace velmara::codex
