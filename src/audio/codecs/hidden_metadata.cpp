#include "audio/codecs/hidden_metadata.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "audio/codecs/chunks.h"
#include "audio/codecs/file_image.h"

namespace velmara::codecs {
namespace {

constexpr size_t kPeekBlock = 64 * 1024;
constexpr std::array<uint8_t, 4> kJunk = {'J', 'U', 'N', 'K'};
constexpr uint8_t kFlacStreamInfo = 0;
constexpr uint8_t kFlacPadding = 1;
constexpr uint8_t kFlacVorbisComment = 4;
constexpr size_t kTailBlock = 1 << 20;

// Small reads at offsets of the file, served from one block read ahead.
class Peek {
 public:
  Peek(const ReadAt& read, uint64_t size) : read_(read), size_(size) {}

  uint64_t size() const { return size_; }

  // Up to `count` bytes (at most a block) at `offset`; fewer where the file ends.
  Result<std::span<const uint8_t>> at(uint64_t offset, size_t count) {
    if (offset >= size_) return std::span<const uint8_t>{};
    count = static_cast<size_t>(std::min<uint64_t>(count, size_ - offset));
    if (offset < block_offset_ || offset + count > block_offset_ + block_.size()) {
      block_.resize(static_cast<size_t>(std::min<uint64_t>(kPeekBlock, size_ - offset)));
      auto got = read_(offset, block_.data(), block_.size());
      if (!got) return tl::unexpected(got.error());
      block_.resize(*got);
      block_offset_ = offset;
      count = std::min(count, block_.size());
    }
    return std::span<const uint8_t>(block_).subspan(static_cast<size_t>(offset - block_offset_), count);
  }

  // The read_exact of skip_zero_headers.
  Result<void> exact(uint64_t offset, uint8_t* out, size_t count) {
    auto got = read_(offset, out, count);
    if (!got) return tl::unexpected(got.error());
    if (*got != count) return fail_short_read();
    return {};
  }

 private:
  const ReadAt& read_;
  uint64_t size_;
  std::vector<uint8_t> block_;
  uint64_t block_offset_ = 0;
};

uint64_t syncsafe(std::span<const uint8_t> bytes) {
  uint64_t value = 0;
  for (uint8_t byte : bytes) value = (value << 7) | (byte & 0x7F);
  return value;
}

// The whole length of the ID3v2 tag whose header `head` holds (as FFmpeg matches one), or 0.
uint64_t id3v2_length(std::span<const uint8_t> head) {
  if (head.size() < 10 || std::memcmp(head.data(), "ID3", 3) != 0 || head[3] == 0xFF || head[4] == 0xFF)
    return 0;
  if ((head[6] | head[7] | head[8] | head[9]) & 0x80) return 0;
  const bool footer = (head[5] & 0x10) != 0;
  return 10 + syncsafe(head.subspan(6, 4)) + (footer ? 10 : 0);
}

// Keeps the running count of what FFmpeg is left to read, and the patches that hide the rest.
struct Planner {
  Peek& peek;
  uint64_t start;
  HiddenMetadata plan;
  uint64_t kept = 0;
  uint64_t entries = 0;                  // kept
  std::optional<uint64_t> zeros_to_end;  // where a run of zero headers that ends the file begins

  Result<std::span<const uint8_t>> at(uint64_t offset, size_t count) {
    return peek.at(start + offset, count);
  }
  uint64_t shown_size() const { return peek.size() - start; }
  // Whether `count` bytes at `offset` lie within what is shown (an offset may be past the end).
  bool holds(uint64_t offset, uint64_t count) const {
    return offset <= shown_size() && shown_size() - offset >= count;
  }

  void hide(uint64_t offset, std::span<const uint8_t> bytes) {
    HiddenMetadata::Patch patch{offset, {}, static_cast<uint8_t>(bytes.size())};
    std::copy(bytes.begin(), bytes.end(), patch.bytes.begin());
    plan.patches.push_back(patch);
  }

  // Whether an item of `size` bytes and `count` entries is to be hidden; one that stays is counted.
  bool too_large(uint64_t size, uint64_t count = 1) {
    if (size > kMetadataItemLimit || kept + size > kMetadataFileLimit) return true;
    if (count > kMetadataEntryLimit - entries) return true;
    kept += size;
    entries += count;
    return false;
  }

  // The entries of a LIST chunk's body of `size` bytes at `body` (an INFO list's items, which
  // FFmpeg stores; any other list is one entry), counted up to one past what the file may keep
  // (so the count costs no more than that many header reads).
  Result<uint64_t> list_entries(uint64_t body, uint64_t size) {
    auto type = at(body, 4);
    if (!type) return tl::unexpected(type.error());
    if (size < 4 || type->size() < 4 || std::memcmp(type->data(), "INFO", 4) != 0) return 1;
    uint64_t count = 0;
    const uint64_t end = body + size;
    for (uint64_t offset = body + 4; offset + 8 <= end && count <= kMetadataEntryLimit; ++count) {
      auto head = at(offset, 8);
      if (!head) return tl::unexpected(head.error());
      if (head->size() < 8) break;
      const uint64_t item = read_u32(*head, 4, false);
      offset += 8 + item + (item & 1);
    }
    return count;
  }

