// The source-file header a WavPack file stores, as outside bytes: the RIFF/FORM chunk walk, LIST
// INFO items, an embedded BWFXML document, and the metadata they fill.
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/codecs/wavpack_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmara::codecs::MetadataMap map;
  velmara::codecs::read_wrapper_metadata(map, std::span<const uint8_t>(data, size));
  return 0;
}
