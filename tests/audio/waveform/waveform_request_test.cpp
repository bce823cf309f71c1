// The request's steps around the job: the cache's keys and order, "offline" still superseding
// older jobs, a file that shrinks while read, and the log line of a read.
#include "audio/waveform/waveform_request.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "app/json_parse.h"
#include "audio/dual_mono/multimono_measure.h"
#include "audio/waveform/build_waveform.h"
#include "audio/waveform/waveform_json.h"
#include "core/flags.h"
#include "support/audio_files.h"
#include "support/log_capture.h"
#include "support/shrinking_file.h"
#include "support/temp_dir.h"

namespace velmara::waveform {
namespace {

// The loop test compares the whole message with this text, so a reworded error fails there even
// when the loop is still detected.
constexpr std::string_view kLinkLoop = "Symbolic link loop: too many levels of links";

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One request through its steps, the job run in place.
Result<Waveform> request(WaveformCache& cache, const fs::path& path, std::optional<TrimRequest> trim) {
  // Three outcomes come back: an error, a stored Waveform, or a PendingRead that carries the key
  // and the generation the job must run under.
  auto begun = begin_waveform_request(path.string(), trim, cache);
  if (!begun) return tl::unexpected(begun.error());
  // A hit ends the request here, so no job runs and the 7 ms below never reaches the result.
  if (auto* hit = std::get_if<Waveform>(&*begun)) return *hit;
  auto pending = std::get<PendingRead>(std::move(*begun));
  // The job takes its path, trim and generation from the pending read. A second begin between
  // these steps would raise the generation and the job would stop as cancelled, so requests in
  // these tests run one after another.
  auto built = build_waveform(pending.key.path, pending.key.trim, pending.generation);
  // The elapsed time is fixed at 7 ms rather than measured, which lets the tests tell the two
  // routes apart: read_ms is 7 after a read and 0 from the cache. A failed result is passed in as
  // well, and comes out as the request's error.
  return finish_waveform_request(std::move(pending), std::move(built), 7ms, cache);
}

TEST(WaveformRequest, RepeatsComeFromTheCacheUntilTheFileOrTheRequestChanges) {
  test_support::TempDir dir;
  const fs::path wav = dir.path() / "a.wav";
  test_support::write_file(wav, test_support::stereo_wav(4800));
  WaveformCache cache;
  // The capture starts before the first request, so that request's line is the first entry checked
  // at the end.
  test_support::LogCapture log;

  auto first = request(cache, wav, std::nullopt);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->read_ms, 7u);
  auto again = request(cache, wav, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->read_ms, 0u);
  // read_ms is the one field meant to differ between a read and a hit; levelling it lets the whole
  // waveform be compared, lanes included.
  again->read_ms = first->read_ms;
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(cache.size(), 1u);

  // A trim request, another pad, another spelling of the path: separate entries, each read.
  for (auto [path, trim] : {std::pair{wav, std::optional<TrimRequest>(TrimRequest{-60, 0.5, false})},
                            std::pair{wav, std::optional<TrimRequest>(TrimRequest{-60, 0.25, false})},
                            std::pair{dir.path() / "." / "a.wav", std::optional<TrimRequest>()}}) {
    // The key holds the path as written, so the spelling with "/./" misses although it names the
    // same file, and a pad of 0.25 does not match the entry made with 0.5.
    auto read = request(cache, path, trim);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->read_ms, 7u) << path;
  }
  // Rewritten in place with another length: read again.
  test_support::write_file(wav, test_support::stereo_wav(9600));
  auto rewritten = request(cache, wav, std::nullopt);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->read_ms, 7u);
  // 9600 frames against 4800 at 48000 Hz: 0.2 s after 0.1 s. The old entry would still give 0.1.
  EXPECT_DOUBLE_EQ(rewritten->seconds, 2 * first->seconds);

  auto entries = log.entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().target, "velmara_lib::audio::waveform");
  EXPECT_EQ(entries.front().message,
            fmt::format("Waveform: 7 ms for {} (0.1 s, 2 ch, 48000 Hz)", wav.string()));
}

