// The Deep Clean questions asked of a stored level outline: the silent gaps between sounds,
// the summed level of a kHz range of the high bands, the lowest sample rate that keeps every
// band at or above a threshold, and the highest kHz that holds sound. None of them fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fingerprint/high_bands.h"

namespace velmara::fingerprint {

// Lengths in seconds of the quiet runs between the first and the last loud block.
std::vector<double> find_silent_gaps(std::span<const uint8_t> blocks, float threshold_db);

// The summed level of max_bytes over [low_khz, high_khz), at least -200 dB.
float band_level_db(const BandLevels& bands, uint32_t low_khz, uint32_t high_khz);

// The lowest of 48000, 96000, 192000 and 384000 Hz that loses no sound at or above the threshold.
std::optional<uint32_t> downsample_target(const BandLevels& bands, float threshold_db);

// The highest kHz up to which the file holds sound at or above the threshold, at least 16.
uint32_t highest_sound_khz(const BandLevels& bands, float threshold_db);

}  // namespace velmara::fingerprint
