// Band k of BandLevels covers 16 + k to 17 + k kHz; bands at or above 90% of the Nyquist
// frequency are never counted.
#include "fingerprint/outline_queries.h"

#include <algorithm>
#include <cmath>

namespace velmara::fingerprint {
namespace {

// The level of a range without energy, and the floor of band_level_db: a lone byte of 1 already
// gives -199.
constexpr float kSilentBandDb = -200.0f;

// Bands below 90% of the Nyquist frequency (top kHz - 16), at least 0.
int64_t usable_bands(const BandLevels& bands) {
  // For 96000 Hz this is floor(43.2) = 43, so 27 bands count, from 16 up to 43 kHz.
  const auto top =
      static_cast<int64_t>(std::floor(static_cast<double>(bands.sample_rate) * 0.5 * 0.9 / 1000.0));
  return std::max<int64_t>(top - 16, 0);
}

// The number of leading bands that may be read. It stays within max_bytes, and is at least 1 when
// any band is stored, even if the sample rate alone would give 0.
int64_t band_limit(const BandLevels& bands) {
  const auto count = static_cast<int64_t>(bands.max_bytes.size());
  int64_t limit = std::min(usable_bands(bands), count);
  if (count > 0) limit = std::max<int64_t>(limit, 1);
  return limit;
}

}  // namespace

std::vector<double> find_silent_gaps(std::span<const uint8_t> blocks, float threshold_db) {
  const auto loud = [&](uint8_t b) { return static_cast<float>(b) * 0.5f - 127.5f > threshold_db; };
  const auto first = std::find_if(blocks.begin(), blocks.end(), loud);
  if (first == blocks.end()) return {};
  // base() of the reverse hit points one past the last loud block, so trailing quiet is left out.
  const auto last = std::find_if(blocks.rbegin(), blocks.rend(), loud).base();
  std::vector<double> gaps;
  std::size_t run = 0;
  // The range starts and ends on a loud block, so each quiet run is closed inside the loop: loud,
  // quiet, quiet, loud gives one gap of 0.2 s.
  for (auto it = first; it != last; ++it) {
    if (loud(*it)) {
      if (run > 0) gaps.push_back(static_cast<double>(run) * 0.1);
      run = 0;
    } else {
      ++run;
    }
  }
  return gaps;
}

float band_level_db(const BandLevels& bands, uint32_t low_khz, uint32_t high_khz) {
  const int64_t limit = band_limit(bands);
  // Widened to signed 64 bits first, so that a bound below 16 kHz goes negative and is raised to 0
  // instead of wrapping.
  const int64_t low = std::max<int64_t>(int64_t{low_khz} - 16, 0);
  const int64_t start = std::min(low, limit);
  int64_t stop = std::max<int64_t>(int64_t{high_khz} - 16, 0);
  // A reversed range becomes an empty one and ends as silence.
  if (stop < start) stop = low;
  stop = std::min(stop, limit);
  if (start >= stop) return kSilentBandDb;
  float power = 0.0f;
  for (int64_t k = start; k < stop; ++k) {
    // Byte 0 also stands for no energy at all, so it adds none: bands that all hold 0 stay at -200.
    const uint8_t byte = bands.max_bytes[static_cast<std::size_t>(k)];
    // Byte b stands for b - 200 dB. Levels are added as powers: two bands of byte 100 give about
    // -97 dB, not -200.
    if (byte != 0) power += std::pow(10.0f, (static_cast<float>(byte) - 200.0f) / 10.0f);
  }
  if (!(power > 0)) return kSilentBandDb;
  return std::max(10.0f * std::log10(power), kSilentBandDb);
}

std::optional<uint32_t> downsample_target(const BandLevels& bands, float threshold_db) {
  if (bands.sample_rate <= 48100 || bands.max_bytes.empty()) return std::nullopt;
  const auto top =
      static_cast<int64_t>(std::floor(static_cast<double>(bands.sample_rate) * 0.5 * 0.9 / 1000.0));
  const int64_t limit =
      top >= 17 ? std::min<int64_t>(top - 16, static_cast<int64_t>(bands.max_bytes.size())) + 16 : 17;
  for (uint32_t target : {48000u, 96000u, 192000u, 384000u}) {
    if (target >= bands.sample_rate) return std::nullopt;
    // Starts at the target's own Nyquist frequency and tests octave by octave. For a 192000 Hz
    // file and target 48000 that is 24 to 48 kHz, then 48 to 96 kHz cut off at 86; one octave at
    // the threshold rejects the target.
    auto octave = static_cast<int64_t>(std::round(target * 0.5 / 1000.0));
    bool fails = false;
    while (octave < limit) {
      if (band_level_db(bands, static_cast<uint32_t>(octave), static_cast<uint32_t>(2 * octave)) >=
          threshold_db) {
        fails = true;
        break;
      }
      octave *= 2;
    }
    if (!fails) return target;
  }
  return std::nullopt;
}

uint32_t highest_sound_khz(const BandLevels& bands, float threshold_db) {
  int64_t e = band_limit(bands) + 16;
  while (e > 16) {
    const int64_t d = e - 1;
    // f becomes the first of 24, 48, 96 and so on above d, so the sum runs from d to the end of
    // its octave: d = 30 sums 30 to 48 kHz.
    int64_t f = 24;
    while (f <= d) f *= 2;
    if (band_level_db(bands, static_cast<uint32_t>(d), static_cast<uint32_t>(f)) >= threshold_db) break;
    e = d;
  }
  return e < 17 ? 16 : static_cast<uint32_t>(e);
}

}  // namespace velmara::fingerprint
