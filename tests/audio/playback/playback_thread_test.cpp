// The playback thread on SDL2's dummy driver with files made by sox, wavpack and ffmpeg: the
// commands' answers and texts, positions after starts and seeks, the end of a sound, and the
// bounded waits when the output never opens or never answers.
#include "audio/playback/playback_thread.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <semaphore>
#include <thread>

#include "support/audio_files.h"
#include "support/temp_dir.h"

namespace velmara::playback {
namespace {

constexpr std::string_view kDisconnected = "Audio thread disconnected";
constexpr std::string_view kNoResponse = "No response from audio thread";

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Playback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    dir = new test_support::TempDir();
    const std::string wav = (dir->path() / "long.wav").string();
    ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 -b 16 '" + wav + "' synth 40 sine 440 vol 0.5").c_str()), 0);
    ASSERT_EQ(
        std::system(("wavpack -q -y '" + wav + "' -o '" + (dir->path() / "long.wv").string() + "'").c_str()),
        0);
    ASSERT_EQ(std::system(("sox -n -r 48000 -c 1 -b 16 '" + (dir->path() / "short.wav").string() +
                           "' synth 0.2 sine 440 vol 0.5")
                              .c_str()),
              0);
  }
  static void TearDownTestSuite() { delete dir; }

  static std::string path(const char* name) { return (dir->path() / name).string(); }

  std::string text(PlaybackCommand command) {
    auto reply = thread.send(std::move(command));
    if (!reply) return "error " + reply.error().message;
    return std::get<Message>(*reply).text;
  }
  std::optional<PlaybackPosition> position() {
    auto reply = thread.send(Position{});
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? std::get<std::optional<PlaybackPosition>>(*reply) : std::nullopt;
  }
  // Asks for the position until it says the sound has ended.
  std::optional<PlaybackPosition> await_end() {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline;) {
      auto at = position();
      if (!at || !at->playing) return at;
      std::this_thread::yield();
    }
    return position();
  }

  static test_support::TempDir* dir;
  PlaybackThread thread{&AudioOutput::open, PlaybackThread::Limits{}};
};

test_support::TempDir* Playback::dir = nullptr;

TEST_F(Playback, PlayPositionSeekAndStop) {
  EXPECT_FALSE(position());
  EXPECT_EQ(text(Stop{}), "No audio is playing");
  EXPECT_EQ(text(Seek{3}), "Nothing playing");

  EXPECT_EQ(text(Play{path("long.wav"), 12.5}), "Playing audio: " + path("long.wav"));
  auto at = position();
  ASSERT_TRUE(at);
  EXPECT_EQ(at->path, path("long.wav"));
  EXPECT_GE(at->seconds, 12.5);
  EXPECT_LT(at->seconds, 14.5);
  EXPECT_TRUE(at->playing);

  EXPECT_EQ(text(Seek{30}), "Seeked");
  at = position();
  EXPECT_GE(at->seconds, 30.0);
  EXPECT_LT(at->seconds, 32.0);
  EXPECT_EQ(text(Seek{-4}), "Seeked");
  EXPECT_LT(position()->seconds, 2.0);

  EXPECT_EQ(text(Stop{}), "Audio stopped");
  EXPECT_EQ(text(Stop{}), "No audio is playing");
  EXPECT_FALSE(position());

  EXPECT_EQ(text(Play{path("long.wav"), -3}), "Playing audio: " + path("long.wav"));
  EXPECT_LT(position()->seconds, 2.0);
}

TEST_F(Playback, WavpackStartsFrameExactAndSeeksByReopening) {
  EXPECT_EQ(text(Play{path("long.wv"), 1.00001}), "Playing audio: " + path("long.wv"));
  auto at = position();
  ASSERT_TRUE(at);
  EXPECT_GE(at->seconds, 1.0);
  EXPECT_EQ(text(Seek{20}), "Seeked");
  at = position();
  EXPECT_GE(at->seconds, 20.0);
  EXPECT_LT(at->seconds, 22.0);
  EXPECT_TRUE(at->playing);
}

TEST_F(Playback, TheEndKeepsThePathUntilStopped) {
  EXPECT_EQ(text(Play{path("short.wav"), 0}), "Playing audio: " + path("short.wav"));
  auto ended = await_end();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->playing);
  EXPECT_EQ(ended->path, path("short.wav"));
  EXPECT_EQ(text(Seek{0}), "Nothing playing");
  EXPECT_EQ(text(Stop{}), "Audio stopped");

  // Past the end, or beyond any duration: a sound that ends at once, and the thread lives on.
  for (const char* name : {"long.wav", "long.wv"}) {
    for (double start : {41.0, 1e300, HUGE_VAL}) {
      EXPECT_EQ(text(Play{path(name), start}), std::string("Playing audio: ") + path(name));
      auto done = await_end();
      ASSERT_TRUE(done) << name << " " << start;
      EXPECT_FALSE(done->playing) << name << " " << start;
    }
  }
  EXPECT_EQ(text(Play{path("long.wav"), 0}), "Playing audio: " + path("long.wav"));
  EXPECT_EQ(text(Seek{1e300}), "Seeked");
  EXPECT_FALSE(await_end()->playing);
}

