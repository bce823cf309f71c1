// The WAV codec's readers of outside bytes: header facts, decoding (whole and in pieces through the meter)
// and metadata of a file image.
#include <cstdint>
#include <span>

#include "audio/codecs/wav.h"
#include "drain_samples.h"

using namespace velmara::codecs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> image(data, size);
  (void)wav_info(image);
  (void)wav_codec().decode(image);
  drain_samples(wav_codec(), image);
  if (auto map = wav_codec().read_metadata(image)) (void)wav_codec().build_xml(*map);
  return 0;
}
