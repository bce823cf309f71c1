// The audio-content step: settings read from the preferences, similarity texts, the marking of
// one group, and whole searches over files made with sox (Exact and Similar groups, a cancel while
// comparing that keeps the groups from before) and over generated edits padded with silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "fingerprint/test_signals.h"
#include "saved_data_search_fixture.h"
#include "search/audio_content_step.h"
#include "search/audio_groups.h"
#include "support/log_capture.h"

namespace velmara::search {
namespace {

using preferences::WaveformSearchType;
using sources::Algorithm;
using sources::AlgorithmSet;
using sources::FileRecord;

TEST(SimilarityText, PercentagesInTenthsWrittenShortest) {
  const std::vector<std::pair<double, std::string>> cases{
      {0.0273, "97.2"}, {0.027, "97.3"}, {0.12, "88"}, {0, "100"}, {-0.5, "100"}, {1.5, "0"}, {1, "0"},
  };
  for (const auto& [ber, text] : cases) EXPECT_EQ(fmt::format("{}", similarity_percent(ber)), text) << ber;
  EXPECT_EQ(similarity_text({{1042, 97.3}, {2210, 88}}), "1042:97.3,2210:88");
  EXPECT_EQ(similarity_text({}), "");
}

FileRecord record(std::uint64_t id, const std::string& path, std::uint32_t rate) {
  FileRecord r;
  r.id = id;
  r.path = path;
  r.data.set("SampleRate", std::to_string(rate));
  r.algorithm = {Algorithm::Keep};
  return r;
}

TEST(MarkAudioGroup, WholeFilesThenClipsEachRankedByTheKeepOrder) {
  Preferences prefs;
  prefs.preservation_order = {{"SampleRate", preferences::Operator::Largest, ""}};
  struct Case {
    std::vector<FileRecord> whole, clips;
    std::vector<std::uint64_t> order;
    std::vector<AlgorithmSet> algorithms;
  };
  const std::vector<Case> cases{
      // One whole file and two clips: the whole file is not a copy, only holds clips.
      {{record(1, "/a/Long.wav", 48000)},
       {record(2, "/a/Cut.wav", 44100), record(3, "/a/Cut2.wav", 96000)},
       {1, 3, 2},
       {{Algorithm::Keep, Algorithm::Subset}, {Algorithm::Subset}, {Algorithm::Subset}}},
      // Two whole files: both carry the reason, the keeper by the Keep Order comes first.
      {{record(1, "/a/Low.wav", 44100), record(2, "/a/High.wav", 96000)},
       {},
       {2, 1},
       {{Algorithm::Waveforms, Algorithm::Keep}, {Algorithm::Waveforms}}},
      // Clips only (two clip sets holding each other's container).
      {{},
       {record(1, "/a/A.wav", 44100), record(2, "/a/B.wav", 48000)},
       {2, 1},
       {{Algorithm::Subset, Algorithm::Keep}, {Algorithm::Subset}}},
  };
  for (const Case& c : cases) {
    const auto group = mark_audio_group(c.whole, c.clips, Algorithm::Waveforms, prefs);
    ASSERT_EQ(group.size(), c.order.size());
    for (std::size_t i = 0; i < group.size(); ++i) {
      EXPECT_EQ(group[i].id, c.order[i]) << i;
      EXPECT_EQ(group[i].algorithm, c.algorithms[i]) << group[i].path;
      const bool clip = i >= c.whole.size();
      EXPECT_EQ(group[i].why.has_value(), !clip && c.whole.size() >= 2) << group[i].path;
    }
  }
}

TEST(AudioSearchSettings, ModeLimitAndStartLogFromThePreferences) {
  struct Case {
    WaveformSearchType type;
    double threshold;
    bool subset, careful;
    AudioSearchSettings::Mode mode;
    unsigned flips;
    Algorithm reason;
    std::string log;
  };
  using Mode = AudioSearchSettings::Mode;
  const std::vector<Case> cases{
      {WaveformSearchType::Similar, 80, false, false, Mode::Similar, 2, Algorithm::SimilarAudio,
       "Starting Audio Content Search (Similar, Fast, bit error rate <= 0.200)"},
      {WaveformSearchType::Similar, 80, true, true, Mode::Similar, 2, Algorithm::SimilarAudio,
       "Starting Audio Content Search (Similar + subset, Careful, bit error rate <= 0.200)"},
      {WaveformSearchType::Similar, 97, false, true, Mode::Similar, 0, Algorithm::SimilarAudio,
       "Starting Audio Content Search (Similar, bit error rate <= 0.030)"},
      {WaveformSearchType::Similar, 95, false, false, Mode::Similar, 0, Algorithm::SimilarAudio,
       "Starting Audio Content Search (Similar, bit error rate <= 0.050)"},
      {WaveformSearchType::Similar, 20, false, false, Mode::Similar, 2, Algorithm::SimilarAudio,
       "Starting Audio Content Search (Similar, Fast, bit error rate <= 0.500)"},
      {WaveformSearchType::Exact, 80, true, false, Mode::Subset, 0, Algorithm::Waveforms,
       "Starting Audio Content Search (Exact + subset, bit error rate <= 0.050)"},
      {WaveformSearchType::Subset, 80, false, false, Mode::Subset, 0, Algorithm::Waveforms,
       "Starting Audio Content Search (Subset + subset, bit error rate <= 0.050)"},
      {WaveformSearchType::Exact, 80, false, true, Mode::Exact, 0, Algorithm::Waveforms,
       "Starting Audio Content Search (Exact, bit error rate <= 0.050)"},
  };
  for (const Case& c : cases) {
    Preferences prefs;
    prefs.waveform_search_type = c.type;
    prefs.similarity_threshold = c.threshold;
    prefs.subset_search = c.subset;
    prefs.similar_careful = c.careful;
    const AudioSearchSettings settings = audio_search_settings(prefs);
    EXPECT_EQ(settings.mode, c.mode) << c.log;
    EXPECT_EQ(settings.flips, c.flips) << c.log;
    EXPECT_EQ(settings.reason, c.reason) << c.log;
    EXPECT_EQ(audio_search_start_text(prefs, settings), c.log);
  }
}

// With no record to compare the step finds no group and changes nothing; it does not report the
// files as not found.
TEST_F(SavedDataSearchTest, ASimilaritySearchOfNoRecordsFindsNoGroups) {
  open_store();
  Enabled enabled;
  enabled.waveform = true;
  auto outcome = search(enabled);
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_TRUE(std::holds_alternative<AudioGroups>(*outcome));
  EXPECT_TRUE(std::get<AudioGroups>(*outcome).groups.empty());
  EXPECT_TRUE(source.records.empty());
}

// A sound of changing pitch and level, and another one unlike it.
constexpr const char* kSound = "sox -n -r 44100 -c 1 -b 16 {} synth 6 sine 200-3000 tremolo 3 80";
constexpr const char* kOther = "sox -n -r 44100 -c 1 -b 16 {} synth 6 square 80-160 tremolo 7 60";

class AudioContentSearch : public SavedDataSearchTest {
 protected:
  void SetUp() override {
    open_store();
    add("a/Sound.wav", kSound, 1, 44100);
    const std::string sound = (library() / "a" / "Sound.wav").string();
    add("b/Sound.flac", "sox " + sound + " {}", 1, 44100);            // the same samples
    add("c/Quieter.wav", "sox " + sound + " {} vol -6dB", 1, 44100);  // the same sound, not the same audio
    add("d/Other.wav", kOther, 1, 44100);
    enabled.waveform = true;
  }