TEST(WaveformRequest, TheLeastRecentlyUsedEntryFallsOffPastFifty) {
  WaveformCache cache;
  // Keys differ in their path alone, so eviction here depends only on the order of use.
  auto key = [](int i) { return WaveformKey{"f" + std::to_string(i), 1, 1, std::nullopt}; };
  for (int i = 0; i < 50; ++i) {
    Waveform stored;
    stored.seconds = i;
    // Stored as 3 so that the 0 seen after the lookup below must come from the cache, not from the
    // value put in.
    stored.read_ms = 3;
    cache.insert(key(i), stored);
  }
  // This lookup changes the order as well as checking it. Without it key 0 would be the oldest and
  // fall off at the next insert; with it key 1 is the oldest.
  ASSERT_TRUE(cache.find(key(0)));  // now the most recently used
  cache.insert(key(50), Waveform{});
  EXPECT_EQ(cache.size(), 50u);
  EXPECT_FALSE(cache.find(key(1)));
  auto kept = cache.find(key(0));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->read_ms, 0u);
  EXPECT_DOUBLE_EQ(kept->seconds, 0.0);

  WaveformKey nan_pad{"f", 1, 1, TrimRequest{-60, NAN, false}};
  cache.insert(nan_pad, Waveform{});
  // NaN is unequal even to itself, so a key holding one fails the comparison with its own stored
  // copy.
  EXPECT_FALSE(cache.find(nan_pad));  // a NaN never matches
}

TEST(WaveformRequest, AnOfflineFileStillSupersedesTheRunningJob) {
  WaveformCache cache;
  const uint64_t before = core::waveform_generation.load();
  auto offline = begin_waveform_request("/nonexistent/volume/a.wav", std::nullopt, cache);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().message, "offline");
  // The counter moves by exactly one although the request failed, so a job begun earlier finds its
  // generation stale and stops.
  EXPECT_EQ(core::waveform_generation.load(), before + 1);
}

// A link that leads back to itself is there and cannot be read: named as a link loop, not as a
// file whose drive may be offline.
TEST(WaveformRequest, ALinkLoopIsNamedAsSuchNotOffline) {
  test_support::TempDir dir;
  // A link can be made before its target exists, so the pair is closed by the next line: a leads
  // to b and b back to a.
  fs::create_symlink(dir.path() / "b.wav", dir.path() / "a.wav");
  fs::create_symlink(dir.path() / "a.wav", dir.path() / "b.wav");
  // gone.wav is never created. This link ends at a missing file, which counts as offline, unlike
  // the loop.
  fs::create_symlink(dir.path() / "gone.wav", dir.path() / "dangling.wav");
  WaveformCache cache;
  auto loop = begin_waveform_request((dir.path() / "a.wav").string(), std::nullopt, cache);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message, kLinkLoop);
  auto dangling = begin_waveform_request((dir.path() / "dangling.wav").string(), std::nullopt, cache);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message, "offline");
}

