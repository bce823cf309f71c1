// Chunk walk of RIFF and FORM files and the raw layouts the rewriters read from them.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "audio/codecs/chunks.h"

using namespace velmara::codecs;

// Walks the input twice, first little-endian and then big-endian, and aborts when a chunk view
// leaves the buffer. Each chunk is also tried as a sample layout; where one is read, the start of
// the chunks' sound bytes is decoded and encoded again with it. The collected chunks are then
// written as one form, which must parse back to the same number of chunks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  for (bool big_endian : {false, true}) {
    auto chunks = parse_chunks(bytes, big_endian);
    std::vector<OutChunk> out;
    for (const auto& chunk : chunks) {
      if (chunk.data.data() < bytes.data() ||
          chunk.data.data() + chunk.data.size() > bytes.data() + bytes.size())
        std::abort();  // a chunk view outside the file
      out.push_back({chunk.id, chunk.data});
      auto layout = big_endian ? read_aiff_layout(chunk.data, chunk.id == chunk_id("COMM"), 1)
                               : read_wav_layout(chunk.data, 1);
      if (!layout) continue;
      for (const auto& sound : chunks) {
        std::span<const uint8_t> samples = sound.data;
        if (big_endian) {
          auto ssnd = aiff_sound_data(sound.data, *layout);
          if (!ssnd) continue;
          samples = ssnd->samples;
        }
        uint64_t step = layout->layout.sample_bytes();
        // The first test keeps each subspan inside the samples; the second bounds the work per
        // pair, so 3-byte samples stop after 1366 rounds.
        for (uint64_t at = 0; at + step <= samples.size() && at < 4096; at += step) {
          double value = decode_sample(layout->layout, samples.subspan(at, step));
          uint8_t back[8];
          encode_sample(layout->layout, value, std::span(back, step));
        }
      }
    }
    auto written = write_form(chunk_id("RIFF"), chunk_id("WAVE"), out, big_endian);
    if (parse_chunks(written, big_endian).size() != chunks.size() && written.size() >= 20) std::abort();
  }
  // first<10>() requires ten bytes to be there.
  if (size >= 10) extended_to_f64(bytes.first<10>());
  return 0;
}
