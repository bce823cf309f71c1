// FFmpeg behind one seam: libavformat for containers, libavcodec for decoding, libswresample to
// convert decoded frames to interleaved float (packed float is copied, planar float interleaved).
// The libraries are loaded when the first stream opens (in a decoder helper); no executable links them.
#include "audio/codecs/ffmpeg_stream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "audio/codecs/file_image.h"
#include "audio/codecs/hidden_metadata.h"
#include "core/result.h"
#include "platform/shared_library.h"

namespace velmara::codecs {
namespace {

// FFmpeg's libraries are loaded at the first file that needs them, never at start-up: they and
// what they need are a large part of a start-up's mapping. Each list names one library's functions.
#define VELMARA_AVUTIL_FUNCTIONS(F) \
  F(av_strerror)                    \
  F(av_log_set_callback)            \
  F(av_log_format_line2)            \
  F(av_channel_layout_uninit)       \
  F(av_channel_layout_compare)      \
  F(av_channel_layout_copy)         \
  F(av_rescale_q)                   \
  F(av_malloc)                      \
  F(av_free)                        \
  F(av_freep)                       \
  F(av_frame_alloc)                 \
  F(av_frame_free)                  \
  F(av_frame_unref)

#define VELMARA_AVCODEC_FUNCTIONS(F) \
  F(avcodec_free_context)            \
  F(av_packet_free)                  \
  F(av_packet_alloc)                 \
  F(av_packet_unref)                 \
  F(avcodec_find_decoder)            \
  F(avcodec_get_name)                \
  F(avcodec_alloc_context3)          \
  F(avcodec_parameters_to_context)   \
  F(avcodec_open2)                   \
  F(avcodec_receive_frame)           \
  F(avcodec_send_packet)             \
  F(avcodec_flush_buffers)

#define VELMARA_AVFORMAT_FUNCTIONS(F) \
  F(avformat_close_input)             \
  F(avio_context_free)                \
  F(avio_alloc_context)               \
  F(avformat_alloc_context)           \
  F(avformat_open_input)              \
  F(avformat_find_stream_info)        \
  F(av_find_best_stream)              \
  F(av_read_frame)                    \
  F(av_seek_frame)

#define VELMARA_SWRESAMPLE_FUNCTIONS(F) \
  F(swr_free)                           \
  F(swr_alloc_set_opts2)                \
  F(swr_init)                           \
  F(swr_convert)

// Each list of names is expanded twice, here to declare the members and in bind_ffmpeg to fill
// them. A function called through ffmpeg() has to stand in one of the lists.
struct Ffmpeg {
  VELMARA_AVUTIL_FUNCTIONS(VELMARA_DECLARE_FUNCTION)
  VELMARA_AVCODEC_FUNCTIONS(VELMARA_DECLARE_FUNCTION)
  VELMARA_AVFORMAT_FUNCTIONS(VELMARA_DECLARE_FUNCTION)
  VELMARA_SWRESAMPLE_FUNCTIONS(VELMARA_DECLARE_FUNCTION)
};

// The major number comes from the headers compiled against. It has to match, because fields of
// AVFrame, AVStream and others are read directly and their layout may change between majors.
Result<platform::SharedLibrary> open_ffmpeg_library(std::string_view name, int major) {
  return platform::SharedLibrary::open(fmt::format("lib{}.so.{}", name, major));
}

// Opened in the order they need each other.
Result<Ffmpeg> bind_ffmpeg() {
  Ffmpeg table;
  auto library = open_ffmpeg_library("avutil", LIBAVUTIL_VERSION_MAJOR);
  if (!library) return tl::unexpected(library.error());
  VELMARA_AVUTIL_FUNCTIONS(VELMARA_BIND_FUNCTION)
  library = open_ffmpeg_library("swresample", LIBSWRESAMPLE_VERSION_MAJOR);
  if (!library) return tl::unexpected(library.error());
  VELMARA_SWRESAMPLE_FUNCTIONS(VELMARA_BIND_FUNCTION)
  library = open_ffmpeg_library("avcodec", LIBAVCODEC_VERSION_MAJOR);
  if (!library) return tl::unexpected(library.error());
  VELMARA_AVCODEC_FUNCTIONS(VELMARA_BIND_FUNCTION)
  library = open_ffmpeg_library("avformat", LIBAVFORMAT_VERSION_MAJOR);
  if (!library) return tl::unexpected(library.error());
  VELMARA_AVFORMAT_FUNCTIONS(VELMARA_BIND_FUNCTION)
  return table;
}

// Loads the libraries once; every later call gives the same table or the same failure.
const Result<Ffmpeg>& load_ffmpeg() {
  // A function's static is initialized once even when threads race to it: the others wait here. A
  // failure is kept too, so the libraries are not tried again in this process.
  static const Result<Ffmpeg> loaded = bind_ffmpeg();
  return loaded;
}

// The table, once a stream has been opened (which loads it).
const Ffmpeg& ffmpeg() {
  // The result is dereferenced without a check, so a caller must know that loading succeeded.
  // FfmpegStream::open and route_ffmpeg_log test load_ffmpeg first.
  return *load_ffmpeg();
}

std::string av_error_text(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  // The return value can be ignored: for a code it does not know, av_strerror still writes a
  // generic message.
  ffmpeg().av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

tl::unexpected<DecodeError> failure(DecodeFailure kind, std::string detail = {}) {
  return tl::unexpected(DecodeError{kind, std::move(detail), false, {}});
}

// FFmpeg's code `code` as a failure of `kind`; an allocation it could not make is the helper's
// memory limit, whatever step met it.
tl::unexpected<DecodeError> av_failure(DecodeFailure kind, int code) {
  // The caller's kind gives way here: CouldNotOpen with AVERROR(ENOMEM) is reported as
  // DecoderLost.
  if (code == AVERROR(ENOMEM)) return failure(DecodeFailure::DecoderLost, kOutOfMemoryReason);
  return failure(kind, av_error_text(code));
}

// The file changed under the reader, which says nothing of its content.
tl::unexpected<DecodeError> shrank_failure() {
  auto failed = failure(DecodeFailure::ReadError, kShortReadText);
  failed.value().file_unreachable = true;
  return failed;
}

// FFmpeg passes the system's errors on as AVERROR(errno); its own codes are tags far beyond.
bool is_system_error(int code) {
  // On Linux AVERROR(EIO) is -5 and passes, while AVERROR_EOF is -541478725 and does not.
  return code < 0 && code > -4096;
}

// Set by route_ffmpeg_log; while it is null, lines are dropped. The text passed lives in the
// callback's stack buffer, so a sink must copy what it wants to keep.
void (*log_sink)(const char* line) = nullptr;

void forward_library_log(void* context, int level, const char* format, va_list args) {
  // FFmpeg's levels grow as messages matter less: a warning is 24 and passes, information is 32
  // and is dropped.
  if (level > AV_LOG_WARNING || log_sink == nullptr) return;
  char line[1024];
  // Read and written by av_log_format_line2. Starting at 1 on each call gives every message its
  // context's name in front.
  int prefix = 1;
  ffmpeg().av_log_format_line2(context, level, format, args, line, sizeof line, &prefix);
  size_t length = std::strlen(line);
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = '\0';
  log_sink(line);
}

// FFmpeg's free functions take the pointer's address to null it, so these deleters pass their own
// parameter's.
struct FormatCloser {
  void operator()(AVFormatContext* context) const { ffmpeg().avformat_close_input(&context); }
};
struct CodecFreer {
  void operator()(AVCodecContext* context) const { ffmpeg().avcodec_free_context(&context); }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { ffmpeg().av_packet_free(&packet); }
};
struct FrameFreer {
  void operator()(AVFrame* frame) const { ffmpeg().av_frame_free(&frame); }
};
struct ResamplerFreer {
  void operator()(SwrContext* context) const { ffmpeg().swr_free(&context); }
};
struct IoFreer {
  void operator()(AVIOContext* context) const {
    // avio_context_free leaves the buffer alone, so it is freed first, while the context can still
    // be read. It is taken from the context because FFmpeg may have replaced the one allocated in
    // open.
    ffmpeg().av_freep(&context->buffer);
    ffmpeg().avio_context_free(&context);
  }
};

// FFmpeg reads the descriptor that was opened and checked, by offset, so the file decoded is the
// one checked and it is opened once. It is shown the file from `hidden.start` to `hidden.end`,
// with metadata too large to hand it renamed so that it steps over it. An end before the size at
// opening means the file shrank while read: FFmpeg sees the end of its input, and the stream
// fails once FFmpeg stops there.
struct FileReader {
  UniqueFd fd;
  HiddenMetadata hidden;
  int64_t size = 0;  // shown, when opened
  // Counted from the start of what is shown, not of the file: with hidden.start at 128, position
  // 100 is the file's byte 228.
  int64_t position = 0;
  // Once set it stays set, so that open and read can still name the shrink as the cause after
  // FFmpeg has returned some other error.
  bool shrank = false;

  static int read(void* opaque, uint8_t* buffer, int size) {
    auto& self = *static_cast<FileReader*>(opaque);
    // A seek may leave the position past the end, hence the comparison with >=. The end is
    // reported as AVERROR_EOF, since FFmpeg does not take 0 for it.
    if (self.position >= self.size) return AVERROR_EOF;
    // With 1000 bytes shown and the position at 900, a request for 65536 becomes 100, so bytes
    // hidden after the end are not handed over.
    const size_t wanted = static_cast<size_t>(std::min<int64_t>(size, self.size - self.position));
    for (;;) {
      const ssize_t got =
          ::pread(self.fd.get(), buffer, wanted, static_cast<off_t>(self.hidden.start) + self.position);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return AVERROR(errno);
      // The position is still below the size taken at opening, so an end of file here can only
      // mean that the file became shorter.
      if (got == 0) {
        self.shrank = true;
        return AVERROR_EOF;
      }
      // The offset passed is that of the buffer's first byte, so this comes before the position
      // moves on.
      self.hidden.apply(static_cast<uint64_t>(self.position), {buffer, static_cast<size_t>(got)});
      self.position += got;
      return static_cast<int>(got);
    }
  }

  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto& self = *static_cast<FileReader*>(opaque);
    // AVSEEK_FORCE is a flag that can be added to any of the modes, so it is masked off before
    // they are compared.
    switch (whence & ~AVSEEK_FORCE) {
      // A question, not a move: the size is returned and the position stays.
      case AVSEEK_SIZE:
        return self.size;
      case SEEK_SET:
        break;
      case SEEK_CUR:
        offset += self.position;
        break;
      case SEEK_END:
        // With 1000 bytes shown, an offset of -128 from the end gives position 872.
        offset += self.size;
        break;
      default:
        return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    self.position = offset;
    return offset;
  }
};

constexpr int kReadBufferSize = 64 * 1024;

}  // namespace

void route_ffmpeg_log(void (*sink)(const char* line)) {
  // Stored before the callback is installed, so the first line already finds it. If the libraries
  // cannot be loaded, the sink is kept but no callback is set.
  log_sink = sink;
  if (const auto& loaded = load_ffmpeg(); loaded) ffmpeg().av_log_set_callback(&forward_library_log);
}

// All that one open stream holds. Packets go from the container to the decoder, its frames through
// convert into the caller's block, and apply_skip trims that block after a seek.
struct FfmpegStream::State {
  // Declared before the container, which reads through them, so they are freed after it.
  std::unique_ptr<FileReader> reader;
  std::unique_ptr<AVIOContext, IoFreer> io;
  std::unique_ptr<AVFormatContext, FormatCloser> format;
  std::unique_ptr<AVCodecContext, CodecFreer> decoder;
  // This initializer and the next call through the table, so the libraries must be loaded before a
  // State is made. A null from either is caught at the end of open.
  std::unique_ptr<AVPacket, PacketFreer> packet{ffmpeg().av_packet_alloc()};
  std::unique_ptr<AVFrame, FrameFreer> frame{ffmpeg().av_frame_alloc()};
  std::unique_ptr<SwrContext, ResamplerFreer> resampler;
  // The resampler fields record the input it was built for; convert compares each frame with them.
  int resampler_format = -1;
  AVChannelLayout resampler_layout{};
  int resampler_rate = 0;
  int stream_index = -1;
  // Borrowed from the container, which owns its streams.
  AVStream* stream = nullptr;
  bool flushing = false;  // end of the container reached, draining the decoder
  // Makes next return false without touching FFmpeg, until a seek clears it.
  bool finished = false;
  std::optional<int64_t> skip_to;  // after a seek: drop samples before this one (track rate)

