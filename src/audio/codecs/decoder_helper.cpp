#include "audio/codecs/decoder_helper.h"

#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <optional>

#include "app/process_mode.h"
#include "audio/codecs/decoder_protocol.h"
#include "audio/codecs/ffmpeg_stream.h"

namespace velmara::codecs {
namespace {

// A chunk is sent once it holds this many samples (or the layout changes, or the stream ends):
// 128 KiB, which a socket holds whole, so the helper decodes on while the application reads;
// the first after an open or a seek once it holds any.
constexpr size_t kChunkSamples = 32 * 1024;
constexpr size_t kFirstChunkSamples = 1;
constexpr size_t kMaxDescriptors = 4;

int helper_socket = -1;

DecodeError error_of(DecodeFailure kind, std::string detail, bool unreachable = false) {
  return {kind, std::move(detail), unreachable, {}};
}

// Writes all of `bytes`; the application gone (or any other failure) ends the helper.
void send_all(const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(helper_socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(0);
    sent += static_cast<size_t>(n);
  }
}

void send_log(const char* line) {
  std::vector<uint8_t> out;
  append_text_frame(out, FrameType::Log, line);
  send_all(out);
}

class Helper {
 public:
  // Reads and answers asks until the socket closes.
  int serve() {
    for (;;) {
      auto frame = reader_.next();
      if (!frame) return 1;  // the application never sends a bad frame
      if (!*frame) {
        if (!receive()) return 0;
        continue;
      }
      answer(**frame);
    }
  }

 private:
  FrameReader reader_;
  std::deque<UniqueFd> descriptors_;  // received beside Open frames, in order
  std::optional<FfmpegStream> stream_;
  DecodedBlock packet_;
  size_t packet_used_ = 0;              // frames of `packet_` already sent
  std::optional<DecodeError> pending_;  // met after the frames of the chunk being filled
  bool ended_ = false;
  std::vector<uint8_t> out_;
  size_t chunk_frames_ = 0;  // in `prepared_out_`, being filled
  uint32_t chunk_rate_ = 0;
  uint16_t chunk_channels_ = 0;
  size_t chunk_target_ = kFirstChunkSamples;
  std::vector<uint8_t> prepared_out_;  // the answer to the next Read, when `prepared_`
  bool prepared_ = false;
  bool prepared_chunk_ = false;

  // More bytes (and descriptors) from the socket; false once it has closed.
  bool receive() {
    std::span<uint8_t> room = reader_.space(64 * 1024);
    iovec io{room.data(), room.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
      got = ::recvmsg(helper_socket, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        descriptors_.emplace_back(fd);
      }
    }
    reader_.commit(static_cast<size_t>(got));
    return true;
  }

  void reply_failed(const DecodeError& error) {
    out_.clear();
    append_failed(out_, error);
    send_all(out_);
  }

  void forget() {
    stream_.reset();
    packet_.samples = {};
    packet_used_ = 0;
    pending_.reset();
    ended_ = false;
    prepared_ = false;
    prepared_out_ = {};
    chunk_target_ = kFirstChunkSamples;
    ::malloc_trim(0);
  }

  void answer(const Frame& frame) {
    try {
      switch (frame.type) {
        case FrameType::Open:
          return open(frame.payload);
        case FrameType::Read:
          return read();
        case FrameType::Seek:
          return seek(frame.payload);
        case FrameType::Close:
          return forget();
        default:
          return reply_failed(error_of(DecodeFailure::DecoderError, "unexpected ask"));
      }
    } catch (const std::bad_alloc&) {
      forget();
      reply_failed(error_of(DecodeFailure::DecoderLost, kOutOfMemoryReason));
    }
  }

  void open(std::span<const uint8_t> payload) {
    forget();
    if (descriptors_.empty())
      return reply_failed(error_of(DecodeFailure::CouldNotOpen, "no file was handed over", true));
    UniqueFd fd = std::move(descriptors_.front());
    descriptors_.pop_front();
    auto hint = parse_text(payload);
    if (!hint) return reply_failed(error_of(DecodeFailure::CouldNotOpen, hint.error().message, true));
    struct stat facts {};
    if (::fstat(fd.get(), &facts) != 0)
      return reply_failed(error_of(DecodeFailure::CouldNotOpen, std::strerror(errno), true));
    auto opened = FfmpegStream::open(OpenedFile{std::move(fd), static_cast<uint64_t>(facts.st_size)}, *hint);
    if (!opened) return reply_failed(opened.error());
    stream_.emplace(std::move(*opened));
    out_.clear();
    append_opened(out_, {stream_->sample_rate(), stream_->channels(), stream_->frame_count()});
    send_all(out_);
  }

