// Header layout (little-endian): version, peak_db f32, rms_db f32, duration_s f64, then from
// version 2 the band rate u32, band count u8, max bytes, floor bytes; the raw deflate stream
// of the block bytes follows.
#include "fingerprint/level_blob.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "fingerprint/raw_deflate.h"

namespace velmara::fingerprint {
namespace {

template <class T>
void append_le(std::vector<uint8_t>& out, T value) {
  // The memcpy below writes the host's own byte order, so a big-endian build has to stop here or
  // it would store blobs in another layout.
  static_assert(std::endian::native == std::endian::little);
  const std::size_t at = out.size();
  out.resize(at + sizeof value);
  std::memcpy(out.data() + at, &value, sizeof value);
}

// Copies with memcpy because header fields sit at unaligned offsets such as 1, 5 and 9. Nothing is
// bounds-checked here: the caller must first know that sizeof(T) bytes are readable at `p`.
template <class T>
T read_le(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

}  // namespace

std::vector<uint8_t> encode_level_outline(const LevelOutline& outline) {
  std::vector<uint8_t> blob;
  blob.push_back(3);
  append_le(blob, outline.peak_db);
  append_le(blob, outline.rms_db);
  append_le(blob, outline.duration_s);
  const BandLevels none;
  const BandLevels& bands = outline.bands ? *outline.bands : none;
  // One count serves both lists, so the longer one is cut: 10 max and 8 floor bytes store at most
  // 8 of each.
  const std::size_t count = std::min({bands.max_bytes.size(), bands.floor_bytes.size(), kMaxBands});
  // Without bands, a rate of 0 and a count of 0 are still written, which keeps the count at byte
  // 21 where the decoder looks for it.
  append_le(blob, outline.bands ? bands.sample_rate : uint32_t{0});
  blob.push_back(static_cast<uint8_t>(count));
  blob.insert(blob.end(), bands.max_bytes.begin(),
              bands.max_bytes.begin() + static_cast<std::ptrdiff_t>(count));
  blob.insert(blob.end(), bands.floor_bytes.begin(),
              bands.floor_bytes.begin() + static_cast<std::ptrdiff_t>(count));
  deflate_raw_append(outline.blocks, blob);
  return blob;
}

std::optional<LevelOutline> decode_level_outline(std::span<const uint8_t> blob) {
  if (blob.empty()) return std::nullopt;
  const uint8_t version = blob[0];
  // 17 = 1 + 4 + 4 + 8, the fixed fields that every version has; the reads below rely on it.
  if (version < 1 || version > 3 || blob.size() < 17) return std::nullopt;
  LevelOutline outline;
  outline.peak_db = read_le<float>(blob.data() + 1);
  outline.rms_db = read_le<float>(blob.data() + 5);
  outline.duration_s = read_le<double>(blob.data() + 9);
  std::size_t stream_at = 17;
  if (version >= 2) {
    if (blob.size() <= 21) return std::nullopt;
    const std::size_t n = blob[21];
    // With n = 3 the lists take bytes 22 to 27 and the stream starts at 28. An empty stream passes
    // here and is left for the inflater to judge.
    if (blob.size() < 22 + 2 * n) return std::nullopt;
    // Version 2 band bytes are stepped over and `bands` is left as constructed.
    if (version == 3) {
      BandLevels bands;
      bands.sample_rate = read_le<uint32_t>(blob.data() + 17);
      bands.max_bytes.assign(blob.begin() + 22, blob.begin() + 22 + static_cast<std::ptrdiff_t>(n));
      bands.floor_bytes.assign(blob.begin() + 22 + static_cast<std::ptrdiff_t>(n),
                               blob.begin() + 22 + static_cast<std::ptrdiff_t>(2 * n));
      outline.bands = std::move(bands);
    }
    stream_at = 22 + 2 * n;
  }
  if (inflate_raw(blob.subspan(stream_at), kMaxOutlineBlocks, outline.blocks) != InflateStatus::complete)
    return std::nullopt;
  return outline;
}

}  // namespace velmara::fingerprint
