// WavPack audio from outside bytes: libwavpack's blocks through the codec's sample source and the
// meter, and the tags of the same image.
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/codecs/wavpack_codec.h"
#include "drain_samples.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> image(data, size);
  drain_samples(velmara::codecs::wavpack_codec(), image);
  (void)velmara::codecs::wavpack_codec().read_metadata(image);
  return 0;
}
