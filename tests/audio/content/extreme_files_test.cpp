// Files whose headers claim what no recording holds, each through every road that reads audio:
// the measurement mode's row, the per-file analysis job, the waveform job and playback. Each road
// answers with its own result or its own error text instead of days of work; what each costs in
// memory is measured by bench/extreme_files.cpp.
#include "support/extreme_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/codecs/codec.h"
#include "audio/codecs/wavpack_codec.h"
#include "audio/content/file_analysis.h"
#include "audio/dual_mono/multimono_measure.h"
#include "audio/playback/playback_thread.h"
#include "audio/waveform/build_waveform.h"
#include "core/flags.h"
#include "support/audio_files.h"
#include "support/hostile_files.h"
#include "support/temp_dir.h"

namespace velmara {
namespace {

namespace fs = std::filesystem;

// What one road made of one file, as one line: "row ...", "no row", "error ...", "ok ...".
std::string measure_road(const fs::path& path) {
  std::atomic<uint64_t> counter{0};
  auto row = dual_mono::measure_dual_mono_row(path, counter, 1);
  if (!row) return "no row";
  const auto last_comma = row->rfind(",\"");
  const bool error = row->find(",,,,,,,,,,,,\"") != std::string::npos;
  return error ? "error " + row->substr(last_comma + 2, row->size() - last_comma - 3) : "row";
}

std::string analysis_road(const fs::path& path) {
  std::atomic<bool> cancel{false};
  auto analysed = content::fingerprint_file(cancel, path, fingerprint::FingerprintParams{});
  if (!analysed) return "error " + analysed.error().text;
  return "ok";
}

std::string waveform_road(const fs::path& path) {
  auto built = waveform::build_waveform(path, std::nullopt, core::waveform_generation.load());
  if (!built) return "error " + built.error().message;
  std::size_t buckets = 0;
  for (const auto& lane : built->lanes) buckets = std::max(buckets, lane.max.size());
  return buckets <= waveform::kFoldAt ? "ok" : "too many buckets";
}

// A set of files made once for the suite (by `make` into a folder of its own), and a player.
template <class Files, Files (*make)(const fs::path&)>
class FilesOnEveryRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    dir = new test_support::TempDir();
    files = new Files(make(dir->path()));
  }
  static void TearDownTestSuite() {
    delete files;
    delete dir;
  }

  std::string playback_road(const fs::path& path) {
    auto text = playback::reply_text(player.send(playback::Play{path.string(), 0}));
    if (!text) return "error " + text.error().message;
    return *text == "Playing audio: " + path.string() ? "playing" : "text " + *text;
  }

  static inline test_support::TempDir* dir = nullptr;
  static inline Files* files = nullptr;
  playback::PlaybackThread player{&playback::AudioOutput::open, playback::PlaybackThread::Limits{}};
};

class ExtremeFiles : public FilesOnEveryRoad<test_support::ExtremeFiles, &test_support::make_extreme_files> {
};

TEST_F(ExtremeFiles, EveryRoadAnswersEveryFileWithABoundedResult) {
  struct Case {
    fs::path test_support::ExtremeFiles::*file;
    const char* measure;
    const char* analysis;
    const char* waveform;
    const char* playback;
  };
  constexpr const char* kOneHertz = "error unsupported sample rate: 1 Hz";
  constexpr const char* kNoPlayAtOneHertz = "error Failed to decode audio: unsupported sample rate: 1 Hz";
  const Case cases[] = {
      {&test_support::ExtremeFiles::wav_1hz, "no row", kOneHertz, "ok", kNoPlayAtOneHertz},
      {&test_support::ExtremeFiles::aiff_1hz, "no row", kOneHertz, "ok", kNoPlayAtOneHertz},
      {&test_support::ExtremeFiles::flac_1hz, "no row", kOneHertz, "ok", kNoPlayAtOneHertz},
      // The device's converter refuses a rate so far above its own.
      {&test_support::ExtremeFiles::wav_10mhz, "row", "error unsupported sample rate: 10000000 Hz", "ok",
       "error Failed to create sink: Source rate is too high"},
      // The decoder of every format takes at most a few hundred channels; the codec reads them all.
      {&test_support::ExtremeFiles::wav_65535_channels, "row", "error unsupported codec: Invalid argument",
       "error unsupported codec: Invalid argument", "error Failed to decode audio: Invalid argument"},
      {&test_support::ExtremeFiles::zero_tail_wav, "row", "ok", "ok", "playing"},
      {&test_support::ExtremeFiles::cut_flac, "error FLAC decoding error",
       "error damaged audio: FLAC decoding error", "ok", "playing"},
      {&test_support::ExtremeFiles::truncated_wav, "error failed to fill whole buffer",
       "error damaged audio: failed to fill whole buffer", "ok", "playing"},
      // Metadata of gigabytes in holes: passed over, the audio read as from any other file.
      {&test_support::ExtremeFiles::bext_bomb_wav, "row", "ok", "ok", "playing"},
      {&test_support::ExtremeFiles::ixml_bomb_wav, "row", "ok", "ok", "playing"},
      {&test_support::ExtremeFiles::picture_bomb_flac, "row", "ok", "ok", "playing"},
      {&test_support::ExtremeFiles::apic_bomb_mp3, "error No codec available", "ok", "ok", "playing"},
      {&test_support::ExtremeFiles::ape_crowd_wv, "row", "ok", "ok", "playing"},
  };
  for (const Case& c : cases) {
    const fs::path& path = (*files).*c.file;
    SCOPED_TRACE(path.filename().string());
    EXPECT_EQ(measure_road(path).rfind(c.measure, 0), 0u) << measure_road(path);
    EXPECT_EQ(analysis_road(path).rfind(c.analysis, 0), 0u) << analysis_road(path);
    EXPECT_EQ(waveform_road(path).rfind(c.waveform, 0), 0u) << waveform_road(path);
    const std::string played = playback_road(path);
    EXPECT_EQ(played.rfind(c.playback, 0), 0u) << played;
  }
}

