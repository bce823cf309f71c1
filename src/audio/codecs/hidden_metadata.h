// What FFmpeg is not shown of a file: metadata too large to hand it. FFmpeg's demuxers read a
// WAV's bext, LIST or ID3 chunk, an AIFF's text chunks, a FLAC's pictures and comments and a
// leading ID3v2 tag whole into memory, sized from their headers. Before FFmpeg opens a file, its
// chunk or block headers are walked as FFmpeg walks them, and each metadata item past the item
// limit, or past the file's limit with the items kept before it, is renamed so that FFmpeg steps
// over it (a "JUNK" chunk, a FLAC padding block); a run of leading ID3v2 tags past the item limit
// is cut off the front. The file itself is never changed: the patches apply to what FFmpeg reads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/result.h"

namespace velmara::codecs {

inline constexpr uint64_t kMetadataItemLimit = uint64_t{1} << 20;
inline constexpr uint64_t kMetadataFileLimit = uint64_t{16} << 20;

struct HiddenMetadata {
  struct Patch {
    uint64_t offset = 0;  // in the bytes shown, past `start`
    std::array<uint8_t, 4> bytes{};
    uint8_t count = 0;
  };
  uint64_t start = 0;          // the bytes shown begin here in the file
  std::vector<Patch> patches;  // in order of offset, never overlapping

  // Applies the patches to `shown`, the bytes shown at `offset`.
  void apply(uint64_t offset, std::span<uint8_t> shown) const;
};

// Reads up to `count` bytes at `offset` of the file into `out`: the count read, fewer only at the end.
using ReadAt = std::function<Result<size_t>(uint64_t offset, uint8_t* out, size_t count)>;

// The plan for a file of `size` bytes. Reads chunk headers only (a run of zero headers in large
// blocks), so its cost does not grow with what the headers declare.
Result<HiddenMetadata> plan_hidden_metadata(const ReadAt& read, uint64_t size);

}  // namespace velmara::codecs