  // The entries of a FLAC VORBIS_COMMENT block whose body is at `body`: its stated count.
  Result<uint64_t> comment_entries(uint64_t body, uint64_t length) {
    auto vendor = at(body, 4);
    if (!vendor) return tl::unexpected(vendor.error());
    if (vendor->size() < 4) return 1;
    const uint64_t vendor_length = read_u32(*vendor, 0, false);
    if (vendor_length > length || length - vendor_length < 8) return 1;
    auto count = at(body + 4 + vendor_length, 4);
    if (!count) return tl::unexpected(count.error());
    if (count->size() < 4) return 1;
    return std::max<uint64_t>(1, read_u32(*count, 0, false));
  }

  // `offset`, or where a run of zero headers from it ends (where a walk lands past them).
  Result<uint64_t> past_zeros(uint64_t offset) {
    auto head = at(offset, 8);
    if (!head) return tl::unexpected(head.error());
    if (!is_zero_header(*head)) return offset;
    return skip_zero_headers(
               start + offset, peek.size(),
               [this](uint64_t at, uint8_t* out, size_t count) { return peek.exact(at, out, count); })
        .map([this](uint64_t at) { return at - start; });
  }

  // The next chunk header from `offset` on, past a run of zero headers (`offset` moved to it);
  // none once fewer than eight bytes are left. Valid until the next read.
  Result<std::optional<std::span<const uint8_t>>> next_header(uint64_t& offset) {
    while (holds(offset, 8)) {
      auto landed = past_zeros(offset);
      if (!landed) return tl::unexpected(landed.error());
      if (*landed == offset) {
        auto head = at(offset, 8);
        if (!head) return tl::unexpected(head.error());
        return *head;
      }
      if (!holds(*landed, 8)) zeros_to_end = offset;
      offset = *landed;
    }
    return std::nullopt;
  }

  // A metadata chunk of a RIFF or FORM walk, hidden when too large or when it is an ID3 chunk
  // whose tag states more than the chunk holds (FFmpeg would read the tag's length).
  Result<void> chunk(uint64_t offset, const ChunkId& id, uint64_t size) {
    uint64_t count = 1;
    if (id == chunk_id("LIST")) {
      auto listed = list_entries(offset + 8, size);
      if (!listed) return tl::unexpected(listed.error());
      count = std::max<uint64_t>(1, *listed);
    }
    bool hidden = too_large(size, count);
    if (!hidden && (id == chunk_id("ID3 ") || id == chunk_id("id3 "))) {
      auto head = at(offset + 8, 10);
      if (!head) return tl::unexpected(head.error());
      hidden = id3v2_length(*head) > size;
    }
    if (hidden) hide(offset, kJunk);
    return {};
  }

  // RIFF/RF64/BW64 WAVE: the chunk walk of FFmpeg's WAV reader, which reads on past the data
  // chunk when its size is known, and pads to an even offset.
  Result<void> riff(bool rf64) {
    uint64_t data_size = 0;  // RF64: from the ds64 chunk
    for (uint64_t offset = 12;;) {
      auto next = next_header(offset);
      if (!next) return tl::unexpected(next.error());
      if (!*next) break;
      const std::span<const uint8_t> head = **next;
      const ChunkId id{head[0], head[1], head[2], head[3]};
      const uint32_t declared = read_u32(head, 4, false);
      uint64_t size = declared;
      const uint64_t body = offset + 8;
      if (id == chunk_id("data")) {
        if (rf64)
          size = data_size;
        else if (declared == 0 || declared == 0xFFFFFFFF)
          break;  // the reader looks no further
      } else if (id == chunk_id("ds64")) {
        auto sizes = at(body, 16);
        if (!sizes) return tl::unexpected(sizes.error());
        if (sizes->size() == 16)
          data_size = uint64_t{read_u32(*sizes, 8, false)} | uint64_t{read_u32(*sizes, 12, false)} << 32;
      } else if (id != chunk_id("fmt ") && id != chunk_id("fact")) {
        if (auto considered = chunk(offset, id, size); !considered) return considered;
      }
      if (size > UINT64_MAX - body - 1) break;
      offset = body + size;
      offset += offset & 1;
    }
    return {};
  }

  // FORM AIFF/AIFC: FFmpeg's AIFF reader, sizes past 2^31 taken as 2^31 - 1, padded by size.
  Result<void> form() {
    for (uint64_t offset = 12;;) {
      auto next = next_header(offset);
      if (!next) return tl::unexpected(next.error());
      if (!*next) break;
      const std::span<const uint8_t> head = **next;
      const ChunkId id{head[0], head[1], head[2], head[3]};
      const uint64_t size = std::min<uint64_t>(read_u32(head, 4, true), 0x7FFFFFFF);
      if (id != chunk_id("COMM") && id != chunk_id("SSND") && id != chunk_id("FVER")) {
        if (auto considered = chunk(offset, id, size); !considered) return considered;
      }
      offset += 8 + size + (size & 1);
    }
    return {};
  }

