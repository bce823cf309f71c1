// Decodes a whole image through a codec's sample source in pieces and meters it, as the
// measurement mode does; memory stays that of one piece however much audio the bytes unpack to.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "audio/codecs/codec.h"
#include "audio/dual_mono/multimono_meter.h"

inline void drain_samples(const velmara::codecs::Codec& codec, std::span<const uint8_t> image) {
  auto source = codec.stream(image);
  if (!source) return;
  velmara::dual_mono::DualMonoMeter meter((*source)->channels(), (*source)->sample_rate());
  std::vector<float> piece;
  for (;;) {
    auto more = (*source)->read(piece);
    if (!more || !*more) break;
    if (!meter.stopped_early()) meter.feed(piece);
  }
  (void)std::move(meter).finish();
}
