/*
 * Plays one sound by pulling decoded float packets from a source, converting them to the device's
 * format with an SDL stream, and writing the result to a sink that the output drains. fill does
 * this work and returns when the sink is full or the sound has ended, so it has to be called again
 * as the sink empties. Opening and seeking both go through restart, which starts a fresh sink; the
 * reported position is counted from the frames that sink has played.
 */
#include "audio/playback/now_playing.h"

#include <algorithm>
#include <cmath>

#include "audio/playback/sdl_library.h"
#include "platform/disk_spellings.h"

namespace velmara::playback {

namespace {

constexpr uint16_t kMostChannels = 8;  // what SDL converts; further channels are left out
// The converter is handed a decoded packet a slice at a time, each slice about this many frames
// at the device's rate, so what it holds stays small whatever the ratio of the two rates.
constexpr uint64_t kConvertedFramesPerPut = 4096;

uint64_t frames_per_put(uint32_t source_rate, uint32_t device_rate) {
  if (device_rate == 0) return kConvertedFramesPerPut;
  // From 44100 to 48000 Hz this gives 3763 source frames. The floor of 1 matters because a slice
  // of zero frames would keep fill looping without progress.
  return std::max<uint64_t>(1, kConvertedFramesPerPut * source_rate / device_rate);
}

// Keeps the first `keep` of every `channels` samples.
void keep_channels(std::vector<float>& samples, uint16_t channels, uint16_t keep) {
  std::size_t out = 0;
  // Compacts in place: out never passes the read position because keep is not above channels.
  // Going from 10 channels to 8, sample 10 moves to index 8. A partial last frame is dropped.
  for (std::size_t frame = 0; frame + channels <= samples.size(); frame += channels)
    for (uint16_t c = 0; c < keep; ++c) samples[out++] = samples[frame + c];
  samples.resize(out);
}

}  // namespace

NowPlaying::NowPlaying(AudioOutput& output, std::string path, PlaybackSource source,
                       _SDL_AudioStream* converter)
    : path_(std::move(path)),
      source_(std::move(source)),
      format_(output.format()),
      converter_(converter),
      start_offset_(source_.start_offset()),
      put_frames_(frames_per_put(source_.sample_rate(), format_.sample_rate)) {
  converted_.resize(std::max<std::size_t>(format_.frame_bytes, 1) * 4096);
}

void NowPlaying::FreeConverter::operator()(_SDL_AudioStream* converter) const {
  // The stream was made by SDL, so it has to be released by SDL rather than with delete.
  sdl().SDL_FreeAudioStream(converter);
}

Result<NowPlaying> NowPlaying::open(AudioOutput& output, std::string path, double start,
                                    std::shared_ptr<const std::atomic<bool>> abandoned) {
  // The sound keeps the page's text of its path; the file opened is the one the disk holds.
  auto source = PlaybackSource::open(platform::disk_path(path), std::max(start, 0.0), std::move(abandoned));
  if (!source) return tl::unexpected(source.error());
  const DeviceFormat& device = output.format();
  const auto channels = std::min(source->channels(), kMostChannels);
  SDL_AudioStream* converter = sdl().SDL_NewAudioStream(
      AUDIO_F32SYS, static_cast<Uint8>(channels), static_cast<int>(source->sample_rate()), device.sdl_format,
      static_cast<Uint8>(device.channels), static_cast<int>(device.sample_rate));
  if (converter == nullptr) return fail("Failed to create sink: {}", sdl().SDL_GetError());
  NowPlaying sound(output, std::move(path), std::move(*source), converter);
  sound.restart(output);
  return sound;
}

void NowPlaying::restart(AudioOutput& output) {
  // A new sink instead of an emptied one, since the callback may still be draining the old; its
  // played count also starts at zero, as seconds() needs.
  sink_ = std::make_shared<Sink>(format_, format_.sample_rate / 2);  // half a second ahead
  source_done_ = false;
  flushed_ = false;
  // Marks the current packet as used up, so fill decodes a new one instead of sending leftovers
  // from before a seek.
  put_at_ = samples_.size();
  // Filled before it is handed over, so the callback does not start on an empty ring.
  fill();
  output.play(sink_);
}

double NowPlaying::seconds() const {
  const double rate = format_.sample_rate == 0 ? 1.0 : static_cast<double>(format_.sample_rate);
  // After a seek to 30 s, 96000 frames played at 48000 Hz give 0 + 30 + 2 = 32 s. Padding silence
  // is not counted.
  return start_offset_ + base_ + static_cast<double>(sink_->frames_played()) / rate;
}

void NowPlaying::fill() {
  const std::size_t frame = std::max<uint32_t>(format_.frame_bytes, 1);
  const uint16_t channels = source_.channels();
  const std::size_t kept = std::max<uint16_t>(std::min(channels, kMostChannels), 1);
  // Converted output is taken before more input is put in, which keeps the converter's backlog
  // small.
  while (sink_->writable_bytes() >= frame) {
    const int available = sdl().SDL_AudioStreamAvailable(converter_.get());
    if (available > 0) {
      std::size_t want =
          std::min({static_cast<std::size_t>(available), sink_->writable_bytes(), converted_.size()});
      want -= want % frame;
      if (want == 0) break;
      const int got = sdl().SDL_AudioStreamGet(converter_.get(), converted_.data(), static_cast<int>(want));
      if (got <= 0) break;
      sink_->write({converted_.data(), static_cast<std::size_t>(got)});
      continue;
    }
    if (source_done_) {
      if (flushed_) {
        sink_->mark_source_ended();
        break;
      }
      // The converter can hold back a tail while resampling. Flushing releases it, and the sink is
      // marked ended only after that tail has been taken.
      sdl().SDL_AudioStreamFlush(converter_.get());
      flushed_ = true;
      continue;
    }
    if (put_at_ < samples_.size()) {
      // Counted in samples, not frames: 3763 stereo frames are 7526 samples.
      const std::size_t count = std::min<std::size_t>(samples_.size() - put_at_, put_frames_ * kept);
      if (sdl().SDL_AudioStreamPut(converter_.get(), samples_.data() + put_at_,
                                   static_cast<int>(count * sizeof(float))) != 0)
        source_done_ = true;
      put_at_ += count;
      continue;
    }
    if (!source_.next(samples_)) {
      source_done_ = true;
      continue;
    }
    if (channels > kMostChannels) keep_channels(samples_, channels, kMostChannels);
    put_at_ = 0;
  }
}

bool NowPlaying::seek(AudioOutput& output, double target) {
  if (!source_.seeks_in_place() || !source_.seek(target)) return false;
  // Drops audio converted from the old position, which would otherwise be heard first at the new
  // one.
  sdl().SDL_AudioStreamClear(converter_.get());
  // target is already a position in the whole sound, so the opening offset must not be added
  // again.
  start_offset_ = 0;
  base_ = target;
  restart(output);
  return true;
}

void NowPlaying::stop(AudioOutput& output) {
  // sink_ is kept, so seconds() still answers after a stop.
  output.play(nullptr);
}

}  // namespace velmara::playback
