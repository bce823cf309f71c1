// The application's side of the wall: each AudioStream leases a decoder helper, hands it the file
// it opened and checked, and reads the helper's answers with bounds and a time limit. A helper
// that dies, passes a limit, stalls or answers out of turn fails the stream with DecoderLost and
// is ended; one that finished its file goes back to the pool.
#include "audio/codecs/decode_any.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "audio/codecs/decoder_process.h"
#include "audio/codecs/decoder_protocol.h"
#include "audio/codecs/file_image.h"
#include "logging/log.h"
#include "text/utf8.h"

namespace velmara::codecs {
namespace {

// CPU time a helper may spend opening a file, and decoding one beyond the time per second of
// audio (decoding runs far faster than real time, under a sanitizer too).
constexpr double kOpenCpuSeconds = 10;
constexpr double kCpuPerAudioSecond = 1.0 / 8;
// A file whose length is not stated is allowed time by its bytes, as if it held 32 kbit/s.
constexpr double kUnstatedBytesPerSecond = 4000;
// How long a helper may go without a byte of its answer before it counts as stalled.
constexpr auto kNoAnswerTime = std::chrono::seconds(30);
// What one receive takes at the most (a chunk and its heads).
constexpr size_t kReceiveBytes = 132 * 1024;
// How often a wait asks the stream's stop check.
constexpr int kStopCheckMilliseconds = 50;

tl::unexpected<DecodeError> failure(DecodeFailure kind, std::string detail = {}) {
  return tl::unexpected(DecodeError{kind, std::move(detail), false, {}});
}

}  // namespace

std::string DecodeError::text() const {
  switch (kind) {
    case DecodeFailure::CouldNotOpen:
      return "could not open: " + detail;
    case DecodeFailure::UnrecognizedFormat:
      return "unrecognized format: " + detail;
    case DecodeFailure::NoAudioTrack:
      return "no audio track";
    case DecodeFailure::UnknownSampleRate:
      return "unknown sample rate";
    case DecodeFailure::UnsupportedCodec:
      return "unsupported codec: " + detail;
    case DecodeFailure::ReadError:
      return "read error: " + detail;
    case DecodeFailure::DamagedAudio:
      return "damaged audio: " + detail;
    case DecodeFailure::DecoderError:
      return "decoder error: " + detail;
    case DecodeFailure::DecoderLost:
      return fmt::format("{} could not be decoded ({})", name, detail);
    case DecodeFailure::Stopped:
      return "stopped";
  }
  return detail;
}

struct AudioStream::State {
  std::optional<DecoderProcess> helper;
  FrameReader reader;
  StopCheck stop;
  std::string name;
  uint64_t file_size = 0;
  StreamFacts facts;
  std::optional<DecodeError> gone;  // once the helper has been ended, every call's failure
  std::vector<uint8_t> out;

  ~State() {
    if (!helper) return;
    out.clear();
    append_frame(out, FrameType::Close);
    if (send(out)) release_decoder(std::move(*helper));
  }

  tl::unexpected<DecodeError> lose(DecodeFailure kind, std::string reason, bool unreachable = false) {
    helper.reset();  // ends it
    gone = DecodeError{kind, std::move(reason), unreachable, name};
    return tl::unexpected(*gone);
  }

  // The helper's reason for going, once its socket failed.
  tl::unexpected<DecodeError> lost() {
    std::string reason = helper->reason_gone();
    return lose(DecodeFailure::DecoderLost, std::move(reason));
  }

