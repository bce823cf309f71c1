// FLAC metadata from outside bytes: the block chain, splicing it onto itself, the rewrite layout,
// STREAMINFO and Vorbis comment bodies, and the codec's tag reader over the same bytes.
#include "audio/codecs/flac_blocks.h"

#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/codecs/flac_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmara::codecs;
  const std::span<const uint8_t> bytes(data, size);
  if (auto blocks = parse_flac_blocks(bytes)) {
    for (const auto& block : blocks->blocks) {
      if (block.type == kFlacStreamInfo) (void)read_stream_info(block.data);
      if (block.type == kFlacVorbisComment) (void)read_vorbis_comments(block.data);
    }
    (void)splice_flac_metadata(bytes, bytes);
  }
  (void)plan_flac_metadata_write(bytes, {{kFlacStreamInfo, std::vector<uint8_t>(34, 0)}});
  (void)flac_codec().read_metadata(bytes);
  return 0;
}
