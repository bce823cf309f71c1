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

  // Whether an item of `size` bytes is to be hidden; one that stays is counted.
  bool too_large(uint64_t size) {
    if (size > kMetadataItemLimit || kept + size > kMetadataFileLimit) return true;
    kept += size;
    return false;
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
      offset = *landed;
    }
    return std::nullopt;
  }

  // A metadata chunk of a RIFF or FORM walk, hidden when too large or when it is an ID3 chunk
  // whose tag states more than the chunk holds (FFmpeg would read the tag's length).
  Result<void> chunk(uint64_t offset, const ChunkId& id, uint64_t size) {
    bool hidden = too_large(size);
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
      if (type != kFlacStreamInfo && type != kFlacPadding && too_large(length)) {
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
  Planner planner{peek, *start, HiddenMetadata{*start, {}}};
  auto head = planner.at(0, 12);
  if (!head) return tl::unexpected(head.error());
  const std::span<const uint8_t> h = *head;
  auto is = [&h](size_t at, const char* text) {
    return h.size() >= at + 4 && std::memcmp(h.data() + at, text, 4) == 0;
  };
  Result<void> walked;
  if ((is(0, "RIFF") || is(0, "RF64") || is(0, "BW64")) && is(8, "WAVE"))
    walked = planner.riff(!is(0, "RIFF"));
  else if (is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC")))
    walked = planner.form();
  else if (is(0, "fLaC"))
    walked = planner.flac();
  if (!walked) return tl::unexpected(walked.error());
  return std::move(planner.plan);
}

}  // namespace velmara::codecs
