// The FLAC codec: header facts, whole-file decoding and encoding through libFLAC (in memory, no
// temporary files), and Vorbis comment, PICTURE and iXML tags through the hand-written block chain.
// Stateless; one value serves every thread. Only its source includes libFLAC.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "audio/codecs/codec.h"
#include "audio/codecs/file_image.h"
#include "audio/codecs/flac_blocks.h"
#include "audio/codecs/staging.h"

namespace velmara::codecs {

const Codec& flac_codec();

// What a tag read takes of the file's metadata chain, read block by block from the headers:
// "fLaC", then the comment, application and picture blocks within the metadata bounds (each at
// most kMetadataItemLimit, kMetadataFileLimit in all), the last of them marked last. Larger
// blocks, the other kinds and whatever follows a block running past the file's end are left out.
Result<std::vector<uint8_t>> read_flac_metadata_chain(const std::filesystem::path& path);

struct FlacStreamFormat {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  SampleFormat sample_format = SampleFormat::Int16;
  uint64_t frames = 0;  // what will be written: STREAMINFO's first total and the seek points' span
};

// Metadata a re-encoded stream takes from its source: either one block held whole (its header is
// written for it), or a run of whole blocks, headers included, copied from `source` in pieces of
// a fixed size as the stream is written: `length` bytes at `offset`, the run's last header at
// `last_header` (its last-block flag is set as the new chain needs, the others are clear).
struct FlacCarriedBlocks {
  uint8_t type = 0;
  std::vector<uint8_t> data;
  const ByteSource* source = nullptr;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t last_header = 0;
};

// A FLAC stream encoded piece by piece into a sink with encode's settings, so a rewrite never
// holds its samples or its output: "fLaC", STREAMINFO, a SEEKTABLE when asked (a point every 10
// seconds, filled in for the frames as they are written), `blocks` as given (a run's source must
// outlive the writer), then the audio.
// finish() completes STREAMINFO (minimum block size = maximum, as encode leaves it) and the table.
class FlacStreamWriter {
 public:
  // Errors: "Cannot encode empty audio buffer" for no frames, libFLAC's as "FLAC encoding error: {}".
  static Result<std::unique_ptr<FlacStreamWriter>> begin(PieceSink& out, const FlacStreamFormat& format,
                                                         std::vector<FlacCarriedBlocks> blocks,
                                                         bool seek_table);
  virtual ~FlacStreamWriter() = default;
  // Whole interleaved frames, full scale -1..1.
  virtual Result<void> write(std::span<const float> interleaved) = 0;
  virtual Result<void> finish() = 0;
};

}  // namespace velmara::codecs
