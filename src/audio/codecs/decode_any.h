// Streaming decoder for every format the codecs do not rewrite themselves (MP3, AAC, ALAC,
// Vorbis, ADPCM, FLAC... in WAV, AIFF, CAF, MP4, Ogg, Matroska), packet by packet to interleaved
// 32-bit floats. The only place outside the codecs that touches FFmpeg; its types stay inside.
// FFmpeg reads the file through hidden_metadata.h: it never sees a tag, chunk or picture block
// too large to hold.
// Failures are values whose kind callers branch on and whose text callers show.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace velmara::codecs {

enum class DecodeFailure {
  CouldNotOpen,        // "could not open: {}"
  UnrecognizedFormat,  // "unrecognized format: {}"
  NoAudioTrack,        // "no audio track"
  UnknownSampleRate,   // "unknown sample rate"
  UnsupportedCodec,    // "unsupported codec: {}"
  ReadError,           // "read error: {}"
  DamagedAudio,        // "damaged audio: {}" (malformed packet)
  DecoderError,        // "decoder error: {}"
};

struct DecodeError {
  DecodeFailure kind;
  std::string detail;  // the decoding library's or the system's own text; empty for the kinds without {}
  // The file itself failed (open, the system's I/O error, shrank while read), not its content.
  bool file_unreachable = false;
  std::string text() const;
};

// One decoded packet: frames of `channels` interleaved samples, full scale -1..1.
struct DecodedBlock {
  std::vector<float> samples;  // reused between reads; grows only when a packet needs more
  uint16_t channels = 0;
  uint32_t sample_rate = 0;  // the packet's own rate
  size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

class AudioStream {
 public:
  // Opens the file, probes its container (the extension is a hint) and makes a decoder for the
  // default audio track. Once `stop` is set, every read of the file fails (FFmpeg's text for an
  // immediate exit), so whatever the stream is doing ends at its next read.
  static tl::expected<AudioStream, DecodeError> open(const std::filesystem::path& path,
                                                     std::shared_ptr<const std::atomic<bool>> stop = nullptr);
  AudioStream(AudioStream&&) noexcept;
  AudioStream& operator=(AudioStream&&) noexcept;
  ~AudioStream();

  uint32_t sample_rate() const;
  uint16_t channels() const;                    // as the track declares it, at least 1
  std::optional<uint64_t> frame_count() const;  // when the container states the length

  // The next decoded packet of the track; false at the end of the stream. A damaged packet fails
  // the read rather than being skipped.
  tl::expected<bool, DecodeError> read(DecodedBlock& block);

  // Moves to `frame`: later reads start there (as exactly as the container's timestamps allow).
  tl::expected<void, DecodeError> seek(uint64_t frame);

 private:
  struct State;
  explicit AudioStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velmara::codecs