// The page sends a record's text; the file played is the one the disk holds under its other
// Unicode spelling, and the position still names the text the page sent.
TEST_F(Playback, AFileSpelledOtherwiseOnDiskPlaysUnderThePagesText) {
  const std::string decomposed = path("Cafe\u0301.wav");
  const std::string composed = path("Caf\u00e9.wav");
  fs::copy_file(path("long.wav"), decomposed, fs::copy_options::overwrite_existing);
  EXPECT_EQ(text(Play{composed, 0}), "Playing audio: " + composed);
  auto at = position();
  ASSERT_TRUE(at);
  EXPECT_TRUE(at->playing);
  EXPECT_EQ(at->path, composed);
  EXPECT_EQ(text(Stop{}), "Audio stopped");
}

TEST_F(Playback, AFileThatCannotOpenStopsTheOldSound) {
  ASSERT_EQ(text(Play{path("long.wav"), 0}), "Playing audio: " + path("long.wav"));
  const std::string missing = path("missing.flac");
  EXPECT_EQ(text(Play{missing, 0}).rfind("error Failed to open file: ", 0), 0u);
  EXPECT_FALSE(position());
  EXPECT_EQ(text(Play{path("missing.wv"), 0}).rfind("error Failed to decode audio: ", 0), 0u);
}

// A 48 kHz stereo 16-bit ramp whose left sample names its frame: 1 + frame % 30000 (the right
// is its negative), so the device's bytes tell which frame it was handed.
constexpr uint32_t kRampPeriod = 30000;
int16_t ramp_value(uint64_t frame) {
  return static_cast<int16_t>(1 + frame % kRampPeriod);
}

// The left samples the disk driver wrote (32-bit float stereo, the format asked for when the
// driver names none) back as 16-bit values; silence is 0.
std::vector<int> device_left_samples(const fs::path& written) {
  const test_support::Bytes bytes = test_support::read_file(written);
  std::vector<int> left;
  for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    float value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    left.push_back(static_cast<int>(std::lround(value * 32768.0f)));
  }
  return left;
}

// The index of the first non-silent sample.
std::size_t first_sound(const std::vector<int>& left) {
  return static_cast<std::size_t>(std::find_if(left.begin(), left.end(), [](int v) { return v != 0; }) -
                                  left.begin());
}

// The index of the first non-silent sample after the sound sample at `at` that does not continue
// the ramp: where the next sound begins.
std::size_t next_jump(const std::vector<int>& left, std::size_t at) {
  int previous = left[at];
  for (std::size_t i = at + 1; i < left.size(); ++i) {
    if (left[i] == 0) continue;
    if (left[i] != previous % static_cast<int>(kRampPeriod) + 1) return i;
    previous = left[i];
  }
  return left.size();
}

// Whether `count` non-silent samples from `at` continue the ramp from its value.
bool ramp_runs(const std::vector<int>& left, std::size_t at, std::size_t count) {
  int expected = left[at];
  for (std::size_t i = at; i < left.size() && count > 0; ++i) {
    if (left[i] == 0) continue;
    if (left[i] != expected) return false;
    expected = expected % static_cast<int>(kRampPeriod) + 1;
    --count;
  }
  return count == 0;
}

TEST(PlaybackOnTheDiskDriver, TheFirstSamplesAfterAStartOrASeekAreTheFramesAsked) {
  test_support::TempDir dir;
  const uint64_t frames = 48000 * 20;
  std::vector<int16_t> interleaved;
  interleaved.reserve(frames * 2);
  for (uint64_t f = 0; f < frames; ++f) {
    interleaved.push_back(ramp_value(f));
    interleaved.push_back(static_cast<int16_t>(-ramp_value(f)));
  }
  const fs::path wav = dir.path() / "ramp.wav";
  test_support::write_file(wav, test_support::riff_image({{"fmt ", test_support::wav_fmt(1, 2, 48000, 16)},
                                                          {"data", test_support::pcm16(interleaved)}}));
  const std::string quoted = "'" + wav.string() + "'";
  ASSERT_EQ(std::system(("flac -s -o '" + (dir.path() / "ramp.flac").string() + "' " + quoted).c_str()), 0);
  ASSERT_EQ(
      std::system(("wavpack -q -y " + quoted + " -o '" + (dir.path() / "ramp.wv").string() + "'").c_str()),
      0);

  const double start = 2.5, target = 12.34567;
  for (const char* name : {"ramp.wav", "ramp.flac", "ramp.wv"}) {
    SCOPED_TRACE(name);
    const fs::path written = dir.path() / (std::string(name) + ".raw");
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", written.c_str(), 1);
    {
      PlaybackThread thread{&AudioOutput::open, PlaybackThread::Limits{}};
      auto await_past = [&](double seconds) {
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < deadline;) {
          auto at = thread.send(Position{});
          ASSERT_TRUE(at);
          const auto& position = std::get<std::optional<PlaybackPosition>>(*at);
          ASSERT_TRUE(position);
          if (position->seconds > seconds) return;
          std::this_thread::yield();
        }
        FAIL() << "never played past " << seconds << " s";
      };
      ASSERT_TRUE(thread.send(Play{(dir.path() / name).string(), start}));
      await_past(start + 0.2);
      ASSERT_TRUE(thread.send(Seek{target}));
      await_past(target + 0.2);
    }  // the device closes and the driver's file is complete
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);

    const std::vector<int> left = device_left_samples(written);
    const std::size_t started = first_sound(left);
    ASSERT_LT(started, left.size());
    EXPECT_EQ(left[started], ramp_value(120000));  // floor(2.5 s × 48 kHz)
    const std::size_t moved = next_jump(left, started);
    ASSERT_LT(moved, left.size());
    EXPECT_EQ(left[moved], ramp_value(592592));  // floor(12.34567 s × 48 kHz)
    EXPECT_TRUE(ramp_runs(left, moved, 4800));
  }
}

