/*
 * Carries device-format bytes from the playback thread to SDL's callback thread through a ring
 * with one writer and one reader. head_ and tail_ are running byte totals; each side advances only
 * its own, after its copy, so neither touches bytes the other is using. AudioOutput opens the
 * device, points the callback at the current sink, and holds replaced sinks until the pass counter
 * shows they are out of use.
 */
#include "audio/playback/audio_output.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "audio/playback/sdl_library.h"

namespace velmara::playback {

// A power-of-two size lets mask_ replace a modulo: 24000 frames of 8 bytes need 192000 bytes, so
// the ring gets 262144 and mask_ is 262143. mask_ reads ring_, so ring_ must stay declared before
// it.
Sink::Sink(const DeviceFormat& format, std::size_t capacity_frames)
    : ring_(std::bit_ceil(std::max<std::size_t>(capacity_frames * format.frame_bytes, 4096))),
      mask_(ring_.size() - 1),
      frame_bytes_(std::max<uint32_t>(format.frame_bytes, 1)) {}

std::size_t Sink::queued_bytes() const {
  return static_cast<std::size_t>(head_.load(std::memory_order_acquire) -
                                  tail_.load(std::memory_order_acquire));
}

// The ring size need not be a multiple of the frame: an empty 4096-byte ring with 6-byte frames
// offers 4092 bytes.
std::size_t Sink::writable_bytes() const {
  const std::size_t room = ring_.size() - queued_bytes();
  return room - room % frame_bytes_;
}

std::size_t Sink::write(std::span<const uint8_t> bytes) {
  std::size_t take = std::min(bytes.size(), writable_bytes());
  take -= take % frame_bytes_;
  const uint64_t head = head_.load(std::memory_order_relaxed);
  // Runs at most twice, up to the ring's end and then from its start, so a frame may be split
  // across the wrap.
  for (std::size_t done = 0; done < take;) {
    const std::size_t at = static_cast<std::size_t>((head + done) & mask_);
    const std::size_t run = std::min(take - done, ring_.size() - at);
    std::memcpy(ring_.data() + at, bytes.data() + done, run);
    done += run;
  }
  // Published only after the copy; the release pairs with the acquire in drain, so the callback
  // sees the bytes before the new total.
  head_.store(head + take, std::memory_order_release);
  return take;
}

void Sink::drain(uint8_t* out, std::size_t length, uint8_t silence) {
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  const uint64_t head = head_.load(std::memory_order_acquire);
  std::size_t take = std::min(static_cast<std::size_t>(head - tail), length);
  take -= take % frame_bytes_;
  for (std::size_t done = 0; done < take;) {
    const std::size_t at = static_cast<std::size_t>((tail + done) & mask_);
    const std::size_t run = std::min(take - done, ring_.size() - at);
    std::memcpy(out + done, ring_.data() + at, run);
    done += run;
  }
  // With 3000 bytes of 8-byte frames queued and 4096 asked for, the last 1096 bytes are silence
  // and only 375 frames count as played.
  if (take < length) std::memset(out + take, silence, length - take);
  tail_.store(tail + take, std::memory_order_release);
  played_.fetch_add(take / frame_bytes_, std::memory_order_acq_rel);
}

bool Sink::playing() const {
  // The flag is read first: it is set after the last write, so once it is seen, the queue count
  // includes that write.
  return !source_ended_.load(std::memory_order_acquire) || queued_bytes() > 0;
}

namespace {

std::optional<SDL_AudioSpec> default_spec() {
  SDL_AudioSpec spec{};
  char* name = nullptr;
  if (sdl().SDL_GetDefaultAudioInfo(&name, &spec, 0) != 0) return std::nullopt;
  sdl().SDL_free(name);
  return spec;
}

}  // namespace

Result<std::unique_ptr<AudioOutput>> AudioOutput::open() {
  if (const auto& loaded = load_sdl(); !loaded) return tl::unexpected(loaded.error());
  // SIGINT and SIGTERM keep their default meaning: SDL must not turn them into events.
  sdl().SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (sdl().SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return fail("{}", sdl().SDL_GetError());
  std::unique_ptr<AudioOutput> output(new AudioOutput());
  SDL_AudioSpec want{};
  if (auto spec = default_spec()) want = *spec;
  if (want.freq <= 0) want.freq = 48000;
  if (want.channels == 0) want.channels = 2;
  if (want.format == 0) want.format = AUDIO_F32SYS;
  want.samples = 1024;
  want.callback = &AudioOutput::callback;
  // The object lives on the heap, so this pointer stays valid when the unique_ptr is moved to the
  // caller.
  want.userdata = output.get();
  SDL_AudioSpec have{};
  SDL_AudioDeviceID device = sdl().SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_ANY_CHANGE);
  // Saved now because failed attempts in the loop below replace SDL's error text.
  std::string default_error = device == 0 ? sdl().SDL_GetError() : "";
  for (int i = 0, count = sdl().SDL_GetNumAudioDevices(0); device == 0 && i < count; ++i) {
    const char* name = sdl().SDL_GetAudioDeviceName(i, 0);
    if (name != nullptr)
      device = sdl().SDL_OpenAudioDevice(name, 0, &want, &have, SDL_AUDIO_ALLOW_ANY_CHANGE);
  }
  if (device == 0) {
    sdl().SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return fail_text(default_error.empty() ? "no output device" : default_error);
  }
  output->device_ = device;
  output->format_ =
      DeviceFormat{static_cast<uint32_t>(have.freq), have.channels, have.format,
                   static_cast<uint32_t>(have.channels * (SDL_AUDIO_BITSIZE(have.format) / 8)), have.silence};
  // SDL opens devices paused, so device_ and format_ are set before the first callback reads them.
  sdl().SDL_PauseAudioDevice(device, 0);
  return output;
}

AudioOutput::~AudioOutput() {
  if (device_ != 0) {
    sdl().SDL_CloseAudioDevice(device_);  // no callback runs after this returns
    sdl().SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
}

void AudioOutput::callback(void* self, uint8_t* stream, int length) {
  auto* output = static_cast<AudioOutput*>(self);
  Sink* sink = output->current_.load();
  const auto bytes = static_cast<std::size_t>(std::max(length, 0));
  if (sink == nullptr) {
    std::memset(stream, output->format_.silence, bytes);
  } else {
    sink->drain(stream, bytes, output->format_.silence);
  }
  output->passes_.fetch_add(1);
}

void AudioOutput::play(std::shared_ptr<Sink> sink) {
  // The swap must come before passes_ is read: any pass beginning after the recorded count has
  // gone up then finds the new sink.
  current_.store(sink.get());
  if (owned_) retired_.push_back({std::move(owned_), passes_.load()});
  owned_ = std::move(sink);
  release_retired();
}

void AudioOutput::release_retired() {
  // A sink retired at count 41 goes once the count reaches 42, when a pass that could have loaded
  // it has ended.
  const uint64_t now = passes_.load();
  std::erase_if(retired_, [now](const Retired& r) { return now > r.passes; });
}

}  // namespace velmara::playback
