// FLAC audio from outside bytes: libFLAC's frames through the codec's sample source and the meter.
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/codecs/flac_codec.h"
#include "drain_samples.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  drain_samples(velmara::codecs::flac_codec(), std::span<const uint8_t>(data, size));
  return 0;
}
