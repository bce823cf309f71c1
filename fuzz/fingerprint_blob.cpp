// Stored fingerprint blobs ("FPZ1" and the older layout) from arbitrary bytes: decoding must
// never crash, a decoded fingerprint must be consistent, and one with distinct weak bits must
// survive a re-encode.
#include "fingerprint/fingerprint_blob.h"

#include <cstddef>
#include <cstdint>
#include <span>

using namespace velmara::fingerprint;

namespace {

bool distinct_weak_bits(const Fingerprint& fingerprint) {
  for (std::size_t i = 0; i < fingerprint.frames.size(); ++i) {
    const auto bits = weak_bits_of_frame(fingerprint.view(), i);
    uint32_t set = 0;
    for (uint8_t index : bits->indices) set |= uint32_t{1} << index;
    if (__builtin_popcount(set) != 8) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> blob(data, size);
  for (std::size_t weak : {0u, 3u, 8u}) {
    const auto decoded = decode_fingerprint_blob(blob, weak);
    if (!decoded) continue;
    const FingerprintView view = decoded->view();
    if (!view.usable() || view.loud_bits != decoded->frames.size() ||
        decoded->weak.size() != weak_bytes_per_frame(weak) * decoded->frames.size())
      __builtin_trap();
    // With 8 distinct weak bits per frame (a damaged order word can repeat one), a decoded
    // fingerprint re-encodes losslessly.
    if (weak == 8 && distinct_weak_bits(*decoded)) {
      const auto again = decode_fingerprint_blob(encode_fingerprint(*decoded), 8);
      if (!again || again->frames != decoded->frames || again->loud_words != decoded->loud_words)
        __builtin_trap();
    }
  }
  return 0;
}