  bool send(const std::vector<uint8_t>& bytes, int descriptor = -1) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      iovec io{const_cast<uint8_t*>(bytes.data()) + sent, bytes.size() - sent};
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      if (descriptor >= 0 && sent == 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &descriptor, sizeof(int));
      }
      const ssize_t n = ::sendmsg(helper->socket(), &message, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Sends an ask and waits for its answer (Log frames go to the log on the way).
  tl::expected<Frame, DecodeError> ask(int descriptor = -1) {
    if (gone) return tl::unexpected(*gone);
    if (!send(out, descriptor)) return lost();
    auto last_byte = std::chrono::steady_clock::now();
    for (;;) {
      auto frame = reader.next();
      if (!frame) return lose(DecodeFailure::DecoderLost, frame.error().message);
      if (*frame && (*frame)->type == FrameType::Log) {
        auto line = parse_text((*frame)->payload);
        if (!line) return lose(DecodeFailure::DecoderLost, line.error().message);
        logging::logger(logging::kDecoderTarget).warn("{}", *line);
        continue;
      }
      if (*frame) return **frame;
      if (stop && stop()) return lose(DecodeFailure::Stopped, {});
      if (std::chrono::steady_clock::now() - last_byte > kNoAnswerTime)
        return lose(DecodeFailure::DecoderLost, kNoAnswerReason, true);
      pollfd watched{helper->socket(), POLLIN, 0};
      const int ready = ::poll(&watched, 1, kStopCheckMilliseconds);
      if (ready < 0 && errno != EINTR) return lost();
      if (ready <= 0) continue;
      std::span<uint8_t> room = reader.space(kReceiveBytes);
      ssize_t got;
      do {
        got = ::recv(helper->socket(), room.data(), room.size(), 0);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return lost();
      reader.commit(static_cast<size_t>(got));
      last_byte = std::chrono::steady_clock::now();
    }
  }

  // A Failed answer as the stream's failure; anything but `expected` and Failed is garbled.
  tl::unexpected<DecodeError> refused(const Frame& frame) {
    if (frame.type != FrameType::Failed) return lose(DecodeFailure::DecoderLost, kGarbledReason);
    auto error = parse_failed(frame.payload);
    if (!error) return lose(DecodeFailure::DecoderLost, error.error().message);
    error->name = name;
    if (error->kind == DecodeFailure::DecoderLost || error->kind == DecodeFailure::Stopped) {
      return lose(DecodeFailure::DecoderLost, error->detail);
    }
    return tl::unexpected(std::move(*error));
  }

  double decode_allowance() const {
    double seconds = static_cast<double>(file_size) / kUnstatedBytesPerSecond;
    if (facts.frame_count)
      seconds = static_cast<double>(*facts.frame_count) / static_cast<double>(facts.sample_rate);
    return kOpenCpuSeconds + seconds * kCpuPerAudioSecond;
  }
};

AudioStream::AudioStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioStream::AudioStream(AudioStream&&) noexcept = default;
AudioStream& AudioStream::operator=(AudioStream&&) noexcept = default;
AudioStream::~AudioStream() = default;

tl::expected<AudioStream, DecodeError> AudioStream::open(const std::filesystem::path& path, StopCheck stop) {
  // Opening is the system's concern and reported in its words. A FIFO or a device is refused here
  // and the helper never opens anything itself.
  auto file = open_regular_file(path);
  if (!file) {
    auto failed = failure(DecodeFailure::CouldNotOpen, file.error().message);
    failed.value().file_unreachable = true;
    return failed;
  }
  auto state = std::make_unique<State>();
  state->stop = std::move(stop);
  state->name = text::utf8_lossy(path.filename().native());
  state->file_size = file->size;
  auto helper = acquire_decoder();
  if (!helper) return state->lose(DecodeFailure::DecoderLost, helper.error().message);
  state->helper.emplace(std::move(*helper));
  state->helper->allow_cpu_seconds(kOpenCpuSeconds);
  append_text_frame(state->out, FrameType::Open, path.filename().native());
  auto answer = state->ask(file->fd.get());
  if (!answer) return tl::unexpected(answer.error());
  if (answer->type != FrameType::Opened) return state->refused(*answer);
  auto facts = parse_opened(answer->payload);
  if (!facts) return state->lose(DecodeFailure::DecoderLost, facts.error().message);
  state->facts = *facts;
  state->helper->allow_cpu_seconds(state->decode_allowance());
  return AudioStream(std::move(state));
}

uint32_t AudioStream::sample_rate() const {
  return state_->facts.sample_rate;
}

uint16_t AudioStream::channels() const {
  return state_->facts.channels;
}

std::optional<uint64_t> AudioStream::frame_count() const {
  return state_->facts.frame_count;
}

tl::expected<bool, DecodeError> AudioStream::read(DecodedBlock& block) {
  State& s = *state_;
  s.out.clear();
  append_frame(s.out, FrameType::Read);
  auto answer = s.ask();
  if (!answer) return tl::unexpected(answer.error());
  if (answer->type == FrameType::End) {
    block.samples.clear();
    return false;
  }
  if (answer->type != FrameType::Chunk) return s.refused(*answer);
  if (auto parsed = parse_chunk(answer->payload, block); !parsed)
    return s.lose(DecodeFailure::DecoderLost, parsed.error().message);
  return true;
}

tl::expected<void, DecodeError> AudioStream::seek(uint64_t frame) {
  State& s = *state_;
  s.out.clear();
  append_seek(s.out, frame);
  auto answer = s.ask();
  if (!answer) return tl::unexpected(answer.error());
  if (answer->type != FrameType::Seeked) return s.refused(*answer);
  return {};
}

}  // namespace velmara::codecs