  Enabled enabled;
};

using Names = std::vector<std::vector<std::string>>;

TEST_F(AudioContentSearch, ExactGroupsTheSameSamplesInAnyContainer) {
  prefs.waveform_search_type = WaveformSearchType::Exact;
  for (int pass = 0; pass < 2; ++pass) {  // measured, then read from the store
    SCOPED_TRACE(pass);
    auto outcome = search(enabled);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(groups(), (Names{{"Sound.wav", "Sound.flac"}, {"Quieter.wav"}, {"Other.wav"}}));
    EXPECT_EQ(record("Sound.wav").algorithm, (AlgorithmSet{Algorithm::Waveforms, Algorithm::Keep}));
    EXPECT_EQ(record("Sound.flac").algorithm, (AlgorithmSet{Algorithm::Waveforms}));
    EXPECT_FALSE(record("Sound.wav").data.contains("__velmara_similarity"));
    const auto* audio = std::get_if<AudioGroups>(&*outcome);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->reason, Algorithm::Waveforms);
    ASSERT_EQ(audio->groups.size(), 1u);
    EXPECT_EQ(audio->groups[0].whole_files.size(), 2u);
    EXPECT_EQ(audio->groups[0].whole_files[0].algorithm, (AlgorithmSet{Algorithm::Keep}));  // unmarked
  }
  const auto statuses = events.payloads("search-sub-status");
  EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [](const Json& s) {
    return s["stage"] == "Similarity Search" && s["message"] == "Marking duplicates: 1 of 1";
  }));
}

