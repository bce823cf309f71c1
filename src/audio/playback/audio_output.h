// The audio output on SDL2 and the sink a sound plays from. The device callback only drains the
// current sink's ring (silence when it runs dry) and counts the frames it hands over: it takes no
// lock, reads no file and allocates nothing. Sinks are swapped with one atomic store; a replaced
// sink is kept until the callback has finished a pass after the swap.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace velmara::playback {

struct DeviceFormat {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  uint16_t sdl_format = 0;  // SDL_AudioFormat of the device
  uint32_t frame_bytes = 0;
  uint8_t silence = 0;
};

// One sound's ring in the device's format: the playback thread writes, the callback reads.
class Sink {
 public:
  Sink(const DeviceFormat& format, std::size_t capacity_frames);
  std::size_t writable_bytes() const;
  // Copies whole frames of `bytes` while room lasts; gives the bytes taken.
  std::size_t write(std::span<const uint8_t> bytes);
  // The callback's side: fills `out` with whole frames, silence past what is queued.
  void drain(uint8_t* out, std::size_t length, uint8_t silence);

  uint64_t frames_played() const { return played_.load(std::memory_order_acquire); }
  void mark_source_ended() { source_ended_.store(true, std::memory_order_release); }
  // True while anything of the sound is still to be heard.
  bool playing() const;
  std::size_t queued_bytes() const;

 private:
  std::vector<uint8_t> ring_;
  std::size_t mask_;
  uint32_t frame_bytes_;
  std::atomic<uint64_t> head_{0};  // bytes written
  std::atomic<uint64_t> tail_{0};  // bytes read
  std::atomic<uint64_t> played_{0};
  std::atomic<bool> source_ended_{false};
};

class AudioOutput {
 public:
  // The default device in its own format, else the first other listed device that opens; the
  // error is the default device's. The audio driver is SDL's (SDL_AUDIODRIVER chooses it).
  static Result<std::unique_ptr<AudioOutput>> open();
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  const DeviceFormat& format() const { return format_; }
  // The sink the callback drains from now on (null: silence). Called by the playback thread only.
  void play(std::shared_ptr<Sink> sink);
  // Frees replaced sinks the callback can no longer be reading.
  void release_retired();

 private:
  AudioOutput() = default;
  static void callback(void* self, uint8_t* stream, int length);

  uint32_t device_ = 0;
  DeviceFormat format_;
  std::atomic<Sink*> current_{nullptr};
  std::atomic<uint64_t> passes_{0};  // callbacks completed
  std::shared_ptr<Sink> owned_;
  struct Retired {
    std::shared_ptr<Sink> sink;
    uint64_t passes;
  };
  std::vector<Retired> retired_;
};

}  // namespace velmara::playback
