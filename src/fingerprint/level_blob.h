// The stored level outline (table `levels`): version 3 is written; versions 1 and 2 are still
// read. Decoding returns none for any malformed blob and caps the inflated block bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fingerprint/level_outline.h"

namespace velmara::fingerprint {

// Block bytes an outline may inflate to: 64 Mi blocks of 100 ms, about 77 days of audio.
inline constexpr std::size_t kMaxOutlineBlocks = std::size_t{64} << 20;

std::vector<uint8_t> encode_level_outline(const LevelOutline& outline);
std::optional<LevelOutline> decode_level_outline(std::span<const uint8_t> blob);

}  // namespace velmara::fingerprint