// Two files whose names differ only in Unicode form, of one length and one time but different
// audio, keep a saved row each: the second search reads each its own hash and groups nothing.
TEST_F(SavedDataSearchTest, NameTwinsInTwoUnicodeFormsKeepTheirOwnSavedData) {
  open_store();
  add("twins/Ros\u00e9.wav", kSound, 1, 44100);
  add("twins/Rose\u0301.wav", kOther, 1, 44100);
  const std::filesystem::file_time_type when =
      std::filesystem::last_write_time(library() / "twins/Ros\u00e9.wav");
  std::filesystem::last_write_time(library() / "twins/Rose\u0301.wav", when);
  ASSERT_EQ(std::filesystem::file_size(library() / "twins/Ros\u00e9.wav"),
            std::filesystem::file_size(library() / "twins/Rose\u0301.wav"));
  prefs.waveform_search_type = WaveformSearchType::Exact;
  Enabled enabled;
  enabled.waveform = true;
  for (int pass = 0; pass < 2; ++pass) {  // measured, then read from the store
    SCOPED_TRACE(pass);
    auto outcome = search(enabled);
    ASSERT_TRUE(outcome) << outcome.error().message;
    const auto* audio = std::get_if<AudioGroups>(&*outcome);
    ASSERT_NE(audio, nullptr);
    EXPECT_TRUE(audio->groups.empty());
  }
}

// A split set copied from a Mac (members NFD on disk) whose record Soundminer stored in NFC, and
// the other way round: the set is read whole, so Exact finds its interleaved copy.
TEST_F(SavedDataSearchTest, SplitSetSpelledOtherwiseThanItsRecordIsReadWhole) {
  open_store();
  const std::string nfc = "Br\u00fbl\u00e9";
  const std::string nfd = "Bru\u0302le\u0301";
  for (const auto& [on_disk, stored] : {std::pair{nfd, nfc}, std::pair{nfc, nfd}}) {
    const std::filesystem::path folder = library() / ("set" + std::to_string(on_disk.size()));
    std::filesystem::create_directories(folder);
    const std::string left = (folder / (on_disk + ".L.wav")).string();
    const std::string right = (folder / (on_disk + ".R.wav")).string();
    test_support::run_command(
        fmt::format("sox -n -r 44100 -c 1 -b 16 {} synth 3 sine 300-900 2>/dev/null", left));
    test_support::run_command(
        fmt::format("sox -n -r 44100 -c 1 -b 16 {} synth 3 square 60-90 2>/dev/null", right));
    test_support::run_command(
        fmt::format("sox -M {} {} {} 2>/dev/null", left, right, (folder / "Stereo.wav").string()));
    add_row(folder / (stored + ".L.wav"), 2, 44100);
    add_row(folder / "Stereo.wav", 2, 44100);
  }
  prefs.waveform_search_type = WaveformSearchType::Exact;
  Enabled enabled;
  enabled.waveform = true;
  auto outcome = search(enabled);
  ASSERT_TRUE(outcome) << outcome.error().message;
  const auto* audio = std::get_if<AudioGroups>(&*outcome);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->groups.size(), 2u);
  for (const auto& group : audio->groups) EXPECT_EQ(group.whole_files.size(), 2u);
}