  void seek(std::span<const uint8_t> payload) {
    auto frame = parse_seek(payload);
    if (!stream_ || !frame) return reply_failed(error_of(DecodeFailure::DecoderError, "nothing to seek"));
    packet_used_ = packet_.frames();
    pending_.reset();
    ended_ = false;
    prepared_ = false;
    chunk_target_ = kFirstChunkSamples;
    if (auto moved = stream_->seek(*frame); !moved) return reply_failed(moved.error());
    out_.clear();
    append_frame(out_, FrameType::Seeked);
    send_all(out_);
  }

  // Sends the answer prepared for this Read (preparing it now if there is none), then prepares
  // the next one while the application works on this one.
  void read() {
    if (!stream_) return reply_failed(error_of(DecodeFailure::DecoderError, "nothing to read"));
    if (!prepared_) prepare();
    send_all(prepared_out_);
    prepared_ = false;
    if (prepared_chunk_) prepare();
  }

  // Joins packets of one layout into the next answer: a chunk, else the failure met (a failure met
  // with frames in hand waits for the answer after), else the end. The first chunk after an open
  // or a seek is small, so the first samples come soon.
  void prepare() {
    prepared_out_.clear();
    prepared_ = true;
    prepared_chunk_ = false;
    const size_t begun = begin_chunk(prepared_out_);
    try {
      fill_chunk();
    } catch (const std::bad_alloc&) {
      chunk_frames_ = 0;
      pending_ = error_of(DecodeFailure::DecoderLost, kOutOfMemoryReason);
    }
    if (chunk_frames_ > 0) {
      finish_chunk(prepared_out_, begun, chunk_rate_, chunk_channels_, chunk_frames_);
      prepared_chunk_ = true;
    } else if (pending_) {
      prepared_out_.clear();
      append_failed(prepared_out_, *pending_);
      pending_.reset();
    } else {
      prepared_out_.clear();
      append_frame(prepared_out_, FrameType::End);
    }
    chunk_target_ = kChunkSamples;
  }

  // Appends the samples of the next packets of one layout to `prepared_out_`.
  void fill_chunk() {
    chunk_frames_ = 0;
    const size_t frame_limit_bytes = kMaxFramePayload - kChunkHeadSize;
    for (;;) {
      if (packet_used_ < packet_.frames()) {
        if (chunk_frames_ > 0 && (packet_.sample_rate != chunk_rate_ || packet_.channels != chunk_channels_))
          return;
        chunk_rate_ = packet_.sample_rate;
        chunk_channels_ = packet_.channels;
        const size_t frame_bytes = sizeof(float) * chunk_channels_;
        const size_t take =
            std::min(frame_limit_bytes / frame_bytes - chunk_frames_, packet_.frames() - packet_used_);
        const size_t at = prepared_out_.size();
        prepared_out_.resize(at + take * frame_bytes);
        std::memcpy(prepared_out_.data() + at, packet_.samples.data() + packet_used_ * chunk_channels_,
                    take * frame_bytes);
        packet_used_ += take;
        chunk_frames_ += take;
        if (chunk_frames_ * chunk_channels_ >= chunk_target_ || packet_used_ < packet_.frames()) return;
        continue;
      }
      if (pending_ || ended_) return;
      auto more = stream_->read(packet_);
      packet_used_ = 0;
      if (!more) {
        pending_ = more.error();
        packet_.samples.clear();
      } else if (!*more) {
        ended_ = true;
      }
    }
  }
};

}  // namespace

int run_decoder_helper(int socket) {
  helper_socket = socket;
  route_ffmpeg_log(&send_log);
  return Helper().serve();
}

}  // namespace velmara::codecs

namespace velmara::codecs {

void serve_decoder_if_asked(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], app::kDecoderArgument) == 0) std::exit(run_decoder_helper());
}

}  // namespace velmara::codecs
