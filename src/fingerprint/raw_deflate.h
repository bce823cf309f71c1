// Raw deflate streams (no zlib or gzip wrapper) for the stored blobs. Inflating never trusts
// a size from a blob header for allocation: output grows as data arrives, up to a limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmara::fingerprint {

// Appends the level-6 raw deflate stream of `data` to `out`.
void deflate_raw_append(std::span<const uint8_t> data, std::vector<uint8_t>& out);

enum class InflateStatus {
  complete,    // the stream ended within the limit
  over_limit,  // the stream would produce more than `limit` bytes
  corrupt,     // bad data, or the input ended before the stream did
};

// Replaces `out` with the inflated bytes of the raw deflate stream `data`, reading no more
// than limit + 1 bytes of output. Bytes after the end of the stream are ignored.
InflateStatus inflate_raw(std::span<const uint8_t> data, std::size_t limit, std::vector<uint8_t>& out);

// inflate_raw into the front of a scratch buffer that is grown but never shrunk, so a buffer
// reused for many streams is allocated and cleared only as far as the largest one needs;
// `length` is set to the bytes written (at most `limit`).
InflateStatus inflate_raw_into(std::span<const uint8_t> data, std::size_t limit,
                               std::vector<uint8_t>& scratch, std::size_t& length);

}  // namespace velmara::fingerprint
