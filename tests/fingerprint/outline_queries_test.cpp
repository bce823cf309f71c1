// The Deep Clean outline queries on hand-made block and band lists.
#include "fingerprint/outline_queries.h"

#include <gtest/gtest.h>

namespace velmara::fingerprint {
namespace {

// Runs the outline queries on small tables whose answers can be worked out by hand. Block lists go
// straight to the gap search, while bands_at builds band levels for the level, downsampling and
// highest-sound queries. The dB values noted on the two constants hold for blocks; used as band
// bytes, where dB is the byte less 200, they mean +35 and -185 dB, still far on either side of the
// -80 dB threshold.
constexpr uint8_t kLoud = 235;  // -10 dB
constexpr uint8_t kQuiet = 15;  // -120 dB

// Band levels at `rate` with every band at `floor` except the given kHz bands.
BandLevels bands_at(uint32_t rate, uint8_t floor,
                    std::initializer_list<std::pair<uint32_t, uint8_t>> set = {}) {
  BandLevels bands;
  bands.sample_rate = rate;
  // The parameter floor fills max_bytes, while floor_bytes stays 0. Whole-number division gives
  // the Nyquist frequency in kHz, less the 16 kHz start: 96000 gives 32 bands. Rates below 32000
  // would wrap around.
  bands.max_bytes.assign(rate / 2000 - 16, floor);
  bands.floor_bytes.assign(bands.max_bytes.size(), 0);
  // A band is named by its lower edge, so 20 sets index 4; at() throws for a kHz outside the
  // table.
  for (const auto& [khz, byte] : set) bands.max_bytes.at(khz - 16) = byte;
  return bands;
}

// A gap needs a loud block on both sides, so quiet blocks at the start or end do not count. Gaps
// are compared exactly, which is why three blocks of 0.1 s are written as 0.30000000000000004.
TEST(OutlineQueries, SilentGaps) {
  const struct Case {
    std::vector<uint8_t> blocks;
    std::vector<double> gaps;
  } cases[] = {
      {{kLoud, kQuiet, kQuiet, kLoud, kQuiet, kLoud}, {0.2, 0.1}},
      {{kQuiet, kLoud, kQuiet}, {}},
      {{kQuiet, kQuiet}, {}},
      {{}, {}},
      {{kQuiet, kLoud, kQuiet, kQuiet, kQuiet, kLoud, kQuiet}, {0.30000000000000004}},
  };
  for (const Case& c : cases) EXPECT_EQ(find_silent_gaps(c.blocks, -60.0f), c.gaps);
  // Loud means strictly above the threshold: byte 135 is exactly -60 dB.
  EXPECT_EQ(find_silent_gaps(std::vector<uint8_t>{kLoud, 135, kLoud}, -60.0f), std::vector<double>{0.1});
  // Byte 136 is -59.5 dB, half a step over the threshold, so no gap remains.
  EXPECT_TRUE(find_silent_gaps(std::vector<uint8_t>{kLoud, 136, kLoud}, -60.0f).empty());
}

TEST(OutlineQueries, BandLevelSumsPowersOverTheUsableRange) {
  // Byte 140 is -60 dB. The band at 45 kHz is at 0 dB and would swamp any sum that wrongly took it
  // in.
  const auto bands = bands_at(96000, 0, {{20, 140}, {21, 140}, {45, 200}});
  // The upper edge is exclusive: only band 20 counts here. Two equal bands double the power, hence
  // the 3.0103 dB below.
  EXPECT_FLOAT_EQ(band_level_db(bands, 20, 21), -60.0f);
  EXPECT_NEAR(band_level_db(bands, 16, 24), -60.0f + 3.0103f, 1e-3f);
  EXPECT_EQ(band_level_db(bands, 22, 22), -200.0f) << "empty range";
  EXPECT_EQ(band_level_db(bands, 30, 25), -200.0f) << "inverted range";
  // Byte 0 adds no power at all; four bands counted as -200 dB each would sum to about -194 dB.
  EXPECT_EQ(band_level_db(bands, 16, 20), -200.0f) << "bands at byte 0";
  EXPECT_EQ(band_level_db(bands, 40, 48), -200.0f) << "45 kHz lies above 90% of Nyquist (43 kHz)";
  EXPECT_EQ(band_level_db(BandLevels{}, 16, 48), -200.0f);
}

// A target is allowed only if the usable bands above its own Nyquist frequency are quiet. At 192
// kHz, sound at 30 kHz rules out 48000 but fits under the 48 kHz limit of 96000, while sound at 60
// kHz rules out both.
TEST(OutlineQueries, DownsampleTarget) {
  const struct Case {
    const char* what;
    BandLevels bands;
    std::optional<uint32_t> target;
  } cases[] = {
      {"48 kHz file", BandLevels{{}, {}, 48000}, std::nullopt},
      {"48.1 kHz with bands", bands_at(48100 + 1900, 0), 48000},
      {"96 kHz, quiet above 24 kHz", bands_at(96000, kQuiet), 48000},
      {"96 kHz, sound at 30 kHz", bands_at(96000, kQuiet, {{30, kLoud}}), std::nullopt},
      {"96 kHz, sound only at 44 kHz (above 90% of Nyquist)", bands_at(96000, kQuiet, {{44, kLoud}}), 48000},
      {"96 kHz, sound at 20 kHz only", bands_at(96000, kQuiet, {{20, kLoud}}), 48000},
      {"192 kHz, quiet octaves", bands_at(192000, kQuiet), 48000},
      {"192 kHz, energy at 30 kHz", bands_at(192000, kQuiet, {{30, kLoud}}), 96000},
      {"192 kHz, energy at 60 kHz", bands_at(192000, kQuiet, {{60, kLoud}}), std::nullopt},
      {"no bands", BandLevels{{}, {}, 96000}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(downsample_target(c.bands, -80.0f), c.target) << c.what;
}

// The answer is the upper edge of the highest band that reaches the threshold, so band 30 gives
// 31; 16, where the bands begin, means none did.
TEST(OutlineQueries, HighestSoundKhz) {
  const struct Case {
    const char* what;
    BandLevels bands;
    uint32_t khz;
  } cases[] = {
      {"only the 19-20 kHz band", bands_at(96000, kQuiet, {{19, kLoud}}), 20},
      {"sound at 30 kHz", bands_at(96000, kQuiet, {{30, kLoud}}), 31},
      {"nothing reaches the threshold", bands_at(96000, kQuiet), 16},
      {"no bands", BandLevels{}, 16},
      {"sound in the top usable band", bands_at(96000, kQuiet, {{42, kLoud}}), 43},
  };
  for (const Case& c : cases) EXPECT_EQ(highest_sound_khz(c.bands, -80.0f), c.khz) << c.what;
}

}  // namespace
}  // namespace velmara::fingerprint
