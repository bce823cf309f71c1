/*
 * Turns asks and answers into length-prefixed frames and back. The append functions and the
 * begin_chunk/finish_chunk pair add whole frames to the end of a byte vector; FrameReader gathers
 * received bytes and cuts them into frames, whose payloads the parse functions check and decode.
 * Integers travel low byte first. Whatever breaks the format comes back as an error starting with
 * kGarbledReason, never as a partly filled result.
 */
#include "audio/codecs/decoder_protocol.h"

#include <algorithm>
#include <cstring>

#include "text/utf8.h"

namespace velmara::codecs {
namespace {

void put_u16(std::vector<uint8_t>& out, uint16_t value) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
// A rate of 44100 (0xAC44) goes out as 44 AC 00 00.
void put_u32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
// The caller must have checked that `at + count` lies within `bytes`; `count` is at most 8.
uint64_t get_le(std::span<const uint8_t> bytes, size_t at, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) value |= uint64_t{bytes[at + i]} << (8 * i);
  return value;
}

// The head of a frame of `type` whose payload is `size` bytes.
void put_head(std::vector<uint8_t>& out, FrameType type, size_t size) {
  // The length leaves out the head itself. It must not pass kMaxFramePayload, or the receiving
  // FrameReader refuses the frame.
  put_u32(out, static_cast<uint32_t>(size));
  out.push_back(static_cast<uint8_t>(type));
}

// Asks and answers are two runs of values. A type added beyond the end of either run must be
// admitted here, or next() rejects it.
bool known_type(uint8_t type) {
  return (type >= static_cast<uint8_t>(FrameType::Open) && type <= static_cast<uint8_t>(FrameType::Close)) ||
         (type >= static_cast<uint8_t>(FrameType::Opened) && type <= static_cast<uint8_t>(FrameType::Log));
}

tl::unexpected<Error> garbled(std::string_view what) {
  return fail("{}: {}", kGarbledReason, what);
}

}  // namespace