// Another program cuts the file while its waveform is read: the request fails with the read's
// text, nothing is cached, and the file made whole again with its old size and time is read anew
// instead of answered with half a waveform.
TEST(WaveformRequest, AFileThatShrinksWhileReadFailsAndIsNotCached) {
  test_support::TempDir dir;
  const auto at = [&](const char* name) { return "'" + (dir.path() / name).string() + "'"; };
  // Noise hardly compresses, so the FLAC and WavPack files stay large too and a cut midway falls
  // inside audio data. The && chain makes a failure of any tool fail the assertion.
  const std::string make = "sox -n -r 48000 -c 2 -b 16 " + at("a.wav") +
                           " synth 6 whitenoise vol 0.3 && flac -s -o " + at("a.flac") + " " + at("a.wav") +
                           " && wavpack -q " + at("a.wav") + " -o " + at("a.wv");
  ASSERT_EQ(std::system(make.c_str()), 0) << make;

  using test_support::Cut;
  struct Case {
    const char* name;
    Cut cut;
    std::string text;
  };
  // The WAV and FLAC cases share one text, while WavPack failures carry the decoder's prefix,
  // which differs between opening the file and decoding it.
  const std::vector<Case> cases = {
      {"a.wav", Cut::to_nothing, "read error: failed to fill whole buffer"},
      {"a.wav", Cut::into_the_header, "read error: failed to fill whole buffer"},
      {"a.wav", Cut::midway, "read error: failed to fill whole buffer"},
      {"a.flac", Cut::into_the_header, "read error: failed to fill whole buffer"},
      {"a.flac", Cut::midway, "read error: failed to fill whole buffer"},
      {"a.wv", Cut::to_nothing, "could not decode: Failed to open WavPack file: failed to fill whole buffer"},
      {"a.wv", Cut::midway, "could not decode: WavPack decoding error: failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} cut {}", c.name, static_cast<int>(c.cut)));
    const fs::path path = dir.path() / c.name;
    // Contents and times are saved before the cut, since both are needed to rebuild a file the
    // cache key cannot tell from the first.
    const test_support::Bytes whole = test_support::read_file(path);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    WaveformCache cache;
    {
      // The shrinker lives only in this block, so it is gone before the file is written back.
      test_support::ShrinkWhileRead shrink(path, c.cut);
      auto failed = request(cache, path, std::nullopt);
      // Shows that the cut really took place during this request, so the failure is the one under
      // test.
      EXPECT_TRUE(shrink.happened());
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().message, c.text);
      EXPECT_EQ(failed.error().kind, ErrorKind::unreadable);
    }
    EXPECT_EQ(cache.size(), 0u);

    test_support::write_file(path, whole);
    // utimensat takes the access time first and the modification time second, both in nanoseconds;
    // whole seconds alone could leave a different time.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    auto read = request(cache, path, std::nullopt);
    ASSERT_TRUE(read) << read.error().message;
    // 7 means the file was read again. An entry left by the failed read would have matched the
    // restored size and time and given 0.
    EXPECT_EQ(read->read_ms, 7u);
    EXPECT_NEAR(read->seconds, 6.0, 0.01);
  }
}

TEST(WaveformRequest, ReplyAndTrimRequestJson) {
  // One lane beside a channel count of 2 is deliberate enough to show that the JSON writes both as
  // stored, without deriving one from the other.
  Waveform waveform{1.5, 44100, 2, {{{-3, -1}, {2, 4}}}, 12, TrimPreview{{{0, 0.5}}, 1.0, true}};
  EXPECT_EQ(waveform_json(waveform).dump(),
            R"({"seconds":1.5,"sample_rate":44100,"channels":2,"lanes":[{"min":[-3,-1],"max":[2,4]}],)"
            R"("read_ms":12,"trim":{"cuts":[[0.0,0.5]],"seconds_after":1.0,"supported":true}})");
  waveform.trim.reset();
  waveform.seconds = NAN;
  EXPECT_EQ(waveform_json(waveform)["trim"], nullptr);
  // The value itself is already null here, before any text is written; a NaN kept as a number
  // would not equal nullptr.
  EXPECT_EQ(waveform_json(waveform)["seconds"], nullptr);

  struct Case {
    const char* json;
    const char* error;  // empty: reads
  };
  for (const Case& c :
       {Case{R"({"threshold_db":-60,"pad":0.5,"gaps":true,"other":1})", ""}, Case{R"([-60,0.5,true])", ""},
        Case{R"({"threshold_db":-60,"gaps":true})", "missing field `pad`"},
        Case{R"({"threshold_db":-60,"pad":0.5,"pad":1,"gaps":true})", "duplicate field `pad`"},
        Case{R"({"threshold_db":"-60","pad":0.5,"gaps":true})",
             "invalid type: string \"-60\", expected f64"}}) {
    // A parse that kept one value per name would hide the second pad, and the duplicate could not
    // be reported.
    auto parsed = app::parse_json_keeping_duplicates(c.json);
    ASSERT_TRUE(parsed);
    auto read = read_trim_request(*parsed);
    // Accepted inputs are an object, whose unknown field is ignored, and an array read by position
    // as threshold, pad, gaps; both must give the same three values.
    if (*c.error == '\0') {
      ASSERT_TRUE(read) << c.json << ": " << read.error().message;
      EXPECT_EQ(read->threshold_db, -60);
      EXPECT_EQ(read->pad, 0.5);
      EXPECT_TRUE(read->gaps);
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace velmara::waveform
