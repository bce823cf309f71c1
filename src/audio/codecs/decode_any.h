// Streaming decoder for every format the codecs do not rewrite themselves (MP3, AAC, ALAC,
// Vorbis, ADPCM, FLAC... in WAV, AIFF, CAF, MP4, Ogg, Matroska), packet by packet to interleaved
// 32-bit floats. FFmpeg runs behind a wall: each stream is served by a decoder helper, a process
// of Velmara's own with memory and CPU limits (decoder_process.h), so a file that crashes FFmpeg
// or takes its memory or time fails as that one file, "{name} could not be decoded ({reason})".
// Failures are values whose kind callers branch on and whose text callers show.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace velmara::codecs {

enum class DecodeFailure : uint8_t {
  CouldNotOpen,        // "could not open: {}"
  UnrecognizedFormat,  // "unrecognized format: {}"
  NoAudioTrack,        // "no audio track"
  UnknownSampleRate,   // "unknown sample rate"
  UnsupportedCodec,    // "unsupported codec: {}"
  ReadError,           // "read error: {}"
  DamagedAudio,        // "damaged audio: {}" (malformed packet)
  DecoderError,        // "decoder error: {}"
  DecoderLost,         // "{name} could not be decoded ({})": the helper died, passed a limit or stalled
  Stopped,             // "stopped": the caller's stop check asked for it
};
inline constexpr uint8_t kLastDecodeFailure = static_cast<uint8_t>(DecodeFailure::Stopped);

// The reasons of DecoderLost.
inline constexpr const char* kOutOfMemoryReason = "out of memory";
inline constexpr const char* kOutOfTimeReason = "out of time";
inline constexpr const char* kNoAnswerReason = "no answer";
inline constexpr const char* kGarbledReason = "garbled reply";

struct DecodeError {
  DecodeFailure kind;
  std::string detail;  // the decoding library's or the system's own text; empty for the kinds without {}
  // The file itself failed (open, the system's I/O error, shrank while read), not its content.
  bool file_unreachable = false;
  std::string name;  // DecoderLost: the file's name as shown
  std::string text() const;
};

// One decoded packet: frames of `channels` interleaved samples, full scale -1..1.
struct DecodedBlock {
  std::vector<float> samples;  // reused between reads; grows only when a packet needs more
  uint16_t channels = 0;
  uint32_t sample_rate = 0;  // the packet's own rate
  size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// Asked while a stream waits for its helper; true ends the wait, the helper and the stream.
using StopCheck = std::function<bool()>;

class AudioStream {
 public:
  // Opens the file (a regular file, checked here), hands it to a decoder helper, which probes its
  // container (the extension is a hint) and makes a decoder for the default audio track. Once
  // `stop` answers true, the helper is ended at once and every call fails with Stopped.
  static tl::expected<AudioStream, DecodeError> open(const std::filesystem::path& path, StopCheck stop = {});
  AudioStream(AudioStream&&) noexcept;
  AudioStream& operator=(AudioStream&&) noexcept;
  ~AudioStream();  // an idle helper goes back to the pool; one mid-answer is ended

  uint32_t sample_rate() const;
  uint16_t channels() const;                    // as the track declares it, at least 1
  std::optional<uint64_t> frame_count() const;  // when the container states the length

  // The next decoded packets of the track (consecutive packets of one layout, joined); false at
  // the end of the stream. A damaged packet fails the read rather than being skipped; the read
  // after it goes on with the next packet.
  tl::expected<bool, DecodeError> read(DecodedBlock& block);

  // Moves to `frame`: later reads start there (as exactly as the container's timestamps allow).
  tl::expected<void, DecodeError> seek(uint64_t frame);

 private:
  struct State;
  explicit AudioStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velmara::codecs