// The folder search's header read of each: the bext's fixed fields still give the description,
// an iXML of gigabytes is passed over, and every one of 100,000 APEv2 items is named in one pass.
TEST_F(ExtremeFiles, HeaderDetailsReadWithinBounds) {
  struct Case {
    fs::path test_support::ExtremeFiles::*file;
    const char* description;
  };
  const Case cases[] = {
      {&test_support::ExtremeFiles::bext_bomb_wav, "Bomb"},
      {&test_support::ExtremeFiles::ixml_bomb_wav, ""},
      {&test_support::ExtremeFiles::picture_bomb_flac, ""},
      {&test_support::ExtremeFiles::ape_crowd_wv, ""},
  };
  for (const Case& c : cases) {
    const fs::path& path = (*files).*c.file;
    SCOPED_TRACE(path.filename().string());
    auto codec = codecs::codec_for_path(path);
    ASSERT_TRUE(codec);
    auto info = (*codec)->info(path);
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->description, c.description);
    EXPECT_EQ(info->channels, 2);
    EXPECT_EQ(info->sample_rate, 48000u);
  }
  auto names = codecs::wavpack_item_names(files->ape_crowd_wv);
  ASSERT_TRUE(names) << names.error().message;
  ASSERT_EQ(names->items.size(), 100'000u);
  EXPECT_EQ(names->items.front(), "Item000000");
  EXPECT_EQ(names->items.back(), "Item099999");
}

// Files that crashed FFmpeg or took the application's memory or minutes, through every road
// that decodes them: each gives its result or that one file's error, and the roads go on.
class HostileFiles : public FilesOnEveryRoad<test_support::HostileFiles, &test_support::make_hostile_files> {
};

TEST_F(HostileFiles, EveryRoadAnswersEachFileAloneAndGoesOn) {
  struct Case {
    fs::path test_support::HostileFiles::*file;
    const char* analysis;
    const char* waveform;
    const char* playback;
  };
  constexpr const char* kLostSync = "error damaged audio: FLAC decoding error";
  constexpr const char* kCover = "error cover.m4a could not be decoded (out of memory)";
  constexpr const char* kCookie = "error unrecognized format: Invalid data found when processing input";
  const Case cases[] = {
      // The analysis reads FLAC with its own codec, which loses the stream's sync in the zeros.
      {&test_support::HostileFiles::flac_zero_tail, kLostSync, "ok", "playing"},
      // Within the helper's limits or past them, as the build's allocator has it.
      {&test_support::HostileFiles::flac_zero_tail_tag, kLostSync,
       "ok|error zero_tail_tag.flac could not be decoded (",
       "playing|error zero_tail_tag.flac could not be decoded ("},
      {&test_support::HostileFiles::mp3_zero_tail, "ok", "ok", "playing"},
      {&test_support::HostileFiles::m4a_cover, kCover, kCover, kCover},
      {&test_support::HostileFiles::caf_cookie, kCookie, kCookie,
       "error Failed to decode audio: Invalid data found"},
      {&test_support::HostileFiles::ogg_comment, "ok", "ok", "playing"},
      {&test_support::HostileFiles::wav_info_items, "ok", "ok", "playing"},
      {&test_support::HostileFiles::plain_mp3, "ok", "ok", "playing"},
  };
  // Whether `answer` starts with one of the '|'-separated `expected`.
  auto starts = [](const std::string& answer, std::string_view expected) {
    for (size_t from = 0;;) {
      const size_t bar = expected.find('|', from);
      if (answer.rfind(expected.substr(from, bar - from), 0) == 0) return true;
      if (bar == std::string_view::npos) return false;
      from = bar + 1;
    }
  };
  for (const Case& c : cases) {
    const fs::path& path = (*files).*c.file;
    SCOPED_TRACE(path.filename().string());
    EXPECT_TRUE(starts(analysis_road(path), c.analysis)) << analysis_road(path);
    EXPECT_TRUE(starts(waveform_road(path), c.waveform)) << waveform_road(path);
    const std::string played = playback_road(path);
    EXPECT_TRUE(starts(played, c.playback)) << played;
  }
}

}  // namespace
}  // namespace velmara
