// The wall around FFmpeg: files that crashed FFmpeg or took the application's memory fail as that
// one file, or decode, while the application's own memory stays small; a helper that dies is that
// file's error and the next file decodes; a stream whose stop check answers ends its helper.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "audio/codecs/decode_any.h"
#include "support/child_processes.h"
#include "support/hostile_files.h"
#include "support/temp_dir.h"

namespace velmara::codecs {
namespace {

namespace fs = std::filesystem;

// A field of /proc/self/status in KiB.
uint64_t status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

// Resets the peak resident size to the present one.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The decoder helpers this process started that are alive, or only those running.
std::set<pid_t> helpers(bool running_only = false) {
  std::set<pid_t> found;
  for (const auto& child : test_support::child_processes())
    if (child.state != 'Z' && (!running_only || child.state == 'R')) found.insert(child.pid);
  return found;
}

struct Outcome {
  bool opened = false;
  uint64_t frames = 0;
  std::optional<DecodeError> error;
};

Outcome decode_all(const fs::path& path) {
  Outcome outcome;
  auto stream = AudioStream::open(path);
  if (!stream) {
    outcome.error = stream.error();
    return outcome;
  }
  outcome.opened = true;
  DecodedBlock block;
  for (;;) {
    auto more = stream->read(block);
    if (!more) {
      outcome.error = more.error();
      return outcome;
    }
    if (!*more) return outcome;
    outcome.frames += block.frames();
  }
}

class DecodeWall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new test_support::TempDir();
    files = new test_support::HostileFiles(test_support::make_hostile_files(dir->path()));
  }
  static void TearDownTestSuite() {
    delete files;
    delete dir;
  }
  static test_support::TempDir* dir;
  static test_support::HostileFiles* files;
};
test_support::TempDir* DecodeWall::dir = nullptr;
test_support::HostileFiles* DecodeWall::files = nullptr;

TEST_F(DecodeWall, HostileFilesDecodeOrFailAloneWhileTheAppStaysSmall) {
  for (const auto& file : files->all()) {
    SCOPED_TRACE(file.what);
    reset_peak();
    const uint64_t before = status_kib("VmRSS");
    const Outcome outcome = decode_all(file.path);
    const uint64_t grown = status_kib("VmHWM") - before;
    EXPECT_LT(grown, 64 * 1024) << "KiB the application grew by";
    if (file.outcome == test_support::HostileFile::decodes ||
        (file.outcome == test_support::HostileFile::bounded && !outcome.error)) {
      EXPECT_FALSE(outcome.error) << outcome.error->text();
      EXPECT_GE(outcome.frames, 47'000u);
      continue;
    }
    ASSERT_TRUE(outcome.error);
    const std::string text = outcome.error->text();
    if (!file.text.empty()) EXPECT_EQ(text, file.text);
    if (file.outcome != test_support::HostileFile::fails) {
      EXPECT_EQ(outcome.error->kind, DecodeFailure::DecoderLost) << text;
      EXPECT_EQ(text.rfind(file.path.filename().string() + " could not be decoded (", 0), 0u) << text;
    }
  }
  // The application goes on: the next file decodes.
  EXPECT_GE(decode_all(files->plain_mp3).frames, 47'000u);
}

TEST_F(DecodeWall, AHelperThatDiesIsThatFilesErrorAndTheNextFileDecodes) {
  auto stream = AudioStream::open(files->plain_mp3);
  ASSERT_TRUE(stream) << stream.error().text();
  const std::set<pid_t> alive = helpers();
  ASSERT_FALSE(alive.empty());
  for (pid_t pid : alive) ::kill(pid, SIGKILL);
  DecodedBlock block;
  tl::expected<bool, DecodeError> more = true;
  while (more && *more) more = stream->read(block);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().text(), "plain.mp3 could not be decoded (crashed: Killed)");
  EXPECT_FALSE(stream->read(block)) << "a lost helper stays lost";
  EXPECT_GE(decode_all(files->plain_mp3).frames, 47'000u);
}

TEST_F(DecodeWall, AStopThatAnswersEndsTheHelperMidRead) {
  // To give its first packet the helper grinds through 700 MB of zeros: the stop ends it there.
  bool stop = false;
  auto stream = AudioStream::open(files->flac_zero_tail_tag, [&stop] { return stop; });
  ASSERT_TRUE(stream) << stream.error().text();
  stop = true;
  DecodedBlock block;
  tl::expected<bool, DecodeError> more = true;
  while (more && *more) more = stream->read(block);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().kind, DecodeFailure::Stopped) << more.error().text();
  EXPECT_TRUE(helpers(true).empty()) << "no helper goes on for an answer nobody reads";
}

}  // namespace
}  // namespace velmara::codecs
