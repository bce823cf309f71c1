// The Deep Clean steps: trim arithmetic on outlines, and whole searches over files made with sox
// and ffmpeg, with and without the saved-data store.
#include "search/deep_clean.h"

#include <gtest/gtest.h>

#include <vector>

#include "saved_data_search_fixture.h"

namespace velmara::search {
namespace {

namespace fs = std::filesystem;
using sources::Algorithm;
using sources::FileRecord;

// Bytes of a silent (0) or loud (220) block.
std::vector<std::uint8_t> blocks(std::initializer_list<std::pair<std::size_t, std::uint8_t>> runs) {
  // The runs are laid end to end in the order given, so {{12, 0}, {80, 220}, {8, 0}} becomes 100
  // bytes: 12 silent, 80 loud, 8 silent.
  std::vector<std::uint8_t> out;
  for (auto [count, byte] : runs) out.insert(out.end(), count, byte);
  return out;
}

// Each block stands for 0.1 s, as 100 blocks go with a length of 10.0. A silent head or tail is
// reported less the pad: 12 blocks give 1.2 - 0.5 = 0.7 and 8 give 0.8 - 0.5 = 0.3. A gap inside
// loses a pad at both ends, so 1.0 - 2 * 0.5 leaves nothing, while 1.0 - 2 * 0.4 leaves 0.2.
TEST(TrimFinding, HeadTailAndGapsAfterThePad) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> blocks;
    double length;
    float threshold;
    double pad;
    bool gaps;
    // Seconds of head, tail and gap, in that order; nullopt means no finding, as for a file that
    // is silent from end to end.
    std::optional<std::array<double, 3>> expected;
  };
  // With no blocks the whole length counts as tail, 2.0 - 0.5 = 1.5. With 30 blocks in 3.05 s and
  // the last one loud, the tail is 0 and only the head is left, 2.0 - 0.5 = 1.5.
  const std::vector<Case> cases = {
      {"12 and 8 silent blocks",
       blocks({{12, 0}, {80, 220}, {8, 0}}),
       10.0,
       -60,
       0.5,
       false,
       {{0.7, 0.3, 0}}},
      {"1 s gap under two pads of 0.5", blocks({{10, 220}, {10, 0}, {10, 220}}), 3.0, -60, 0.5, true,
       std::nullopt},
      {"1 s gap and pad 0.4", blocks({{10, 220}, {10, 0}, {10, 220}}), 3.0, -60, 0.4, true, {{0, 0, 0.2}}},
      {"gaps on, none inside", blocks({{12, 0}, {80, 220}, {8, 0}}), 10.0, -60, 0.5, true, {{0.7, 0.3, 0}}},
      {"silent throughout", blocks({{50, 0}}), 5.0, -60, 0.5, false, std::nullopt},
      {"last block loud, length beyond it",
       blocks({{20, 0}, {10, 220}}),
       3.05,
       -60,
       0.5,
       false,
       {{1.5, 0, 0}}},
      {"digital silence only marks nothing", blocks({{12, 0}, {80, 220}, {8, 0}}), 10.0,
       -std::numeric_limits<float>::infinity(), 0.5, false, std::nullopt},
      {"no blocks", {}, 2.0, -60, 0.5, false, {{0, 1.5, 0}}},
  };
  for (const Case& c : cases) {
    const auto found = trim_finding(c.blocks, c.length, c.threshold, c.pad, c.gaps);
    // A mismatch ends the test here, because the lines below read both optionals and one of them
    // would be empty.
    ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.name;
    if (!found) continue;
    // Compared with a tolerance because a difference such as 1.2 - 0.5 is not exactly 0.7 in
    // floating point.
    EXPECT_NEAR(found->head, (*c.expected)[0], 1e-9) << c.name;
    EXPECT_NEAR(found->tail, (*c.expected)[1], 1e-9) << c.name;
    EXPECT_NEAR(found->gap, (*c.expected)[2], 1e-9) << c.name;
  }
}

// sox puts a single synth tone on both channels, so left and right match; the two tones of kWide
// go to one channel each, 440 Hz left and 660 Hz right.
constexpr const char* kDual = "sox -n -r 48000 -c 2 -b 16 {} synth 1 sine 440";
constexpr const char* kWide = "sox -n -r 48000 -c 2 -b 16 {} synth 1 sine 440 sine 660";

TEST_F(SavedDataSearchTest, DualMonoFromTheStoreOrFromThisRunAndMissingFilesKeepTheirReason) {
  add("dual.wav", kDual, 2, 48000);
  add("wide.wav", kWide, 2, 48000);
  // Listed as mono: marked only when the file itself is found dual mono.
  add("listed_mono_dual.wav", kDual, 1, 48000);
  // The channels differ and the row says mono: the expected verdict is NotMeasured rather than No,
  // which sets it apart from wide.wav.
  add("listed_mono_wide.wav", kWide, 1, 48000);
  // A row with no file behind it: the record must keep InvalidPath and get no dual-mono verdict.
  add_row(library() / "gone.wav", 2, 48000);
  Enabled enabled;
  enabled.invalidpath = true;
  enabled.dual_mono = true;
  for (const bool with_store : {false, true, true}) {  // the second store run reads saved verdicts
    SCOPED_TRACE(with_store ? "store" : "no store");
    // Opened once, on the second pass; the third finds the pool in place and works with what the
    // second one saved.
    if (with_store && !state.pool()) open_store();
    ASSERT_TRUE(search(enabled));
    EXPECT_TRUE(record("dual.wav").algorithm.contains(Algorithm::DualMono));
    EXPECT_EQ(record("dual.wav").dual_mono, sources::DualMonoVerdict::Yes);
    EXPECT_FALSE(record("wide.wav").algorithm.contains(Algorithm::DualMono));
    EXPECT_EQ(record("wide.wav").dual_mono, sources::DualMonoVerdict::No);
    EXPECT_EQ(record("listed_mono_dual.wav").dual_mono, sources::DualMonoVerdict::Yes);
    EXPECT_FALSE(record("listed_mono_wide.wav").algorithm.contains(Algorithm::DualMono));
    EXPECT_EQ(record("listed_mono_wide.wav").dual_mono, sources::DualMonoVerdict::NotMeasured);
    EXPECT_TRUE(record("gone.wav").algorithm.contains(Algorithm::InvalidPath));
    EXPECT_EQ(record("gone.wav").dual_mono, sources::DualMonoVerdict::NotMeasured);
  }
}

