// The playback thread on SDL2's dummy driver with files made by sox, wavpack and ffmpeg: the
// commands' answers and texts, positions after starts and seeks, the end of a sound, and the
// bounded waits when the output never opens or never answers.
#include "audio/playback/playback_thread.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "support/temp_dir.h"

namespace velmara::playback {
namespace {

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

TEST_F(Playback, AFileThatCannotOpenStopsTheOldSound) {
  ASSERT_EQ(text(Play{path("long.wav"), 0}), "Playing audio: " + path("long.wav"));
  const std::string missing = path("missing.flac");
  EXPECT_EQ(text(Play{missing, 0}).rfind("error Failed to open file: ", 0), 0u);
  EXPECT_FALSE(position());
  EXPECT_EQ(text(Play{path("missing.wv"), 0}).rfind("error Failed to decode audio: ", 0), 0u);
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
    EXPECT_TRUE(reply.error().message == kDisconnectedText ||
                (i == 0 && reply.error().message == kNoResponseText))
        << reply.error().message;
  }
}

TEST(PlaybackWithoutOutput, AnOverdueAnswerFailsLaterCommandsAtOnce) {
  std::promise<void> release;
  auto released = release.get_future().share();
  PlaybackThread thread(
      [released]() -> Result<std::unique_ptr<AudioOutput>> {
        released.wait();
        return fail_text("no driver");
      },
      PlaybackThread::Limits{.reply = 50ms});
  for (int i = 0; i < 2; ++i) {
    auto reply = thread.send(Play{"a.wav", 0});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, kNoResponseText);
  }
  release.set_value();
}

}  // namespace
}  // namespace velmara::playback
