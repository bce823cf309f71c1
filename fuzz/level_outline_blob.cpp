// Stored level outlines (versions 1 to 3) from arbitrary bytes: decoding must never crash,
// and a decoded outline must encode and decode back to itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fingerprint/level_blob.h"

using namespace velmara::fingerprint;

namespace {

bool same_bits(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto decoded = decode_level_outline(std::span<const uint8_t>(data, size));
  if (!decoded) return 0;
  if (decoded->blocks.size() > kMaxOutlineBlocks) __builtin_trap();
  const auto again = decode_level_outline(encode_level_outline(*decoded));
  if (!again || again->blocks != decoded->blocks || !same_bits(again->peak_db, decoded->peak_db) ||
      !same_bits(again->rms_db, decoded->rms_db) ||
      std::memcmp(&again->duration_s, &decoded->duration_s, sizeof(double)) != 0)
    __builtin_trap();
  const BandLevels none;
  const BandLevels& before = decoded->bands ? *decoded->bands : none;
  if (!again->bands || again->bands->max_bytes != before.max_bytes ||
      again->bands->floor_bytes != before.floor_bytes)
    __builtin_trap();
  return 0;
}
