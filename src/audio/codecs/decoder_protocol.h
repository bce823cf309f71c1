// The frames between the application and a decoder helper over their socket: a 5-byte head (the
// payload's length, little-endian 32-bit, then its type) and a payload of at most 4 MiB. The
// application asks (Open with the file's descriptor beside it, Read, Seek, Close) and the helper
// answers each ask but Close with one frame (Opened, Chunk, End, Seeked or Failed), Log frames
// before it. What a helper sends is outside bytes: every length is bounded by the bytes present,
// and every fault is an error value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/codecs/decode_any.h"
#include "core/result.h"

namespace velmara::codecs {

enum class FrameType : uint8_t {
  Open = 1,  // the file's name as a hint; its descriptor rides beside the frame
  Read,      // the next chunk
  Seek,      // u64 frame
  Close,     // forget the file (no answer)
  Opened = 16,
  Chunk,   // u32 rate, u16 channels, u32 frames, then frames × channels floats
  End,     // the stream has ended
  Seeked,  // the seek is done
  Failed,  // u8 kind, u8 file unreachable, the detail text
  Log,     // a line of FFmpeg's warnings
};

inline constexpr size_t kFrameHeadSize = 5;
inline constexpr uint32_t kMaxFramePayload = uint32_t{4} << 20;
inline constexpr size_t kMaxFrameText = 1024;  // a hint, a detail or a log line
inline constexpr size_t kChunkHeadSize = 10;

struct Frame {
  FrameType type;
  std::span<const uint8_t> payload;  // valid until the reader is next changed
};

// Appends one frame to `out`.
void append_frame(std::vector<uint8_t>& out, FrameType type, std::span<const uint8_t> payload = {});
void append_text_frame(std::vector<uint8_t>& out, FrameType type, std::string_view text);
void append_seek(std::vector<uint8_t>& out, uint64_t frame);

struct StreamFacts {
  uint32_t sample_rate = 0;
  uint16_t channels = 1;
  std::optional<uint64_t> frame_count;
};
void append_opened(std::vector<uint8_t>& out, const StreamFacts& facts);
void append_failed(std::vector<uint8_t>& out, const DecodeError& error);
// A chunk is written in place: its heads are reserved, its samples appended after them as they
// come, and the heads written once the chunk is complete.
size_t begin_chunk(std::vector<uint8_t>& out);
void finish_chunk(std::vector<uint8_t>& out, size_t begun, uint32_t rate, uint16_t channels, size_t frames);

// Gathers bytes as they arrive and cuts them into frames.
class FrameReader {
 public:
  // Room for at least `count` more bytes; `commit` says how many were written there.
  std::span<uint8_t> space(size_t count);
  void commit(size_t count);
  // The next whole frame, none until one has arrived; fails on a length past the limit or an
  // unknown type. A frame given is consumed by the next call.
  Result<std::optional<Frame>> next();
  bool empty() const { return end_ == start_; }

 private:
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t consumed_ = 0;  // of the frame given last
};

Result<StreamFacts> parse_opened(std::span<const uint8_t> payload);
Result<void> parse_chunk(std::span<const uint8_t> payload, DecodedBlock& block);
Result<DecodeError> parse_failed(std::span<const uint8_t> payload);
Result<uint64_t> parse_seek(std::span<const uint8_t> payload);
// A hint, a detail or a log line: at most kMaxFrameText bytes, invalid UTF-8 replaced.
Result<std::string> parse_text(std::span<const uint8_t> payload);

}  // namespace velmara::codecs