TEST_F(AudioContentSearch, SimilarGroupsTheSameSoundWithItsLikenessToEachCopy) {
  prefs.waveform_search_type = WaveformSearchType::Similar;
  auto outcome = search(enabled);
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_EQ(source.records.size(), 2u);
  EXPECT_EQ(source.records[1].size(), 1u);
  EXPECT_EQ(source.records[1][0].path, (library() / "d" / "Other.wav").string());
  const auto& group = source.records[0];
  ASSERT_EQ(group.size(), 3u);
  EXPECT_TRUE(group[0].algorithm.contains(Algorithm::Keep));
  std::map<std::uint64_t, const FileRecord*> by_id;
  for (const auto& r : group) {
    EXPECT_TRUE(r.algorithm.contains(Algorithm::SimilarAudio)) << r.path;
    by_id[r.id] = &r;
  }
  // Each record names both others; the identical copies match fully, the quieter one within 80 %.
  for (const auto& r : group) {
    const auto matches = sources::similarity_text(r.data);
    ASSERT_TRUE(matches) << r.path;
    ASSERT_EQ(matches->size(), 2u) << r.path;
    for (const auto& [id, percent] : *matches) {
      ASSERT_TRUE(by_id.contains(id));
      EXPECT_NE(id, r.id);
      const bool quieter = r.path.ends_with("Quieter.wav") || by_id[id]->path.ends_with("Quieter.wav");
      if (quieter) {
        EXPECT_GE(percent, 80);
      } else {
        EXPECT_EQ(percent, 100);
      }
    }
  }
  ASSERT_TRUE(std::holds_alternative<AudioGroups>(*outcome));
  EXPECT_EQ(std::get<AudioGroups>(*outcome).reason, Algorithm::SimilarAudio);
}