TEST_F(SavedDataSearchTest, SilentTrimAndDownsampleOnGeneratedFiles) {
  // -D turns off dither, which could otherwise add noise to the zeros; the peak is expected to be
  // exactly "-inf".
  add("silent.wav", "sox -D -n -r 48000 -c 1 -b 16 {} trim 0 1", 1, 48000);
  // 1.2 s and 0.8 s of silence around 8 s of tone make 10 s, the layout of the first TrimFinding
  // case, so a pad of 0.5 s gives "0.70,0.30,0.00".
  add("padded.wav", "sox -n -r 48000 -c 1 -b 16 {} synth 8 sine 440 pad 1.2 0.8", 1, 48000);
  const std::string noise = (volumes.root() / "noise.wav").string();
  // Repeatable noise that stops well below 24 kHz, so nothing in it reaches the band a 48 kHz
  // rate would lose, whatever the resampler lets through at its edge.
  test_support::run_command("sox -R -n -r 48000 -c 1 -b 24 " + noise +
                            " synth 2 whitenoise vol 0.5 sinc -20k");
  // All three conversions carry the same noise. Only the FLAC is expected to be marked: the
  // WavPack file has the same 96 kHz rate but stays unmarked, and so does the 44.1 kHz file.
  add("high.flac", "sox " + noise + " -r 96000 -b 24 {}", 1, 96000);
  add("high.wv", "ffmpeg -loglevel error -i " + noise + " -ar 96000 -c:a wavpack {}", 1, 96000);
  add("low.wav", "sox " + noise + " -r 44100 {}", 1, 44100);
  open_store();
  Enabled enabled;
  enabled.silent = true;
  enabled.trim = true;
  enabled.downsample = true;
  for (int pass = 0; pass < 2; ++pass) {  // measured, then read back from the store
    SCOPED_TRACE(pass);
    ASSERT_TRUE(search(enabled));
    const FileRecord& silent = record("silent.wav");
    EXPECT_TRUE(silent.algorithm.contains(Algorithm::Silent));
    EXPECT_EQ(silent.data.find("__velmara_peak"), "-inf");
    EXPECT_FALSE(silent.algorithm.contains(Algorithm::TrimSilence));
    const FileRecord& padded = record("padded.wav");
    EXPECT_TRUE(padded.algorithm.contains(Algorithm::TrimSilence));
    EXPECT_EQ(padded.data.find("__velmara_trim"), "0.70,0.30,0.00");
    EXPECT_FALSE(padded.algorithm.contains(Algorithm::Silent));
    const FileRecord& flac = record("high.flac");
    EXPECT_TRUE(flac.algorithm.contains(Algorithm::Downsample));
    // Only the rate before the comma is fixed; the number after it is left open. A missing entry
    // becomes an empty string, which fails the check instead of throwing.
    EXPECT_TRUE(flac.data.find("__velmara_downsample").value_or("").starts_with("48000,"));
    EXPECT_FALSE(record("high.wv").algorithm.contains(Algorithm::Downsample));
    EXPECT_FALSE(record("low.wav").algorithm.contains(Algorithm::Downsample));
  }
}

TEST_F(SavedDataSearchTest, DownsampleClearsAStaleFindingOnUnlistedRecords) {
  add("low.wav", "sox -n -r 44100 -c 1 -b 16 {} synth 1 sine 440", 1, 44100);
  add("high.wav", "sox -n -r 96000 -c 1 -b 24 {} synth 1 sine 440", 1, 96000);
  source = sources::open_source(db.url(), false).value();
  // Carries both traces of an earlier finding, the mark and the data entry. Both have to go, or
  // the record would contradict itself.
  FileRecord stale;
  stale.path = (library() / "low.wav").string();
  stale.samplerate = 44100;
  stale.algorithm.insert(Algorithm::Downsample);
  stale.data.set("__velmara_downsample", "48000,21");
  // Replaces what was read from the database, so the step sees just two hand-made records, each in
  // its own group: low.wav at [0][0] and high.wav at [1][0].
  source.records = {{stale}};
  FileRecord high;
  high.path = (library() / "high.wav").string();
  high.samplerate = 96000;
  source.records.push_back({high});
  Enabled enabled;
  enabled.downsample = true;
  const std::optional<std::vector<std::string>> no_folders;
  SearchRun run{events, source, enabled, prefs, no_folders, nullptr, &context};
  ASSERT_TRUE(downsample_step(run));
  const FileRecord& low = source.records[0][0];
  EXPECT_FALSE(low.algorithm.contains(Algorithm::Downsample));
  EXPECT_FALSE(low.data.contains("__velmara_downsample"));
  EXPECT_TRUE(source.records[1][0].algorithm.contains(Algorithm::Downsample));
}

}  // namespace
}  // namespace velmara::search