TEST(PlaybackWithoutOutput, EveryCommandFailsDisconnected) {
  std::promise<void> opened;
  PlaybackThread thread(
      [&]() -> Result<std::unique_ptr<AudioOutput>> {
        opened.set_value();
        return fail_text("no driver");
      },
      PlaybackThread::Limits{});
  opened.get_future().wait();
  // A command queued before the thread ended gets no answer; after it ended, it is disconnected.
  for (int i = 0; i < 3; ++i) {
    auto reply = thread.send(Stop{});
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().message == kDisconnected || (i == 0 && reply.error().message == kNoResponse))
        << reply.error().message;
  }
}

TEST(PlaybackWithoutOutput, AnOverdueAnswerFailsLaterQuestionsAtOnceAndPlaysWaitTheirOwnTurn) {
  std::promise<void> release;
  auto released = release.get_future().share();
  PlaybackThread thread(
      [released]() -> Result<std::unique_ptr<AudioOutput>> {
        released.wait();
        return fail_text("no driver");
      },
      PlaybackThread::Limits{.reply = 50ms});
  for (PlaybackCommand command : {PlaybackCommand(Play{"a.wav", 0}), PlaybackCommand(Position{}),
                                  PlaybackCommand(Seek{1}), PlaybackCommand(Play{"b.wav", 0})}) {
    auto reply = thread.send(command);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, kNoResponse);
  }
  release.set_value();
}

// Loads that take long, stood in for by an opener that gives up only once its load is abandoned
// (as a real load does at its next read); other files open for real on the dummy driver.
class SlowLoads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::setenv("SDL_AUDIODRIVER", "dummy", 1); }
  void SetUp() override {
    wav = (dir.path() / "quick.wav").string();
    test_support::write_file(wav, test_support::stereo_wav(48000));
  }

  PlaybackThread::OpenSound opener() {
    return [this](AudioOutput& output, std::string path, double start,
                  std::shared_ptr<const std::atomic<bool>> abandoned) -> Result<NowPlaying> {
      if (path != "slow") return NowPlaying::open(output, std::move(path), start, std::move(abandoned));
      loading.release();
      while (!abandoned->load()) std::this_thread::sleep_for(1ms);  // the load's own steps
      // A load that still finishes after it was abandoned: the thread must not keep its sound.
      return NowPlaying::open(output, wav, start, nullptr);
    };
  }
  // Waits until the slow load has begun.
  void await_loading() { ASSERT_TRUE(loading.try_acquire_for(10s)) << "the slow load never began"; }

  test_support::TempDir dir;
  std::string wav;
  std::counting_semaphore<8> loading{0};
};

TEST_F(SlowLoads, ALaterPlayOrStopAbandonsTheLoadInsteadOfWaitingBehindIt) {
  PlaybackThread thread(&AudioOutput::open, PlaybackThread::Limits{}, opener());
  auto slow = thread.post(Play{"slow", 0});
  await_loading();
  auto next = reply_text(thread.send(Play{wav, 0}));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(*next, "Playing audio: " + wav);
  auto abandoned = slow.wait();
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error().message, kNoResponse);

  slow = thread.post(Play{"slow", 0});
  await_loading();
  EXPECT_EQ(reply_text(thread.send(Stop{})).value_or("error"), "No audio is playing");
  EXPECT_FALSE(slow.wait());
  auto at = thread.send(Position{});
  ASSERT_TRUE(at);
  EXPECT_FALSE(std::get<std::optional<PlaybackPosition>>(*at));
}

TEST_F(SlowLoads, ALoadWhoseSenderStoppedWaitingIsNeverHeard) {
  PlaybackThread thread(&AudioOutput::open, PlaybackThread::Limits{.reply = 2s}, opener());
  auto slow = thread.send(Play{"slow", 0});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, kNoResponse);
  // The load gave up once abandoned; the sound it still opened was dropped, not played.
  EXPECT_EQ(reply_text(thread.send(Stop{})).value_or("error"), "No audio is playing");
}

}  // namespace
}  // namespace velmara::playback
