// libwavpack input over readers by offset, unpacking and tag reading. Each call owns its context
// and its descriptors; nothing touches the disk but reads of the file and its ".wvc".
#include "audio/codecs/wavpack_input.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <wavpack/wavpack.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

#include "audio/codecs/ape_tag.h"
#include "audio/codecs/bext.h"
#include "audio/codecs/id3.h"
#include "audio/codecs/ixml.h"
#include "audio/codecs/wavpack_wrapper.h"

namespace velmara::codecs {
namespace {

// Feeds a WavPack stream to libwavpack through callbacks and turns what comes back into float
// samples or metadata. Opening puts the byte streams on the heap, gives their addresses to
// libwavpack and keeps the context beside them. From there the input is either given up to a
// sample source, which scales each unpacked piece to floats, or read for tag items and the stored
// header. Decoding consumes the input, so tags have to be read first. A callback can only report a
// short read, so the real error goes to one slot shared by both streams, which opening and
// decoding check before libwavpack's own result.
constexpr int kOpenFlags = OPEN_TAGS | OPEN_WRAPPER | OPEN_NORMALIZE;
constexpr uint32_t kUnpackFrames = 4096;

// A seekable read-only stream over a file or an image, read by offset; what libwavpack reads
// through. A failed read ends the stream for libwavpack and is kept for the caller.
struct ByteStream {
  explicit ByteStream(ByteSource source) : bytes(std::move(source)) {}
  ByteSource bytes;
  int64_t position = 0;
  // Points at the slot in WavpackInput::Streams that both streams share. It stays null until
  // open_streams sets it, and a failed read is not recorded before then.
  std::optional<Error>* failure = nullptr;
};

// Turns the opaque id libwavpack passes to each callback back into the ByteStream whose address
// was given at opening. That object must not move while the context is open.
ByteStream& stream_of(void* id) {
  return *static_cast<ByteStream*>(id);
}

int32_t stream_read(void* id, void* data, int32_t count) {
  auto& s = stream_of(id);
  // A count of zero or less would become a huge size in the cast to size_t below, so it ends here
  // as an empty read.
  if (count <= 0 || s.position < 0) return 0;
  auto got = s.bytes.read_some(static_cast<uint64_t>(s.position), static_cast<uint8_t*>(data),
                               static_cast<std::size_t>(count));
  if (!got) {
    // libwavpack may go on reading after this, so only the first error is kept; a later one must
    // not replace the cause.
    if (s.failure != nullptr && !*s.failure) *s.failure = got.error();
    return 0;
  }
  // The position moves by the bytes really delivered, not by those asked for, so a short read at
  // the end leaves it at the end.
  s.position += static_cast<int64_t>(*got);
  return static_cast<int32_t>(*got);
}
// The stream is read-only: writing takes no bytes, and stream_truncate below always reports
// failure.
int32_t stream_write(void*, void*, int32_t) {
  return 0;
}
int64_t stream_get_pos(void* id) {
  return stream_of(id).position;
}
int stream_set_pos_abs(void* id, int64_t position) {
  auto& s = stream_of(id);
  // The size itself is a legal position, where the next read finds nothing. Beyond it the seek
  // fails and the old position stays.
  if (position < 0 || position > static_cast<int64_t>(s.bytes.size())) return -1;
  s.position = position;
  return 0;
}
int stream_set_pos_rel(void* id, int64_t delta, int mode) {
  auto& s = stream_of(id);
  const auto size = static_cast<int64_t>(s.bytes.size());
  // An unknown mode gives the base -1, which the next line refuses.
  const int64_t base = mode == SEEK_SET ? 0 : mode == SEEK_CUR ? s.position : mode == SEEK_END ? size : -1;
  if (base < 0) return -1;
  // The offset is compared with the room on its side of the base, so the sum is formed only when
  // it lies within the stream. With a size of 100 and a position of 40, SEEK_CUR takes offsets
  // from -40 to 60.
  if ((delta < 0 && -delta > base) || (delta > 0 && delta > size - base)) return -1;
  s.position = base + delta;
  return 0;
}
int stream_push_back(void* id, int c) {
  auto& s = stream_of(id);
  // At the very start there is no byte to give back. The position is checked before the decrement,
  // so it can't go below zero.
  if (s.position <= 0) return EOF;
  --s.position;  // libwavpack pushes back only the byte it has just read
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
// Nothing is released here. The ByteSource belongs to WavpackInput::Streams and goes away with it,
// after the context is closed.
int stream_close(void*) {
  return 0;
}

// The callbacks are matched by position, so their order must stay that of the struct's fields in
// libwavpack. The table holds no state of a file, which comes through the id, so all open inputs
// share it.
WavpackStreamReader64 kByteReader = {stream_read,        stream_write,     stream_get_pos, stream_set_pos_abs,
                                     stream_set_pos_rel, stream_push_back, stream_length,  stream_can_seek,
                                     stream_truncate,    stream_close};

SampleFormat format_of(int bytes_per_sample, bool is_float) {
  // Float is tested first because float samples also take four bytes and would otherwise be
  // reported as Int32.
  if (is_float) return SampleFormat::Float32;
  switch (bytes_per_sample) {
    case 1:
      return SampleFormat::Int8;
    case 3:
      return SampleFormat::Int24;
    case 4:
      return SampleFormat::Int32;
    // Two bytes per sample end up here, and so does any size the cases above don't name.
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

// Changes ASCII letters only, so the bytes of UTF-8 sequences stay as they are and the result
// doesn't depend on the locale.
std::string ascii_upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Finds the display name whatever the letter case of the item: "tracknumber" and "Track" both give
// "Track". An item that isn't in the table keeps its own spelling.
std::string display_name_of_item(const std::string& name) {
  const std::string upper = ascii_upper(name);
  if (upper == "DESCRIPTION") return "Description";
  for (const auto& [item, display] : kApeNames)
    if (item == upper) return std::string(display);
  return name;
}

std::string text_until_nul(const char* data, std::size_t size) {
  // The search is bounded by the size because the data need not hold a NUL; without one, the whole
  // range is the text.
  const auto* end = static_cast<const char*>(std::memchr(data, 0, size));
  return utf8_lossy(std::string_view(data, end ? static_cast<std::size_t>(end - data) : size));
}

// The names are compared exactly, letter case included. read_tags handles a binary item with any
// other name as text, if it is valid UTF-8.
bool is_picture_item(std::string_view name) {
  return name == "APIC" || name == "Cover Art (Front)" || name == "Cover Art (Other)";
}

// A picture item's value: the image itself, or the APEv2 layout "file name" NUL image.
Picture picture_of_item(std::span<const uint8_t> value) {
  Picture picture{"", "Cover Art", {value.begin(), value.end()}};
  // The value is split only when it doesn't itself start as a known image. Image data often holds
  // NUL bytes, and splitting at the first one would cut off the image's head.
  if (picture_mime_type(value) == "application/octet-stream") {
    const auto* nul =
        static_cast<const uint8_t*>(std::memchr(value.data(), 0, std::min<std::size_t>(value.size(), 1024)));
    // For "a.jpg", a NUL and a JPEG, the NUL is at index 5: the name becomes the description and
    // the image starts at index 6. With no NUL in the first 1024 bytes, the whole value stays the
    // image.
    if (nul != nullptr) {
      const auto name_length = static_cast<std::size_t>(nul - value.data());
      const std::string name = clean_text(value.first(name_length));
      // A name that is empty after cleaning leaves the default description "Cover Art" in place.
      if (!name.empty()) picture.description = name;
      picture.data.assign(value.begin() + static_cast<std::ptrdiff_t>(name_length + 1), value.end());
    }
  }
  // The type is taken from the bytes finally kept, since the split may have uncovered an image
  // that the first test couldn't see.
  picture.mime_type = picture_mime_type(picture.data);
  return picture;
}

}  // namespace

// Lives on the heap so that its address survives moves of the WavpackInput: libwavpack holds
// pointers to the two streams, and these hold pointers to read_failure.
struct WavpackInput::Streams {
  ByteStream main;
  std::optional<ByteStream> correction;
  std::optional<Error> read_failure;
};

WavpackInput::WavpackInput(std::unique_ptr<Streams> streams, WavpackContext* context)
    : streams_(std::move(streams)), context_(context) {}

// Taking the context out of the other object leaves it null there, so just one of the two
// destructors closes it. A moved-from input can only be assigned to or destroyed.
WavpackInput::WavpackInput(WavpackInput&& other) noexcept
    : streams_(std::move(other.streams_)), context_(std::exchange(other.context_, nullptr)) {}

WavpackInput& WavpackInput::operator=(WavpackInput&& other) noexcept {
  if (this != &other) {
    // The old context is closed before its streams are replaced, because it still points at them
    // and may call back into them while closing.
    if (context_ != nullptr) WavpackCloseFile(context_);
    streams_ = std::move(other.streams_);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

WavpackInput::~WavpackInput() {
  // The destructor's body runs before the members are destroyed, so the streams are still there
  // while libwavpack closes.
  if (context_ != nullptr) WavpackCloseFile(context_);
}

Result<WavpackInput> WavpackInput::open_path(const std::filesystem::path& path) {
  auto file = ByteSource::open(path);
  if (!file) return fail_as(file.error().kind, "Failed to open WavPack file: {}", file.error().message);
  auto streams = std::make_unique<Streams>(Streams{ByteStream(std::move(*file)), std::nullopt, std::nullopt});
  std::filesystem::path correction_path = path;
  correction_path += "c";  // x.wv -> x.wvc
  struct stat facts {};
  // Without a regular file of that name, the main file is decoded alone.
  if (::stat(correction_path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode)) {
    auto correction = ByteSource::open(correction_path);
    // A correction file that exists but can't be opened fails the whole opening. Going on without
    // it would quietly give the lossy part of a hybrid file.
    if (!correction) return fail("Failed to open WavPack correction file: {}", correction.error().message);
    streams->correction.emplace(std::move(*correction));
  }
  const bool with_correction = streams->correction.has_value();
  return open_streams(std::move(streams), with_correction);
}

Result<WavpackInput> WavpackInput::open_image(std::span<const uint8_t> image) {
  auto streams =
      std::make_unique<Streams>(Streams{ByteStream(ByteSource(image)), std::nullopt, std::nullopt});
  return open_streams(std::move(streams), false);
}

Result<WavpackInput> WavpackInput::open_streams(std::unique_ptr<Streams> streams, bool with_correction) {
  // The pointers are set here rather than by the callers because the streams now have their final
  // address on the heap.
  streams->main.failure = &streams->read_failure;
  if (streams->correction) streams->correction->failure = &streams->read_failure;
  std::array<char, 256> error{};
  WavpackContext* context = WavpackOpenFileInputEx64(
      &kByteReader, &streams->main, with_correction ? &*streams->correction : nullptr, error.data(),
      kOpenFlags | (with_correction ? OPEN_WVC : 0), 0);
  // A failed read looks like the end of the stream to libwavpack, which would then give a
  // misleading reason. The recorded error is therefore reported first, with its kind preserved.
  if (context == nullptr && streams->read_failure)
    return fail_as(streams->read_failure->kind, "Failed to open WavPack file: {}",
                   streams->read_failure->message);
  if (context == nullptr)
    return fail("Failed to open WavPack file: {}", text_until_nul(error.data(), error.size()));
  return WavpackInput(std::move(streams), context);
}

const std::optional<Error>& WavpackInput::read_failure() const {
  return streams_->read_failure;
}

bool WavpackInput::is_hybrid() const {
  return (WavpackGetMode(context_) & MODE_HYBRID) != 0;
}

namespace {

// Unpacks a few thousand frames per read into a reused buffer; stops at the stated length.
class WavpackSource final : public SampleSource {
 public:
  // Takes the input over, context and streams included. The count of decoded frames starts at
  // first_frame, to which into_samples_from has already moved the context.
  WavpackSource(WavpackInput input, int channels, uint32_t sample_rate, int64_t first_frame)
      : input_(std::move(input)), decoded_(first_frame) {
    WavpackContext* context = input_.context();
    total_ = WavpackGetNumSamples64(context);
    const int bytes_per_sample = WavpackGetBytesPerSample(context);
    const bool is_float = (WavpackGetMode(context) & MODE_FLOAT) != 0;
    // Four-byte float samples arrive as float bit patterns in the int32 buffer, so read copies
    // them unscaled.
    float_bits_ = is_float && bytes_per_sample == 4;
    // Integer samples come left-justified in their bytes: a 20-bit file fills 24-bit containers.
    scale_ = (bytes_per_sample >= 1 && bytes_per_sample <= 4) ? std::ldexp(1.0f, -(8 * bytes_per_sample - 1))
                                                              : std::ldexp(1.0f, -15);
    sample_rate_ = sample_rate;
    channels_ = static_cast<uint16_t>(channels);
    sample_format_ = format_of(bytes_per_sample, is_float);
    // Bounds the buffer by samples as well as frames: two channels read 4096 frames at a time, 32
    // channels read 65536 / 32 = 2048. The lower bound of 1 keeps very high channel counts from
    // asking for zero frames, which would look like the end.
    frames_per_read_ =
        std::clamp<uint32_t>(kUnpackSamples / static_cast<uint32_t>(channels), 1, kUnpackFrames);
  }

  Result<bool> read(std::vector<float>& interleaved) override {
    WavpackContext* context = input_.context();
    // A negative total means an unknown length, so full pieces are asked for until libwavpack
    // returns none. With a known length the last piece is shortened: at frame 8192 of 10000, 1808
    // are wanted.
    const auto want = static_cast<uint32_t>(
        total_ < 0 ? frames_per_read_ : std::min<int64_t>(frames_per_read_, total_ - decoded_));
    const uint32_t got = want == 0 ? 0 : [&] {
      samples_.resize(static_cast<std::size_t>(want) * channels_);
      return WavpackUnpackSamples(context, samples_.data(), want);
    }();
    // Checked before the count, since frames may have come out before the read failed; that piece
    // is dropped and the error returned.
    if (const auto& failed = input_.read_failure()) {
      interleaved.clear();
      return fail_as(failed->kind, "WavPack decoding error: {}", failed->message);
    }
    if (got == 0) {
      interleaved.clear();
      // Damaged blocks are reported only here, at the end, so pieces have already been handed out
      // by then. A caller must not take the output as complete until read returns false.
      if (const int errors = WavpackGetNumErrors(context); errors > 0)
        return fail("WavPack decoding error: {} damaged blocks", errors);
      // With a known length, running dry early is an error, not a normal end.
      if (total_ >= 0 && decoded_ < total_)
        return fail("WavPack decoding error: decoded {} of {} samples", decoded_, total_);
      return false;
    }
    // Every value is written below, so a piece of the last one's size is not cleared first.
    const std::size_t count = static_cast<std::size_t>(got) * channels_;
    interleaved.resize(count);
    if (float_bits_) {
      std::memcpy(interleaved.data(), samples_.data(), count * sizeof(float));
    } else {
      for (std::size_t i = 0; i < count; ++i) interleaved[i] = static_cast<float>(samples_[i]) * scale_;
    }
    decoded_ += got;
    return true;
  }

 private:
  static constexpr uint32_t kUnpackSamples = 65536;

  WavpackInput input_;
  std::vector<int32_t> samples_;
  int64_t decoded_ = 0;
  int64_t total_ = 0;
  uint32_t frames_per_read_ = kUnpackFrames;
  float scale_ = 1.0f;
  bool float_bits_ = false;
};

}  // namespace

Result<std::unique_ptr<SampleSource>> WavpackInput::into_samples() && {
  return std::move(*this).into_samples_from(0);
}

Result<std::unique_ptr<SampleSource>> WavpackInput::into_samples_from(uint64_t first_frame) && {
  const int channels = WavpackGetNumChannels(context_);
  const auto sample_rate = WavpackGetSampleRate(context_);
  // The channel count is narrowed to 16 bits later, so its low 16 bits must not be zero either:
  // 65536 would become 0. A count of at least one also protects the division in WavpackSource's
  // constructor.
  if ((channels & 0xFFFF) == 0 || channels <= 0 || sample_rate == 0)
    return fail_text("Invalid WavPack file: zero channels or sample rate");
  int64_t start = 0;
  if (first_frame > 0) {
    const int64_t total = WavpackGetNumSamples64(context_);
    // An unknown length has no limit but the largest int64_t, which keeps the cast below in range.
    const auto limit = static_cast<uint64_t>(total < 0 ? std::numeric_limits<int64_t>::max() : total);
    start = static_cast<int64_t>(std::min(first_frame, limit));
    // No seek is made to the very end, where there is no sample. With 1000 frames and first_frame
    // 5000, start becomes 1000 and the first read returns false.
    if ((total < 0 || start < total) && !WavpackSeekSample64(context_, start))
      return fail("WavPack seek error: could not move to sample {}", start);
  }
  return std::make_unique<WavpackSource>(std::move(*this), channels, sample_rate, start);
}

uint32_t WavpackInput::sample_rate() const {
  return WavpackGetSampleRate(context_);
}

std::optional<uint64_t> WavpackInput::frame_count() const {
  const int64_t total = WavpackGetNumSamples64(context_);
  if (total < 0) return std::nullopt;
  return static_cast<uint64_t>(total);
}

Result<AudioBuffer> WavpackInput::unpack() && {
  auto source = std::move(*this).into_samples();
  if (!source) return tl::unexpected(source.error());
  return collect_samples(**source);
}

namespace {

// Every APEv2 item with its value, in the tag's order: read in one pass from the file's tag when
// libwavpack took one from its end, else through libwavpack (an ID3v1 tag's few items).
struct TagItems {
  std::optional<ApeTagBytes> tag;
  std::vector<std::vector<uint8_t>> values;  // of the items read through libwavpack
  std::vector<ApeItem> items;
};

void add_indexed_items(WavpackContext* context, bool binary, TagItems& out) {
  std::array<char, 256> name_buffer{};
  // Text and binary items have separate counts and indexes in libwavpack, so tag_items calls this
  // once for each kind.
  const int count = binary ? WavpackGetNumBinaryTagItems(context) : WavpackGetNumTagItems(context);
  for (int i = 0; i < count; ++i) {
    name_buffer.fill(0);
    const int named = binary ? WavpackGetBinaryTagItemIndexed(context, i, name_buffer.data(),
                                                              static_cast<int>(name_buffer.size()))
                             : WavpackGetTagItemIndexed(context, i, name_buffer.data(),
                                                        static_cast<int>(name_buffer.size()));
    if (named <= 0) continue;
    // A call without a buffer only asks for the value's size; the second call fetches it. The
    // buffer is one byte larger to leave room for a terminating NUL, and is cut back to the size
    // afterwards.
    const int size = binary ? WavpackGetBinaryTagItem(context, name_buffer.data(), nullptr, 0)
                            : WavpackGetTagItem(context, name_buffer.data(), nullptr, 0);
    std::vector<uint8_t> value(static_cast<std::size_t>(std::max(size, 0)) + 1, 0);
    if (size > 0) {
      if (binary)
        WavpackGetBinaryTagItem(context, name_buffer.data(), reinterpret_cast<char*>(value.data()), size + 1);
      else
        WavpackGetTagItem(context, name_buffer.data(), reinterpret_cast<char*>(value.data()), size + 1);
    }
    value.resize(static_cast<std::size_t>(std::max(size, 0)));
    // The value and its item are pushed together, so the same index in both vectors belongs to one
    // item. An item without a value still gets an empty entry.
    out.values.push_back(std::move(value));
    out.items.push_back(ApeItem{text_until_nul(name_buffer.data(), name_buffer.size()), binary, {}});
  }
}

TagItems tag_items(WavpackContext* context, const ByteSource& bytes) {
  TagItems out;
  if ((WavpackGetMode(context) & MODE_APETAG) != 0) {
    // If the tag can't be read or isn't found this way, the items are fetched through libwavpack
    // below instead of failing.
    if (auto tag = read_ape_tag(bytes); tag && *tag) {
      out.tag = std::move(**tag);
      out.items = ape_items(out.tag->items, out.tag->count);
      return out;
    }
  }
  add_indexed_items(context, false, out);
  add_indexed_items(context, true, out);
  // Values are attached only after both passes, when the vectors no longer grow.
  for (std::size_t i = 0; i < out.items.size(); ++i) out.items[i].value = out.values[i];
  return out;
}

}  // namespace

MetadataMap WavpackInput::read_tags() const {
  MetadataMap map;
  const TagItems tags = tag_items(context_, streams_->main.bytes);
  // Text items first, then binary ones, each in the tag's order.
  for (const bool binary : {false, true}) {
    for (const ApeItem& item : tags.items) {
      if (item.binary != binary || item.value.empty()) continue;
      if (!item.binary) {
        const std::string text =
            text_until_nul(reinterpret_cast<const char*>(item.value.data()), item.value.size());
        spdlog::trace("WavPack read_metadata: tag '{}' ({} bytes)", item.name, item.value.size());
        if (trim_unicode_space(text).empty()) continue;
        // An IXML item is a document, so it is parsed into the map's fields instead of being
        // stored whole under one TAG_ key.
        if (ascii_upper(item.name) == "IXML") {
          read_ixml(map, text);
        } else {
          metadata_insert(map, "TAG_" + display_name_of_item(item.name), text);
        }
        continue;
      }
      spdlog::trace("WavPack read_metadata: binary tag '{}' ({} bytes)", item.name, item.value.size());
      if (is_picture_item(item.name)) {
        // A binary item that is no picture is kept under its own name, without the TAG_ prefix,
        // and only if it is non-blank UTF-8.
        map.pictures.push_back(picture_of_item(item.value));
      } else if (is_valid_utf8(as_text(item.value)) && !trim_unicode_space(as_text(item.value)).empty()) {
        metadata_insert(map, item.name, as_text(item.value));
      }
    }
  }
  map.channels = static_cast<uint16_t>(WavpackGetNumChannels(context_));
  map.sample_rate = WavpackGetSampleRate(context_);
  map.bits_per_sample = static_cast<uint16_t>(WavpackGetBitsPerSample(context_));
  map.format_tag = 65535;
  const uint32_t wrapper_size = WavpackGetWrapperBytes(context_);
  // A stored header shorter than eight bytes is ignored. It is read after the tag items, so those
  // enter the map first.
  if (wrapper_size > 7 && WavpackGetWrapperData(context_) != nullptr)
    read_wrapper_metadata(map, {WavpackGetWrapperData(context_), wrapper_size});
  return map;
}

ApeItemNames WavpackInput::item_names() const {
  ApeItemNames names;
  const TagItems tags = tag_items(context_, streams_->main.bytes);
  for (bool binary : {false, true}) {
    for (const ApeItem& item : tags.items) {
      if (item.binary != binary) continue;
      // A picture's name goes into both lists. Unlike read_tags, this also lists items with empty
      // values, since they are present in the tag.
      if (binary && is_picture_item(item.name)) names.pictures.push_back(item.name);
      names.items.push_back(item.name);
    }
  }
  return names;
}

std::string picture_mime_type(std::span<const uint8_t> d) {
  auto starts = [&](std::string_view sig, std::size_t at = 0) {
    return d.size() >= at + sig.size() && std::memcmp(d.data() + at, sig.data(), sig.size()) == 0;
  };
  if (d.size() < 8) return "application/octet-stream";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (d.size() >= 12 && starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  // The length is given because this signature starts with a NUL: as a plain literal it would be
  // an empty string, which matches everything.
  if (starts(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  return "application/octet-stream";
}

void read_wrapper_metadata(MetadataMap& map, std::span<const uint8_t> wrapper) {
  const auto kind = wrapper_kind(wrapper);
  // Data that is neither a WAV nor an AIFF header has no chunks to walk, so it is only searched as
  // text for an embedded document.
  if (kind == WrapperKind::Other) {
    spdlog::debug("WavPack parse_wrapper_metadata: Parsing as generic chunk data");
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
  for (const auto& chunk : wrapper_chunks(wrapper)) {
    if (chunk.id == "iXML") {
      read_ixml(map, utf8_lossy(chunk.data));
    } else if (chunk.id == "ID3 " || chunk.id == "id3 ") {
      // bext and LIST are read from WAV headers only, iXML and ID3 chunks from both kinds.
      read_id3_tag(map, chunk.data);
    } else if (is_wav && chunk.id == "bext") {
      read_bext_chunk(map, chunk.data);
    } else if (is_wav && chunk.id == "LIST") {
      for (const auto& item : list_info_items(chunk.data)) {
        const std::string text = clean_text(item.data);
        // An INFO item is stored under its chunk id: INAM becomes "INFO_INAM". The encoder's
        // build_wrapper relies on that key form to write it back.
        if (!text.empty()) metadata_insert(map, "INFO_" + item.id, text);
      }
    } else {
      spdlog::trace("WavPack wrapper: Found chunk ({} bytes)", chunk.data.size());
    }
  }
}

}  // namespace velmara::codecs
