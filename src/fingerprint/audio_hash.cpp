// XXH3-128 streaming state behind the AudioHash seam.
#include "fingerprint/audio_hash.h"

#include <xxhash.h>
#if defined(__x86_64__)
// The library's run-time choice of the widest vector unit for the same XXH3 values.
#include <xxh_x86dispatch.h>
#endif

#include <bit>
#include <new>

namespace velmara::fingerprint {

static_assert(std::endian::native == std::endian::little, "samples are hashed as little-endian bytes");

struct AudioHash::State {
  XXH3_state_t* xxh = nullptr;
  State() : xxh(XXH3_createState()) {
    // XXH3_createState returns null when its allocation fails. Throwing here means a constructed
    // State has a usable pointer, which update and digest rely on without a check.
    if (xxh == nullptr) throw std::bad_alloc();
    XXH3_128bits_reset(xxh);
  }
  ~State() { XXH3_freeState(xxh); }
};

// The special members are defined in this file because unique_ptr needs the complete State to
// delete it, and the header only declares that type.
AudioHash::AudioHash() : state_(std::make_unique<State>()) {}
AudioHash::AudioHash(AudioHash&&) noexcept = default;
AudioHash& AudioHash::operator=(AudioHash&&) noexcept = default;
AudioHash::~AudioHash() = default;

void AudioHash::update(uint32_t sample_rate, uint32_t channels, std::span<const float> samples) {
  if (!header_fed_) {
    const uint32_t header[2] = {sample_rate, channels};
    XXH3_128bits_update(state_->xxh, header, sizeof header);
    header_fed_ = true;
  }
  // The header above is fed even when the first block is empty.
  if (!samples.empty()) XXH3_128bits_update(state_->xxh, samples.data(), samples.size_bytes());
}

AudioHashValue AudioHash::digest() const {
  XXH128_canonical_t canonical;
  // Taking the digest leaves the streaming state intact, so more samples may follow.
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state_->xxh));
  AudioHashValue value;
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = canonical.digest[i];
  return value;
}

}  // namespace velmara::fingerprint
