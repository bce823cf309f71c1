// zlib with negative window bits for raw deflate, level 6, default memory and strategy. Each
// thread keeps one deflate and one inflate state and resets it per stream: a reset state gives
// the bytes of a new one, without allocating and clearing its windows again.
#include "fingerprint/raw_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>

namespace velmara::fingerprint {
namespace {

constexpr std::size_t kGrowStep = 64 * 1024;
// zlib counts available bytes in uInt, so longer buffers are passed in pieces of at most this
// size.
constexpr std::size_t kMaxChunk = std::numeric_limits<uInt>::max() / 2;

// zlib's internal state points back to its z_stream, so the struct must not be copied or moved.
struct DeflateState {
  z_stream stream{};
  DeflateState() {
    if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  }
  ~DeflateState() { deflateEnd(&stream); }
  DeflateState(const DeflateState&) = delete;
  DeflateState& operator=(const DeflateState&) = delete;
};

struct InflateState {
  z_stream stream{};
  InflateState() {
    if (inflateInit2(&stream, -15) != Z_OK) throw std::bad_alloc();
  }
  ~InflateState() { inflateEnd(&stream); }
  InflateState(const InflateState&) = delete;
  InflateState& operator=(const InflateState&) = delete;
};

// Returns the thread's single state, so a second call on the same thread discards a stream still
// in progress. The first call on a thread can throw std::bad_alloc.
z_stream& reset_deflate() {
  thread_local DeflateState state;
  deflateReset(&state.stream);
  return state.stream;
}

z_stream& reset_inflate() {
  thread_local InflateState state;
  inflateReset(&state.stream);
  return state.stream;
}

}  // namespace

void deflate_raw_append(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
  z_stream& stream = reset_deflate();
  const std::size_t start = out.size();
  // The bound holds the whole stream of a piece up to kMaxChunk, so small data deflates in one call.
  out.resize(start + deflateBound(&stream, static_cast<uLong>(std::min(data.size(), kMaxChunk))));
  // Bytes already in `out` before `start` stay as they are; only the part behind them is written.
  std::size_t written = start;
  std::size_t consumed = 0;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    const std::size_t chunk = std::min(data.size() - consumed, kMaxChunk);
    stream.next_in = const_cast<Bytef*>(data.data() + consumed);
    stream.avail_in = static_cast<uInt>(chunk);
    // deflate cannot progress without output space, so the buffer grows before a call that would
    // have none. The pointers are set again each round because resize may move the data.
    if (out.size() == written) out.resize(out.size() + kGrowStep);
    stream.next_out = out.data() + written;
    stream.avail_out = static_cast<uInt>(std::min(out.size() - written, kMaxChunk));
    const uInt before_in = stream.avail_in;
    const uInt before_out = stream.avail_out;
    // Z_FINISH is given once the chunk reaches the end of the data, and again on each later round
    // until Z_STREAM_END. Empty data gets it on the first call and yields a valid empty stream.
    status = deflate(&stream, consumed + chunk == data.size() ? Z_FINISH : Z_NO_FLUSH);
    consumed += before_in - stream.avail_in;
    written += before_out - stream.avail_out;
    if (status == Z_STREAM_ERROR) break;
  }
  out.resize(written);
}

InflateStatus inflate_raw_into(std::span<const uint8_t> data, std::size_t limit,
                               std::vector<uint8_t>& scratch, std::size_t& length) {
  z_stream& stream = reset_inflate();
  // One byte more than the limit tells a stream that just fits from one that is too long: with
  // limit 100, 100 bytes are complete and the 101st means over_limit. The largest limit is kept as
  // it is, since adding 1 would wrap to 0.
  const std::size_t cap = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  std::size_t written = 0;
  std::size_t consumed = 0;
  InflateStatus result = InflateStatus::corrupt;
  for (;;) {
    if (written == cap) {
      result = InflateStatus::over_limit;
      break;
    }
    // Grows from 0 to 64 KiB, then doubles, but not beyond cap. A reused buffer may already be
    // larger than cap, hence the second min for avail_out.
    if (scratch.size() == written) scratch.resize(std::min(cap, std::max(written * 2, written + kGrowStep)));
    const std::size_t in_chunk = std::min(data.size() - consumed, kMaxChunk);
    stream.next_in = const_cast<Bytef*>(data.data() + consumed);
    stream.avail_in = static_cast<uInt>(in_chunk);
    stream.next_out = scratch.data() + written;
    stream.avail_out = static_cast<uInt>(std::min(std::min(scratch.size(), cap) - written, kMaxChunk));
    const uInt before_in = stream.avail_in;
    const uInt before_out = stream.avail_out;
    const int status = inflate(&stream, Z_NO_FLUSH);
    consumed += before_in - stream.avail_in;
    written += before_out - stream.avail_out;
    if (status == Z_STREAM_END) {
      result = written > limit ? InflateStatus::over_limit : InflateStatus::complete;
      break;
    }
    // Z_BUF_ERROR here means the input ran out before the stream's end.
    if (status != Z_OK) break;
  }
  // Set on failure too: the bytes decoded before the error or the limit remain at the front of
  // scratch.
  length = std::min(written, limit);
  return result;
}

// Uses `out` itself as the scratch buffer, then cuts it to length. After corrupt or over_limit it
// holds the partial output, so callers must check the status.
InflateStatus inflate_raw(std::span<const uint8_t> data, std::size_t limit, std::vector<uint8_t>& out) {
  std::size_t length = 0;
  const InflateStatus status = inflate_raw_into(data, limit, out, length);
  out.resize(length);
  return status;
}

}  // namespace velmara::fingerprint