// Similar with subset, and Exact with subset (the clip search with the hash check): the clip
// follows the whole files of its container's group, which hold the reason only as copies.
TEST_F(AudioContentSearch, ASubsetSearchFindsAClipInsideItsLongerFile) {
  add("f/Clip.wav", "sox " + (library() / "a" / "Sound.wav").string() + " {} trim 1.5 3", 1, 44100);
  struct Case {
    WaveformSearchType type;
    std::vector<std::string> whole_files;
    Algorithm reason;
    bool similarity_texts;
    std::string start_log;
  };
  const std::vector<Case> cases{
      {WaveformSearchType::Similar,
       {"Sound.wav", "Sound.flac", "Quieter.wav"},
       Algorithm::SimilarAudio,
       true,
       "Starting Audio Content Search (Similar + subset, Fast, bit error rate <= 0.200)"},
      {WaveformSearchType::Exact,
       {"Sound.wav", "Sound.flac"},
       Algorithm::Waveforms,
       false,
       "Starting Audio Content Search (Exact + subset, bit error rate <= 0.050)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start_log);
    prefs.waveform_search_type = c.type;
    prefs.subset_search = true;
    test_support::LogCapture captured;
    auto outcome = search(enabled);
    ASSERT_TRUE(outcome) << outcome.error().message;
    ASSERT_EQ(source.records[0].size(), c.whole_files.size() + 1);
    EXPECT_EQ(source.records.size(), 4 - c.whole_files.size() + 1);  // the rest alone
    EXPECT_EQ(std::filesystem::path(source.records[0].back().path).filename(), "Clip.wav");
    for (const std::string& whole : c.whole_files) {
      const auto& algorithm = record(whole).algorithm;
      EXPECT_TRUE(algorithm.contains(c.reason) && algorithm.contains(Algorithm::Subset)) << whole;
    }
    const FileRecord& clip = record("Clip.wav");
    EXPECT_EQ(clip.algorithm, (AlgorithmSet{Algorithm::Subset}));
    EXPECT_FALSE(clip.why.has_value());
    // In Similar its likeness to its container.
    const auto matches = sources::similarity_text(clip.data);
    EXPECT_EQ(matches ? matches->size() : 0u, c.similarity_texts ? 1u : 0u);
    const auto& audio = std::get<AudioGroups>(*outcome);
    ASSERT_EQ(audio.groups.size(), 1u);
    EXPECT_EQ(audio.reason, c.reason);
    EXPECT_EQ(audio.groups[0].whole_files.size(), c.whole_files.size());
    EXPECT_EQ(audio.groups[0].clips.size(), 1u);
    const auto entries = captured.entries();
    const auto logged = [&](const std::string& start, const std::string& part) {
      return std::any_of(entries.begin(), entries.end(), [&](const test_support::LogEntry& e) {
        return e.target == "velmara_lib::audio::content" && e.message.starts_with(start) &&
               e.message.find(part) != std::string::npos;
      });
    };
    EXPECT_TRUE(logged(c.start_log, ""));
    EXPECT_TRUE(
        logged(fmt::format("Similarity Search: 1 groups, {} files in them, 1 of them clips of longer files",
                           c.whole_files.size() + 1),
               ""));
    EXPECT_TRUE(logged("Subset: Clip.wav is inside ", " at 1.5 s (bit error rate 0."));
  }
}

TEST_F(AudioContentSearch, ACancelWhileComparingKeepsTheGroupsAndOutcomeFromBefore) {
  add("e/Sound.wav", kOther, 1, 44100);  // a name copy of a/Sound.wav: a Basic duplicate
  enabled.basic = true;
  struct Case {
    WaveformSearchType type;
    std::string message;
  };
  for (const Case& c : {Case{WaveformSearchType::Similar, "Comparing audio fingerprints"},
                        Case{WaveformSearchType::Exact, "Grouping identical audio"}}) {
    SCOPED_TRACE(c.message);
    prefs.waveform_search_type = c.type;
    enabled.waveform = false;
    ASSERT_TRUE(search(enabled));
    const Names basic = groups();
    ASSERT_EQ(basic.size(), 4u);

    enabled.waveform = true;
    events.on_emit = [&](const test_support::RecordedEvent& e) {
      if (e.event == "search-status" && e.payload["message"] == c.message) source.cancelled->store(true);
    };
    auto outcome = search(enabled);
    events.on_emit = nullptr;
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(source.cancelled->load());
    EXPECT_TRUE(std::holds_alternative<DuplicateSnapshot>(*outcome));
    EXPECT_EQ(groups(), basic);
    EXPECT_FALSE(record("Sound.flac").algorithm.contains(Algorithm::Waveforms));
  }
}

// Edits exported the way effects editors export them: cuts of a take padded with digital silence
// or with a tail too quiet to count, written as 44.1 kHz WAV files. Sound facing silence argues
// against a match; silence facing silence does not.
class SilenceAgainstSound : public SavedDataSearchTest {
 protected:
  static constexpr double kRate = 44100;
  using Samples = std::vector<float>;

  void SetUp() override {
    open_store();
    enabled.waveform = true;
  }

  void write(const std::string& name, const Samples& samples) {
    std::vector<std::int16_t> pcm;
    for (const float x : samples)
      pcm.push_back(static_cast<std::int16_t>(std::lround(std::clamp(x, -1.f, 1.f) * 32767)));
    const auto path = library() / name;
    test_support::write_file(path, test_support::riff_image({{"fmt ", test_support::wav_fmt(1, 1, 44100, 16)},
                                                             {"data", test_support::pcm16(pcm)}}));
    add_row(path, 1, 44100);
  }

  static std::size_t samples(double seconds) { return static_cast<std::size_t>(seconds * kRate); }
  static Samples part(const Samples& s, double from, double length) {
    return {s.begin() + samples(from), s.begin() + samples(from + length)};
  }
  static Samples then(Samples head, const Samples& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  }
  static Samples silence(double seconds) { return Samples(samples(seconds)); }

  // The groups of two or more, by file name, and the clip lines of the log.
  std::set<std::set<std::string>> grouped() const {
    std::set<std::set<std::string>> out;
    for (const auto& names : groups())
      if (names.size() >= 2) out.emplace(names.begin(), names.end());
    return out;
  }
  static std::vector<std::string> clip_lines(const test_support::LogCapture& log) {
    std::vector<std::string> lines;
    for (const auto& e : log.entries())
      if (e.message.starts_with("Subset: "))
        lines.push_back(e.message.substr(0, e.message.find(" (bit error")));
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  struct Kind {
    const char* name;
    WaveformSearchType type;
    bool subset;
    bool careful;
  };
  void use(const Kind& kind) {
    prefs.waveform_search_type = kind.type;
    prefs.subset_search = kind.subset;
    prefs.similar_careful = kind.careful;
  }
  static constexpr Kind kSubset{"Subset", WaveformSearchType::Subset, false, false};
  static constexpr Kind kSimilarWithSubset{"Similar + subset", WaveformSearchType::Similar, true, false};
  static constexpr Kind kSimilarFast{"Similar, Fast", WaveformSearchType::Similar, false, false};
  static constexpr Kind kSimilarCareful{"Similar, Careful", WaveformSearchType::Similar, false, true};

  Enabled enabled;
};

// A take of 7.15 s and two cuts of its start padded with silence: the take sounds where the cuts
// are silent, so it lies inside neither, and nothing is grouped.
TEST_F(SilenceAgainstSound, ATakeIsNeverInsideACutOfItPaddedWithSilence) {
  const Samples take = fingerprint::testing::impacts(kRate, samples(7.15), 1);
  write("Long_take.wav", take);
  write("Short_cut_padded.wav", then(part(take, 0, 1.5), silence(8)));
  write("Short_cut_padded2.wav", then(part(take, 0, 2.5), silence(5)));
  for (const Kind& kind : {kSubset, kSimilarWithSubset}) {
    SCOPED_TRACE(kind.name);
    use(kind);
    test_support::LogCapture log;
    auto outcome = search(enabled);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(grouped(), (std::set<std::set<std::string>>{}));
    EXPECT_EQ(clip_lines(log), std::vector<std::string>{});
    EXPECT_FALSE(record("Long_take.wav").algorithm.contains(Algorithm::Subset));
  }
}

// 1.5 s of an impact, then 6 s of a melody, of digital silence, or of noise at -90 dBFS (below
// the fingerprint's floor): the melody faces silence, so the full take is alike to neither; the
// two whose rest is silent are alike, as their silences argue nothing.
TEST_F(SilenceAgainstSound, AFileIsNeverAlikeToOneThatIsSilentWhereItSounds) {
  const Samples hit = fingerprint::testing::impacts(kRate, samples(1.5), 2);
  write("Take_full.wav", then(hit, fingerprint::testing::melody(kRate, samples(6), 3)));
  write("A_head_silence.wav", then(hit, silence(6)));
  const double rms_90_db = std::pow(10.0, -90.0 / 20);
  write("A_head_noise.wav",
        then(hit, fingerprint::testing::noise(samples(6), 4, rms_90_db * std::sqrt(3.0))));
  for (const Kind& kind : {kSimilarFast, kSimilarCareful}) {
    SCOPED_TRACE(kind.name);
    use(kind);
    auto outcome = search(enabled);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(grouped(), (std::set<std::set<std::string>>{{"A_head_noise.wav", "A_head_silence.wav"}}));
    EXPECT_FALSE(record("Take_full.wav").algorithm.contains(Algorithm::SimilarAudio));
  }
}

// What the searches found before still holds: a take inside its copy with silence appended (in
// the subset searches; plain Similar keeps them apart by coverage), and clips from the middle of
// a longer take, one of them with a short fade to zero, at their offsets.
TEST_F(SilenceAgainstSound, TakesInsidePaddedCopiesAndCutClipsAreStillFound) {
  const Samples take = fingerprint::testing::impacts(kRate, samples(4), 5);
  write("Take.wav", take);
  write("Take_padded.wav", then(take, silence(3)));
  const Samples reel = fingerprint::testing::impacts(kRate, samples(12), 6);
  write("Reel.wav", reel);
  write("Middle.wav", part(reel, 4, 3));
  Samples faded = part(reel, 7.5, 2.5);
  const std::size_t fade = samples(0.25);
  for (std::size_t i = 0; i < fade; ++i)
    faded[faded.size() - 1 - i] *= static_cast<float>(i) / static_cast<float>(fade);
  write("Faded.wav", faded);

  const std::set<std::set<std::string>> found = {{"Take.wav", "Take_padded.wav"},
                                                 {"Faded.wav", "Middle.wav", "Reel.wav"}};
  const std::vector<std::string> clips = {"Subset: Faded.wav is inside Reel.wav at 7.5 s",
                                          "Subset: Middle.wav is inside Reel.wav at 4.0 s",
                                          "Subset: Take.wav is inside Take_padded.wav at 0.0 s"};
  struct Case {
    Kind kind;
    std::set<std::set<std::string>> grouped;
    std::vector<std::string> clips;
  };
  for (const Case& c :
       {Case{kSubset, found, clips}, Case{kSimilarWithSubset, found, clips}, Case{kSimilarFast, {}, {}}}) {
    SCOPED_TRACE(c.kind.name);
    use(c.kind);
    test_support::LogCapture log;
    auto outcome = search(enabled);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(grouped(), c.grouped);
    EXPECT_EQ(clip_lines(log), c.clips);
  }
}

}  // namespace
}  // namespace velmara::search