  // The layout can own a heap-allocated channel map, which no smart pointer here would free.
  ~State() { ffmpeg().av_channel_layout_uninit(&resampler_layout); }

  // The next decoded packet, as FfmpegStream::read gives it.
  tl::expected<bool, DecodeError> next(DecodedBlock& block);

  tl::expected<void, DecodeError> convert(DecodedBlock& block) {
    AVFrame* f = frame.get();
    const int channels = f->ch_layout.nb_channels;
    const int frames = f->nb_samples;
    block.channels = static_cast<uint16_t>(channels);
    // The decoder's own rate is the packet's: a first frame can carry the rate the container's
    // probe settled on (MPEG audio whose rate changes later in a short file).
    block.sample_rate =
        static_cast<uint32_t>(decoder->sample_rate > 0 ? decoder->sample_rate : f->sample_rate);
    block.samples.resize(static_cast<size_t>(frames) * static_cast<size_t>(channels));
    // An empty frame is no error: the block is left without samples and next goes on to the
    // following frame.
    if (channels <= 0 || frames <= 0) {
      block.samples.clear();
      return {};
    }
    // Already the block's own layout, all in the first plane: 1024 frames of stereo are 2048
    // floats, or 8192 bytes.
    if (f->format == AV_SAMPLE_FMT_FLT) {
      std::memcpy(block.samples.data(), f->data[0], block.samples.size() * sizeof(float));
      return {};
    }
    if (f->format == AV_SAMPLE_FMT_FLTP) {
      float* out = block.samples.data();
      for (int c = 0; c < channels; ++c) {
        // The data array has room for only 8 planes; extended_data reaches the channels beyond
        // them as well.
        const float* in = reinterpret_cast<const float*>(f->extended_data[c]);
        // Frame i of channel c lands at i × channels + c: in stereo, frame 3 of the second channel
        // is sample 7.
        for (int i = 0; i < frames; ++i) out[static_cast<size_t>(i) * channels + c] = in[i];
      }
      return {};
    }
    // Built at the first frame that is not float, and again when the format, rate or layout
    // changes in mid-stream.
    if (!resampler || resampler_format != f->format || resampler_rate != f->sample_rate ||
        ffmpeg().av_channel_layout_compare(&resampler_layout, &f->ch_layout) != 0) {
      // Rate and layout are the same on both sides, so only the sample format is converted and the
      // block's room for `frames` frames is enough.
      SwrContext* raw = nullptr;
      int made =
          ffmpeg().swr_alloc_set_opts2(&raw, &f->ch_layout, AV_SAMPLE_FMT_FLT, f->sample_rate, &f->ch_layout,
                                       static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
      // Owned before the checks, so a context that fails to initialize is still freed.
      resampler.reset(raw);
      if (made < 0 || (made = ffmpeg().swr_init(raw)) < 0)
        return av_failure(DecodeFailure::DecoderError, made);
      resampler_format = f->format;
      resampler_rate = f->sample_rate;
      ffmpeg().av_channel_layout_uninit(&resampler_layout);
      // A copy of its own, because the frame's layout goes when next releases the frame.
      ffmpeg().av_channel_layout_copy(&resampler_layout, &f->ch_layout);
    }
    // Packed output has a single plane, whatever the number of channels.
    uint8_t* out[] = {reinterpret_cast<uint8_t*>(block.samples.data())};
    int converted = ffmpeg().swr_convert(resampler.get(), out, frames,
                                         const_cast<const uint8_t**>(f->extended_data), frames);
    if (converted < 0) return av_failure(DecodeFailure::DecoderError, converted);
    // swr_convert counts frames per channel, so the block is cut to what was really written.
    block.samples.resize(static_cast<size_t>(converted) * static_cast<size_t>(channels));
    return {};
  }

  // Drops what lies before the seek target from the block just converted.
  void apply_skip(DecodedBlock& block) {
    if (!skip_to || block.channels == 0) return;
    int64_t start = frame->best_effort_timestamp;
    // Without a timestamp there is no telling how far the target is, so the skip is given up and
    // playback starts with this frame.
    if (start == AV_NOPTS_VALUE) {
      skip_to.reset();
      return;
    }
    // From the track's time base to samples: 500 in units of 1/1000 s is 22050 at 44100 Hz.
    start = ffmpeg().av_rescale_q(start, stream->time_base, AVRational{1, decoder->sample_rate});
    // With the target at 48000 and a frame of 1024 starting at 47104, 896 are dropped and 128
    // kept.
    int64_t drop = *skip_to - start;
    if (drop <= 0) {
      skip_to.reset();
      return;
    }
    // A frame wholly before the target is dropped whole. The block is then empty, skip_to stays,
    // and next decodes another.
    size_t dropped = std::min(static_cast<size_t>(drop), block.frames());
    block.samples.erase(block.samples.begin(),
                        block.samples.begin() + static_cast<long>(dropped * block.channels));
    if (!block.samples.empty()) skip_to.reset();
  }
};

FfmpegStream::FfmpegStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defaulted here, not in the header, because destroying the
// unique_ptr needs the complete State.
FfmpegStream::FfmpegStream(FfmpegStream&&) noexcept = default;
FfmpegStream& FfmpegStream::operator=(FfmpegStream&&) noexcept = default;
FfmpegStream::~FfmpegStream() = default;

// Builds the chain from the bottom up: descriptor, reader, I/O context, container, track, decoder.
// A return on the way frees what was made so far through its owner.
tl::expected<FfmpegStream, DecodeError> FfmpegStream::open(OpenedFile file,
                                                           const std::filesystem::path& hint) {
  // Has to come first: making a State already calls FFmpeg.
  if (const auto& loaded = load_ffmpeg(); !loaded)
    return failure(DecodeFailure::DecoderError, loaded.error().message);
  // A plain copy of the number for the planning reads; ownership moves to the FileReader only
  // after them.
  const int fd = file.fd.get();
  auto hidden = plan_hidden_metadata(
      [fd](uint64_t offset, uint8_t* out, size_t count) { return pread_some(fd, offset, out, count); },
      file.size);
  if (!hidden) {
    auto failed = failure(DecodeFailure::ReadError, hidden.error().message);
    failed.value().file_unreachable = true;
    return failed;
  }
  // What FFmpeg takes for the whole file: a start of 100 and an end of 900 show 800 bytes. It is
  // capped below because FFmpeg's offsets are signed.
  const uint64_t shown = hidden->end - hidden->start;
  auto state = std::make_unique<State>();
  state->reader = std::make_unique<FileReader>(
      FileReader{std::move(file.fd), std::move(*hidden),
                 static_cast<int64_t>(std::min<uint64_t>(shown, INT64_MAX)), 0, false});
  // Must come from av_malloc, since FFmpeg may free or replace the buffer itself.
  auto* buffer = static_cast<unsigned char*>(ffmpeg().av_malloc(kReadBufferSize));
  if (buffer == nullptr) return av_failure(DecodeFailure::CouldNotOpen, AVERROR(ENOMEM));
  // FFmpeg keeps the reader's raw address, which is why the reader lives on the heap: moving the
  // stream does not move it. The 0 and the null callback make the context read-only.
  state->io.reset(ffmpeg().avio_alloc_context(buffer, kReadBufferSize, 0, state->reader.get(),
                                              &FileReader::read, nullptr, &FileReader::seek));
  if (!state->io) {
    // No context took the buffer over, so nothing else would free it.
    ffmpeg().av_free(buffer);
    return av_failure(DecodeFailure::CouldNotOpen, AVERROR(ENOMEM));
  }
  AVFormatContext* raw = ffmpeg().avformat_alloc_context();
  if (raw == nullptr) return av_failure(DecodeFailure::CouldNotOpen, AVERROR(ENOMEM));
  raw->pb = state->io.get();
  // Tells FFmpeg that the I/O context is the caller's, so closing the container leaves it to
  // IoFreer.
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  // On failure this frees the context and nulls `raw`, so the State takes ownership only after
  // success.
  int opened = ffmpeg().avformat_open_input(&raw, hint.c_str(), nullptr, nullptr);
  if (opened < 0 && state->reader->shrank) return shrank_failure();
  if (opened < 0) return av_failure(DecodeFailure::UnrecognizedFormat, opened);
  state->format.reset(raw);
  int found = ffmpeg().avformat_find_stream_info(raw, nullptr);
  // Tested even when the probe succeeded, because its facts would then rest on a file cut short.
  if (state->reader->shrank) return shrank_failure();
  if (found < 0) return av_failure(DecodeFailure::UnrecognizedFormat, found);

  const AVCodec* codec = nullptr;
  int index = ffmpeg().av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (index == AVERROR_STREAM_NOT_FOUND) return failure(DecodeFailure::NoAudioTrack);
  if (index < 0 && index != AVERROR_DECODER_NOT_FOUND) return failure(DecodeFailure::NoAudioTrack);
  // There is audio but no decoder for it. A track is still chosen, so that the failure below can
  // name its codec.
  if (index == AVERROR_DECODER_NOT_FOUND) {
    for (unsigned i = 0; i < raw->nb_streams; ++i)
      if (raw->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) index = static_cast<int>(i);
  }
  state->stream_index = index;
  state->stream = raw->streams[index];
  AVCodecParameters* parameters = state->stream->codecpar;
  // Later conversions divide by this rate, and frame_count relies on it being positive.
  if (parameters->sample_rate <= 0) return failure(DecodeFailure::UnknownSampleRate);
  if (!codec) codec = ffmpeg().avcodec_find_decoder(parameters->codec_id);
  if (!codec)
    return failure(DecodeFailure::UnsupportedCodec, ffmpeg().avcodec_get_name(parameters->codec_id));

  state->decoder.reset(ffmpeg().avcodec_alloc_context3(codec));
  if (!state->decoder) return av_failure(DecodeFailure::UnsupportedCodec, AVERROR(ENOMEM));
  if (int copied = ffmpeg().avcodec_parameters_to_context(state->decoder.get(), parameters); copied < 0)
    return av_failure(DecodeFailure::UnsupportedCodec, copied);
  state->decoder->thread_count = 1;  // files decode in parallel on the pool, one thread each
  // The decoder needs the unit of the packets' timestamps to correct them when it trims samples,
  // and apply_skip relies on those timestamps.
  state->decoder->pkt_timebase = state->stream->time_base;
  if (int ready = ffmpeg().avcodec_open2(state->decoder.get(), codec, nullptr); ready < 0)
    return av_failure(DecodeFailure::UnsupportedCodec, ready);
  if (!state->packet || !state->frame) return av_failure(DecodeFailure::DecoderError, AVERROR(ENOMEM));
  return FfmpegStream(std::move(state));
}

// The rate the container declares. A block carries the decoder's rate, which can differ.
uint32_t FfmpegStream::sample_rate() const {
  return static_cast<uint32_t>(state_->stream->codecpar->sample_rate);
}

uint16_t FfmpegStream::channels() const {
  int declared = state_->stream->codecpar->ch_layout.nb_channels;
  return static_cast<uint16_t>(declared > 0 ? declared : 1);
}

std::optional<uint64_t> FfmpegStream::frame_count() const {
  const AVStream* stream = state_->stream;
  if (stream->duration == AV_NOPTS_VALUE || stream->duration < 0) return std::nullopt;
  // A duration of 900000 in units of 1/90000 s is 10 seconds, or 480000 frames at 48000 Hz.
  return static_cast<uint64_t>(ffmpeg().av_rescale_q(stream->duration, stream->time_base,
                                                     AVRational{1, stream->codecpar->sample_rate}));
}

tl::expected<bool, DecodeError> FfmpegStream::read(DecodedBlock& block) {
  auto more = state_->next(block);
  // A packet cut short by the shrink fails to decode: the shrink is the cause.
  if (!more && state_->reader->shrank) return shrank_failure();
  return more;
}

// Asks the decoder for a frame first and feeds it a packet only when it has none, because one
// packet can hold several frames. Each turn of the loop gives a block, feeds the decoder, skips
// something or ends.
tl::expected<bool, DecodeError> FfmpegStream::State::next(DecodedBlock& block) {
  State& s = *this;
  while (!s.finished) {
    int received = ffmpeg().avcodec_receive_frame(s.decoder.get(), s.frame.get());
    if (received == 0) {
      auto converted = s.convert(block);
      if (converted) s.apply_skip(block);  // reads the frame's timestamp: before the frame is released
      ffmpeg().av_frame_unref(s.frame.get());
      if (!converted) return tl::unexpected(converted.error());
      // The frame was empty or lay wholly before a seek's target. Going on keeps the promise that
      // true comes with samples.
      if (block.samples.empty()) continue;
      return true;
    }
    if (received == AVERROR_EOF) {
      s.finished = true;
      break;
    }
    // Neither flag is set, so a caller that calls again goes on with what follows the damage.
    if (received == AVERROR_INVALIDDATA) return av_failure(DecodeFailure::DamagedAudio, received);
    if (received != AVERROR(EAGAIN)) return av_failure(DecodeFailure::DecoderError, received);
    // The decoder asks for input after the last packet was sent; there is none left, so this is
    // the end.
    if (s.flushing) {
      s.finished = true;
      break;
    }

    int got = ffmpeg().av_read_frame(s.format.get(), s.packet.get());
    // Comes before the test for the end, because FileReader reports a shrunken file as an end and
    // the track would seem complete.
    if (got < 0 && s.reader->shrank) return shrank_failure();
    if (got == AVERROR_EOF) {
      s.flushing = true;
      // A null packet starts draining: the frames the decoder still holds come out in the next
      // turns.
      ffmpeg().avcodec_send_packet(s.decoder.get(), nullptr);
      continue;
    }
    if (got < 0) {
      auto failed = av_failure(DecodeFailure::ReadError, got);
      failed.value().file_unreachable = is_system_error(got);
      return failed;
    }
    // Packets of other tracks, such as a cover picture, are released unread.
    if (s.packet->stream_index != s.stream_index) {
      ffmpeg().av_packet_unref(s.packet.get());
      continue;
    }
    int sent = ffmpeg().avcodec_send_packet(s.decoder.get(), s.packet.get());
    // The decoder holds its own reference to what it needs, so the packet is released whatever the
    // result.
    ffmpeg().av_packet_unref(s.packet.get());
    if (sent == AVERROR_INVALIDDATA) return av_failure(DecodeFailure::DamagedAudio, sent);
    if (sent < 0 && sent != AVERROR(EAGAIN)) return av_failure(DecodeFailure::DecoderError, sent);
  }
  block.samples.clear();
  return false;
}

tl::expected<void, DecodeError> FfmpegStream::seek(uint64_t frame) {
  State& s = *state_;
  // The same choice of rate as in convert, so the target counts the same frames as the blocks.
  int rate = s.decoder->sample_rate > 0 ? s.decoder->sample_rate : s.stream->codecpar->sample_rate;
  // Frame 48000 at 48000 Hz is 90000 in a time base of 1/90000.
  int64_t target =
      ffmpeg().av_rescale_q(static_cast<int64_t>(frame), AVRational{1, rate}, s.stream->time_base);
  // Lands at or before the target, since a container can only be entered at certain packets;
  // apply_skip drops the difference. On failure the flags and any pending skip stay as they were.
  int moved = ffmpeg().av_seek_frame(s.format.get(), s.stream_index, target, AVSEEK_FLAG_BACKWARD);
  if (moved < 0) return av_failure(DecodeFailure::ReadError, moved);
  // Discards frames from the old position and ends draining; a decoder that has been sent the null
  // packet takes no more input until it is flushed.
  ffmpeg().avcodec_flush_buffers(s.decoder.get());
  s.flushing = false;
  s.finished = false;
  s.skip_to = static_cast<int64_t>(frame);
  return {};
}

}  // namespace velmara::codecs
