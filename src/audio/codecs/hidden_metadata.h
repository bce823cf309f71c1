// What FFmpeg is not shown of a file: metadata too large to hand it, and a run of zeros that ends
// it. FFmpeg's demuxers read a WAV's bext, LIST or ID3 chunk, an AIFF's text chunks, a FLAC's
// pictures and comments and a leading ID3v2 tag whole into memory, sized from their headers, and
// keep their entries in a store whose cost grows with the square of their count. Before FFmpeg
// opens a file, its chunk or block headers are walked as FFmpeg walks them, and each metadata item
// past the item limit, or past the file's limits (bytes, entries) with the items kept before it,
// is renamed so that FFmpeg steps over it (a "JUNK" chunk, a FLAC padding block); a run of leading
// ID3v2 tags past the item limit is cut off the front; a run of zeros past the last chunk of a
// WAV or AIFF file, or at the end of a FLAC or MPEG audio stream (a download that stopped), is cut
// off the end. The file itself is never changed: the plan applies to what FFmpeg reads.
// It is the first, cheap line; the decoder helper's limits are the wall behind it.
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
// Entries (LIST/INFO items, AIFF text chunks, FLAC comments, blocks) a file may keep.
inline constexpr uint64_t kMetadataEntryLimit = 4096;
// A zero run shorter than this at the end of a FLAC or MPEG audio stream is left to FFmpeg.
inline constexpr uint64_t kZeroTailMinimum = uint64_t{1} << 20;

struct HiddenMetadata {
  struct Patch {
    uint64_t offset = 0;  // in the bytes shown, past `start`
    std::array<uint8_t, 4> bytes{};
    uint8_t count = 0;
  };
  uint64_t start = 0;          // the bytes shown begin here in the file
  uint64_t end = 0;            // and end here
  std::vector<Patch> patches;  // in order of offset, never overlapping

  // Applies the patches to `shown`, the bytes shown at `offset`.
  void apply(uint64_t offset, std::span<uint8_t> shown) const;
};

// Reads up to `count` bytes at `offset` of the file into `out`: the count read, fewer only at the end.
using ReadAt = std::function<Result<size_t>(uint64_t offset, uint8_t* out, size_t count)>;

// The plan for a file of `size` bytes. Reads chunk headers only (a run of zero headers in large
// blocks; a zero tail from the end back, in large blocks), so its cost does not grow with what the
// headers declare.
Result<HiddenMetadata> plan_hidden_metadata(const ReadAt& read, uint64_t size);

}  // namespace velmara::codecs
