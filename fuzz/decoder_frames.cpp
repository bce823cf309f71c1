// What a decoder helper sends as outside bytes, fed to the application's frame reader in pieces
// of the sizes the input's first byte picks: every frame is cut within the bytes present and its
// payload parsed as the application would, each length bounded, each fault an error value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "audio/codecs/decoder_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmara::codecs;
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  ++data, --size;
  FrameReader reader;
  DecodedBlock block;
  size_t at = 0;
  while (at < size) {
    const size_t count = std::min(piece, size - at);
    std::span<uint8_t> room = reader.space(count);
    if (room.size() < count) std::abort();
    std::memcpy(room.data(), data + at, count);
    reader.commit(count);
    at += count;
    for (;;) {
      auto frame = reader.next();
      if (!frame) return 0;  // a garbled stream ends the helper
      if (!*frame) break;
      const Frame& f = **frame;
      if (f.payload.size() > kMaxFramePayload) std::abort();
      switch (f.type) {
        case FrameType::Opened:
          if (auto facts = parse_opened(f.payload);
              facts && (facts->sample_rate == 0 || facts->channels == 0))
            std::abort();
          break;
        case FrameType::Chunk:
          if (auto parsed = parse_chunk(f.payload, block);
              parsed && block.samples.size() != block.frames() * block.channels)
            std::abort();
          break;
        case FrameType::Failed:
          if (auto error = parse_failed(f.payload); error && error->detail.size() > 4 * kMaxFrameText)
            std::abort();
          break;
        case FrameType::Seek:
          (void)parse_seek(f.payload);
          break;
        default:
          (void)parse_text(f.payload);
          break;
      }
    }
  }
  return 0;
}
