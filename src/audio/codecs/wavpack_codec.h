// The WavPack codec: decoding in pieces and tag reading through libwavpack over readers by offset
// (the file itself or a file image; no temporary files), a hybrid file's correction file opened beside it,
// and encoding in memory with APEv2 tags and a stored RIFF/AIFF header an unpacker can restore.
// Stateless; one value serves every thread. Only the sources include libwavpack.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/codecs/codec.h"
#include "audio/codecs/staging.h"

namespace velmara::codecs {

const Codec& wavpack_codec();

// A complete WavPack file; with a map, its tags and a stored header go in the same pass.
Result<std::vector<uint8_t>> encode_wavpack(const AudioBuffer* buffer, const MetadataMap* map);

// The APEv2 items a file has, by name: all of them, and its picture items in order.
struct ApeItemNames {
  std::vector<std::string> items;
  std::vector<std::string> pictures;
};
// Errors: "Failed to open WavPack file: {}" with libwavpack's reason.
Result<ApeItemNames> wavpack_item_names(const std::filesystem::path& path);

struct WavpackStreamFormat {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  SampleFormat sample_format = SampleFormat::Int16;
  uint64_t frames = 0;  // exactly what will be written
};

// A WavPack file encoded piece by piece into a sink, as encode_wavpack writes it. With `found`,
// the file gets no APEv2 item that the file it replaces did not have (names compared ignoring
// ASCII case), and each picture goes under the name its source item had.
class WavpackStreamWriter {
 public:
  static Result<std::unique_ptr<WavpackStreamWriter>> begin(PieceSink& out, const WavpackStreamFormat& format,
                                                            const MetadataMap* map,
                                                            const ApeItemNames* found = nullptr);
  virtual ~WavpackStreamWriter() = default;
  // Whole interleaved frames, full scale -1..1.
  virtual Result<void> write(std::span<const float> interleaved) = 0;
  virtual Result<void> finish() = 0;
};

}  // namespace velmara::codecs
