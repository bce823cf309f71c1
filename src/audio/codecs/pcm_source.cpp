/*
 * Reads a stored sample region in pieces, raw or converted to floats. read goes through
 * read_stored, so both advance the same cursor next_, which moves only after a successful read;
 * skip_rest jumps it to end_.
 */
#include "audio/codecs/pcm_source.h"

#include <algorithm>

namespace velmara::codecs {

namespace {
constexpr uint64_t kPieceBytes = 256 * 1024;
}

PcmSource::PcmSource(ByteSource bytes, uint64_t offset, uint64_t length, const StoredSamples& layout,
                     uint32_t sample_rate, SampleFormat sample_format)
    : bytes_(std::move(bytes)), layout_(layout), next_(offset), end_(offset) {
  layout_.bytes = {};
  sample_rate_ = sample_rate;
  channels_ = layout.channels;
  sample_format_ = sample_format;
  const uint64_t frame_bytes = uint64_t{layout.is_float ? 4u : layout.bits / 8u} * layout.channels;
  // Leaves end_ at the start, so every read reports the end and skip_rest returns before its
  // division.
  if (frame_bytes == 0) return;
  // Ten bytes of 16-bit stereo hold two frames of four bytes, so the region ends after eight.
  end_ = offset + length / frame_bytes * frame_bytes;
  // For 24-bit stereo a piece is 262144 / 6 * 6 = 262140 bytes.
  piece_bytes_ = std::max<uint64_t>(kPieceBytes / frame_bytes, 1) * frame_bytes;
}

Result<bool> PcmSource::read_stored(std::vector<uint8_t>& stored) {
  if (next_ >= end_) return false;
  const auto want = static_cast<size_t>(std::min(piece_bytes_, end_ - next_));
  stored.resize(want);
  if (auto read = bytes_.read_exact(next_, stored.data(), want); !read) return tl::unexpected(read.error());
  next_ += want;
  return true;
}

Result<bool> PcmSource::read(std::vector<float>& interleaved) {
  auto more = read_stored(raw_);
  if (!more || !*more) return more;
  StoredSamples stored = layout_;
  stored.bytes = raw_;
  samples_to_interleaved_float(stored, interleaved);
  return true;
}

Result<uint64_t> PcmSource::skip_rest() {
  if (next_ >= end_) return uint64_t{0};
  uint8_t last = 0;
  // Reading the last byte proves the region is still there without loading the rest.
  if (auto read = bytes_.read_exact(end_ - 1, &last, 1); !read) return tl::unexpected(read.error());
  const uint64_t frame_bytes = uint64_t{layout_.is_float ? 4u : layout_.bits / 8u} * layout_.channels;
  const uint64_t frames = (end_ - next_) / frame_bytes;
  next_ = end_;
  return frames;
}

}  // namespace velmara::codecs
