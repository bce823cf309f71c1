// The loaded sound: its source, the conversion to the device's format (SDL_AudioStream) and its
// sink. The playback thread owns it and keeps the sink's ring topped up between commands; the
// position counts the frames the device has taken.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "audio/playback/audio_output.h"
#include "audio/playback/playback_source.h"
#include "core/result.h"

struct _SDL_AudioStream;

namespace velmara::playback {

class NowPlaying {
 public:
  // Opens `path` from `start` (at least 0), fills the ring and hands the sink to the output. Once
  // `abandoned` is set, the file's decoder helper is ended, so a load in progress stops at once.
  static Result<NowPlaying> open(AudioOutput& output, std::string path, double start,
                                 std::shared_ptr<const std::atomic<bool>> abandoned = nullptr);

  const std::string& path() const { return path_; }
  double seconds() const;
  bool playing() const { return sink_->playing(); }
  bool seeks_in_place() const { return source_.seeks_in_place(); }

  // Decodes ahead while the ring has room.
  void fill();
  // A fresh sink from `target` on the same source; false when the source cannot move in place.
  bool seek(AudioOutput& output, double target);
  // Silences the sound at once.
  void stop(AudioOutput& output);

 private:
  NowPlaying(AudioOutput& output, std::string path, PlaybackSource source, _SDL_AudioStream* converter);
  void restart(AudioOutput& output);

  std::string path_;
  PlaybackSource source_;
  DeviceFormat format_;
  struct FreeConverter {
    void operator()(_SDL_AudioStream* converter) const;
  };
  std::unique_ptr<_SDL_AudioStream, FreeConverter> converter_;
  std::shared_ptr<Sink> sink_;
  double start_offset_ = 0;
  double base_ = 0;  // seconds of the file at the sink's first frame, besides start_offset_
  bool source_done_ = false;
  bool flushed_ = false;
  uint64_t put_frames_;         // source frames handed to the converter at a time
  std::vector<float> samples_;  // the decoded packet, handed on from put_at_
  std::size_t put_at_ = 0;
  std::vector<uint8_t> converted_;
};

}  // namespace velmara::playback
