// A WavPack file image as outside bytes, opened through the in-memory reader: its APEv2 text and
// binary items, pictures and stored header read into a metadata map.
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/codecs/wavpack_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)velmara::codecs::wavpack_codec().read_metadata(std::span<const uint8_t>(data, size));
  return 0;
}
