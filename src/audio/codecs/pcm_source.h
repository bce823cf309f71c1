// The samples of one stored region (a WAV data chunk, an AIFF SSND body) read in pieces of whole
// frames into a reused buffer and converted to floats; only whole frames are read, a trailing
// partial frame is ignored, and a region the file no longer holds fails the read.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/codecs/codec.h"
#include "audio/codecs/file_image.h"
#include "audio/codecs/sample_convert.h"

namespace velmara::codecs {

class PcmSource final : public SampleSource {
 public:
  // `layout` gives the stored form; its bytes are ignored.
  PcmSource(ByteSource bytes, uint64_t offset, uint64_t length, const StoredSamples& layout,
            uint32_t sample_rate, SampleFormat sample_format);
  Result<bool> read(std::vector<float>& interleaved) override;
  // The stored form of the samples (its bytes empty).
  const StoredSamples& layout() const { return layout_; }
  // Replaces `stored` with the next whole frames as the file holds them, not converted; false at
  // the end. Mixes with read, each taking the next piece.
  Result<bool> read_stored(std::vector<uint8_t>& stored);
  // The region's frames, once its last byte is found still there.
  Result<uint64_t> skip_rest() override;

 private:
  ByteSource bytes_;
  StoredSamples layout_;
  uint64_t next_;
  uint64_t end_;
  uint64_t piece_bytes_ = 0;
  std::vector<uint8_t> raw_;
};

}  // namespace velmara::codecs
