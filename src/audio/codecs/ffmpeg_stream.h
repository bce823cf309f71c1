// FFmpeg's own decoding of one opened file, packet by packet to interleaved 32-bit floats. Runs
// only inside a decoder helper (decoder_helper.h), never in the application. FFmpeg reads the
// file through hidden_metadata.h: it never sees a tag, chunk or picture block too large to hold,
// nor a run of zeros that ends the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <tl/expected.hpp>

#include "audio/codecs/decode_any.h"
#include "audio/codecs/file_image.h"

namespace velmara::codecs {

class FfmpegStream {
 public:
  // Probes the container of `file` (the path's extension is a hint, nothing is opened by name)
  // and makes a decoder for its default audio track. An allocation FFmpeg cannot make fails with
  // DecoderLost, "out of memory".
  static tl::expected<FfmpegStream, DecodeError> open(OpenedFile file, const std::filesystem::path& hint);
  FfmpegStream(FfmpegStream&&) noexcept;
  FfmpegStream& operator=(FfmpegStream&&) noexcept;
  ~FfmpegStream();

  uint32_t sample_rate() const;
  uint16_t channels() const;                    // as the track declares it, at least 1
  std::optional<uint64_t> frame_count() const;  // when the container states the length

  // The next decoded packet of the track; false at the end of the stream.
  tl::expected<bool, DecodeError> read(DecodedBlock& block);
  tl::expected<void, DecodeError> seek(uint64_t frame);

 private:
  struct State;
  explicit FfmpegStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Points FFmpeg's warnings at `sink` (one line each, without its line end).
void route_ffmpeg_log(void (*sink)(const char* line));

}  // namespace velmara::codecs