void append_frame(std::vector<uint8_t>& out, FrameType type, std::span<const uint8_t> payload) {
  put_head(out, type, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

void append_text_frame(std::vector<uint8_t>& out, FrameType type, std::string_view text) {
  // Cut to what parse_text accepts. The cut counts bytes and can split a character, which the
  // receiver's lossy conversion copes with.
  text = text.substr(0, kMaxFrameText);
  append_frame(out, type, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void append_seek(std::vector<uint8_t>& out, uint64_t frame) {
  put_head(out, FrameType::Seek, 8);
  put_u64(out, frame);
}

void append_opened(std::vector<uint8_t>& out, const StreamFacts& facts) {
  // 4 bytes of rate, 2 of channels, 1 flag and 8 of length. The length is sent even when unknown,
  // as 0, and the flag tells that from a true 0.
  put_head(out, FrameType::Opened, 15);
  put_u32(out, facts.sample_rate);
  put_u16(out, facts.channels);
  out.push_back(facts.frame_count ? 1 : 0);
  put_u64(out, facts.frame_count.value_or(0));
}

// The error's `name` does not travel; parse_failed leaves it empty.
void append_failed(std::vector<uint8_t>& out, const DecodeError& error) {
  const std::string_view detail = std::string_view(error.detail).substr(0, kMaxFrameText);
  put_head(out, FrameType::Failed, 2 + detail.size());
  out.push_back(static_cast<uint8_t>(error.kind));
  out.push_back(error.file_unreachable ? 1 : 0);
  out.insert(out.end(), detail.begin(), detail.end());
}

// Reserves room for both heads, since the frame count is known only after the samples are
// appended. An offset is returned because appending may move the vector's storage.
size_t begin_chunk(std::vector<uint8_t>& out) {
  const size_t begun = out.size();
  out.resize(begun + kFrameHeadSize + kChunkHeadSize);
  return begun;
}

void finish_chunk(std::vector<uint8_t>& out, size_t begun, uint32_t rate, uint16_t channels, size_t frames) {
  std::vector<uint8_t> heads;
  // Everything after `begun` counts as this chunk, so nothing else may be appended before this
  // call. 1000 stereo frames make a payload of 8000 bytes plus kChunkHeadSize.
  put_head(heads, FrameType::Chunk, out.size() - begun - kFrameHeadSize);
  put_u32(heads, rate);
  put_u16(heads, channels);
  put_u32(heads, static_cast<uint32_t>(frames));
  std::memcpy(out.data() + begun, heads.data(), heads.size());
}

// Unread bytes lie between start_ and end_; consumed_ is the size of the frame last handed out.
// Dropping that frame here ends the life of its payload view, as the bytes may now be moved or
// overwritten. The room returned may be larger than `count`.
std::span<uint8_t> FrameReader::space(size_t count) {
  start_ += std::exchange(consumed_, 0);
  if (start_ == end_) start_ = end_ = 0;
  if (buffer_.size() - end_ < count && start_ > 0) {
    // What is left moves to the front before the buffer grows.
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (buffer_.size() - end_ < count) buffer_.resize(end_ + count);
  return {buffer_.data() + end_, buffer_.size() - end_};
}

void FrameReader::commit(size_t count) {
  end_ = std::min(end_ + count, buffer_.size());
}

Result<std::optional<Frame>> FrameReader::next() {
  // The previous frame is dropped only now, so its payload stays readable until the next call of
  // next() or space().
  start_ += std::exchange(consumed_, 0);
  const size_t present = end_ - start_;
  if (present < kFrameHeadSize) return std::nullopt;
  const std::span<const uint8_t> head(buffer_.data() + start_, kFrameHeadSize);
  const uint64_t length = get_le(head, 0, 4);
  // Judged from the head alone, so a senseless length fails at once instead of making the reader
  // gather bytes for it. A bad head is not consumed: later calls fail the same way.
  if (length > kMaxFramePayload) return garbled("a frame too long");
  if (!known_type(head[4])) return garbled("an unknown frame");
  // Nothing is consumed yet; the same head is read again once more bytes have come.
  if (present - kFrameHeadSize < length) return std::nullopt;
  consumed_ = kFrameHeadSize + static_cast<size_t>(length);
  return Frame{static_cast<FrameType>(head[4]),
               {buffer_.data() + start_ + kFrameHeadSize, static_cast<size_t>(length)}};
}

Result<StreamFacts> parse_opened(std::span<const uint8_t> payload) {
  if (payload.size() != 15) return garbled("an opening of the wrong length");
  StreamFacts facts;
  facts.sample_rate = static_cast<uint32_t>(get_le(payload, 0, 4));
  facts.channels = static_cast<uint16_t>(get_le(payload, 4, 2));
  if (facts.sample_rate == 0 || facts.channels == 0) return garbled("an opening without a layout");
  if (payload[6] > 1) return garbled("an opening with a bad flag");
  if (payload[6] == 1) facts.frame_count = get_le(payload, 7, 8);
  return facts;
}

Result<void> parse_chunk(std::span<const uint8_t> payload, DecodedBlock& block) {
  if (payload.size() < kChunkHeadSize) return garbled("a chunk too short");
  const uint32_t rate = static_cast<uint32_t>(get_le(payload, 0, 4));
  const uint16_t channels = static_cast<uint16_t>(get_le(payload, 4, 2));
  const uint64_t frames = get_le(payload, 6, 4);
  if (rate == 0 || channels == 0 || frames == 0) return garbled("an empty chunk");
  // Both factors are below 2^32 and 2^16, so the product cannot wrap.
  const uint64_t bytes = frames * channels * sizeof(float);
  // This equality keeps the copy below inside both buffers. 1000 stereo frames must bring exactly
  // 8000 bytes.
  if (bytes != payload.size() - kChunkHeadSize) return garbled("a chunk of the wrong length");
  // The block is touched only after every check, so a garbled chunk leaves it as it was. Samples
  // are copied in the machine's own float format, which fits because both ends run the same
  // executable.
  block.sample_rate = rate;
  block.channels = channels;
  block.samples.resize(static_cast<size_t>(frames * channels));
  std::memcpy(block.samples.data(), payload.data() + kChunkHeadSize, static_cast<size_t>(bytes));
  return {};
}

Result<DecodeError> parse_failed(std::span<const uint8_t> payload) {
  if (payload.size() < 2) return garbled("a failure too short");
  // Checked before the cast below, so that no value outside the enum gets through;
  // kLastDecodeFailure must follow when a kind is added at the end.
  if (payload[0] > kLastDecodeFailure) return garbled("an unknown failure");
  if (payload[1] > 1) return garbled("a failure with a bad flag");
  auto detail = parse_text(payload.subspan(2));
  if (!detail) return tl::unexpected(detail.error());
  return DecodeError{static_cast<DecodeFailure>(payload[0]), std::move(*detail), payload[1] == 1, {}};
}

Result<uint64_t> parse_seek(std::span<const uint8_t> payload) {
  if (payload.size() != 8) return garbled("a seek of the wrong length");
  return get_le(payload, 0, 8);
}

Result<std::string> parse_text(std::span<const uint8_t> payload) {
  // The senders cut to the same limit, so a longer text means a garbled stream.
  if (payload.size() > kMaxFrameText) return garbled("a text too long");
  return text::utf8_lossy(payload);
}

}  // namespace velmara::codecs
