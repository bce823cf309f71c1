// The hash streams the text in 8-byte little-endian words; the 0xFF terminator and the message
// length (mod 256, in the top byte) go into the last word.
#include "mcp/sip_hash.h"

#include <bit>
#include <cstring>

namespace velmara::mcp {
namespace {

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ull;
  std::uint64_t v1 = 0x646f72616e646f6dull;
  std::uint64_t v2 = 0x6c7967656e657261ull;
  std::uint64_t v3 = 0x7465646279746573ull;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

std::uint64_t little_endian_word(const unsigned char* bytes, std::size_t count) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) word |= std::uint64_t(bytes[i]) << (8 * i);
  return word;
}

}  // namespace

std::uint64_t text_hash(std::string_view text) {
  SipState state;  // keys zero: the initial words are the constants themselves
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t whole = text.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) state.compress(little_endian_word(bytes + at, 8));

  unsigned char tail[8] = {};
  const std::size_t rest = text.size() - whole;
  std::memcpy(tail, bytes + whole, rest);
  tail[rest] = 0xFF;
  const std::uint64_t length = text.size() + 1;
  if (rest + 1 == 8) {
    state.compress(little_endian_word(tail, 8));
    state.compress(length << 56);
  } else {
    state.compress(little_endian_word(tail, rest + 1) | (length << 56));
  }
  state.v2 ^= 0xFF;
  state.round();
  state.round();
  state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace velmara::mcp