  // fLaC: every metadata block but the stream info may be hidden as padding, its last-block
  // flag kept.
  Result<void> flac() {
    for (uint64_t offset = 4; holds(offset, 4);) {
      auto head = at(offset, 4);
      if (!head) return tl::unexpected(head.error());
      const uint8_t type = (*head)[0] & 0x7F;
      const bool last = ((*head)[0] & 0x80) != 0;
      const uint64_t length = uint64_t{(*head)[1]} << 16 | uint64_t{(*head)[2]} << 8 | (*head)[3];
      uint64_t count = 1;
      if (type == kFlacVorbisComment) {
        auto stated = comment_entries(offset + 4, length);
        if (!stated) return tl::unexpected(stated.error());
        count = *stated;
      }
      if (type != kFlacStreamInfo && type != kFlacPadding && too_large(length, count)) {
        const uint8_t padding = static_cast<uint8_t>((last ? 0x80 : 0) | kFlacPadding);
        hide(offset, std::span<const uint8_t>(&padding, 1));
      }
      if (last) break;
      offset += 4 + length;
    }
    return {};
  }
};

// Where the shown bytes begin: past a run of leading ID3v2 tags too large to hand over.
Result<uint64_t> shown_start(Peek& peek) {
  uint64_t end = 0;
  for (;;) {
    auto head = peek.at(end, 10);
    if (!head) return tl::unexpected(head.error());
    const uint64_t length = id3v2_length(*head);
    if (length == 0) break;
    end += length;
    if (end >= peek.size()) return peek.size();
  }
  return end > kMetadataItemLimit ? end : 0;
}

// Where the run of zero bytes that ends the file's `size` bytes begins (`size` when the last byte
// is not zero), read from the end back in large blocks.
Result<uint64_t> zero_tail_start(const ReadAt& read, uint64_t from, uint64_t size) {
  std::vector<uint8_t> block;
  uint64_t end = size;
  while (end > from) {
    const uint64_t count = std::min<uint64_t>(kTailBlock, end - from);
    block.resize(static_cast<size_t>(count));
    auto got = read(end - count, block.data(), block.size());
    if (!got) return tl::unexpected(got.error());
    if (*got != count) return fail_text("failed to fill whole buffer");
    auto last = std::find_if(block.rbegin(), block.rend(), [](uint8_t b) { return b != 0; });
    if (last != block.rend()) return end - static_cast<uint64_t>(last - block.rbegin());
    end -= count;
  }
  return end;
}

// Whether `head` begins a stream of MPEG audio frames (a frame sync and a layer).
bool is_mpeg_audio(std::span<const uint8_t> head) {
  return head.size() >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0 && (head[1] & 0x06) != 0;
}

}  // namespace

void HiddenMetadata::apply(uint64_t offset, std::span<uint8_t> shown) const {
  const uint64_t end = offset + shown.size();
  auto patch = std::lower_bound(patches.begin(), patches.end(), offset,
                                [](const Patch& p, uint64_t at) { return p.offset + p.count <= at; });
  for (; patch != patches.end() && patch->offset < end; ++patch) {
    for (uint8_t i = 0; i < patch->count; ++i) {
      const uint64_t at = patch->offset + i;
      if (at >= offset && at < end) shown[static_cast<size_t>(at - offset)] = patch->bytes[i];
    }
  }
}

Result<HiddenMetadata> plan_hidden_metadata(const ReadAt& read, uint64_t size) {
  Peek peek(read, size);
  auto start = shown_start(peek);
  if (!start) return tl::unexpected(start.error());
  Planner planner{peek, *start, HiddenMetadata{*start, size, {}}, 0, 0, std::nullopt};
  auto head = planner.at(0, 12);
  if (!head) return tl::unexpected(head.error());
  const std::span<const uint8_t> h = *head;
  auto is = [&h](size_t at, const char* text) {
    return h.size() >= at + 4 && std::memcmp(h.data() + at, text, 4) == 0;
  };
  Result<void> walked;
  bool stream_of_frames = false;  // compressed frames, which never end in a run of zeros
  if ((is(0, "RIFF") || is(0, "RF64") || is(0, "BW64")) && is(8, "WAVE")) {
    walked = planner.riff(!is(0, "RIFF"));
  } else if (is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC"))) {
    walked = planner.form();
  } else if (is(0, "fLaC")) {
    walked = planner.flac();
    stream_of_frames = true;
  } else {
    stream_of_frames = is_mpeg_audio(h) || id3v2_length(h) > 0;
  }
  if (!walked) return tl::unexpected(walked.error());
  if (planner.zeros_to_end) planner.plan.end = *start + *planner.zeros_to_end;
  if (stream_of_frames && size - *start > kZeroTailMinimum) {
    auto tail = peek.at(size - 1, 1);
    if (!tail) return tl::unexpected(tail.error());
    if (!tail->empty() && (*tail)[0] == 0) {
      auto zeros = zero_tail_start(read, *start, size);
      if (!zeros) return tl::unexpected(zeros.error());
      if (size - *zeros >= kZeroTailMinimum) planner.plan.end = *zeros;
    }
  }
  return std::move(planner.plan);
}

}  // namespace velmara::codecs
