// The analysis runner: every job's outcome arrives once with its position, the queue closes at
// the end, and a cancel stops the running job and keeps the rest from starting.
#include "audio/content/fingerprint_jobs.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <map>
#include <thread>

#include "fingerprint/fingerprint_blob.h"
#include "support/audio_files.h"
#include "support/temp_dir.h"

namespace velmara::content {
namespace {

namespace fs = std::filesystem;
using test_support::Bytes;

// A mono 16-bit WAV of a tone.
void write_tone(const fs::path& path, uint32_t rate, std::size_t frames) {
  std::vector<int16_t> samples(frames);
  // The peak of 20000 lies below the int16_t limit of 32767, so the rounded value fits the cast.
  // 48000 frames at a rate of 48000 make one second.
  for (std::size_t i = 0; i < frames; ++i)
    samples[i] = static_cast<int16_t>(std::lround(20000 * std::sin(2 * M_PI * 440.0 * i / rate)));
  test_support::write_file(path, test_support::riff_image({{"fmt ", test_support::wav_fmt(1, 1, rate, 16)},
                                                           {"data", test_support::pcm16(samples)}}));
}

// Every outcome by position, until the queue closes.
std::map<uint64_t, FingerprintOutcome> receive_all(FingerprintQueue& queue) {
  std::map<uint64_t, FingerprintOutcome> outcomes;
  // Stays false, so a stop request can't end the loop below; the first event that is not an Item
  // does.
  const std::atomic<bool> never{false};
  std::optional<FingerprintOutcome> item;
  while (queue.next(never, item) == FingerprintQueue::Event::Item) {
    // The key is copied first because the next statement moves the outcome that holds it.
    const uint64_t at = item->sequence;
    // emplace returns false for a position already present, so a repeated outcome fails the test
    // while the loop goes on draining the queue.
    EXPECT_TRUE(outcomes.emplace(at, std::move(*item)).second) << "outcome " << at << " twice";
  }
  return outcomes;
}

TEST(FingerprintJobs, EveryJobReportsOnceByPositionAndTheQueueCloses) {
  test_support::TempDir dir;
  write_tone(dir.path() / "tone.wav", 48000, 48000);
  test_support::write_file(dir.path() / "junk.wav", Bytes(3000, 0x11));
  // Positions 0 and 3 name the same file, which shows that outcomes are told apart by position and
  // not by path; position 1 was never written.
  const std::vector<fs::path> paths = {dir.path() / "tone.wav", dir.path() / "gone.wav",
                                       dir.path() / "junk.wav", dir.path() / "tone.wav"};
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto queue = std::make_shared<FingerprintQueue>();
  // The lambda borrows the locals by reference, so the thread is joined before any ASSERT can
  // return from the test; destroying a thread that is still joinable would end the process.
  std::thread runner([&] { run_fingerprint_jobs(paths, cancel, queue); });
  auto outcomes = receive_all(*queue);
  runner.join();

  ASSERT_EQ(outcomes.size(), paths.size());
  const std::atomic<bool> unset{false};
  // The same file analysed directly, without the queue, gives the value that both tone jobs must
  // match.
  const auto expected = fingerprint_file(unset, paths[0], fingerprint::FingerprintParams{});
  ASSERT_TRUE(expected);
  for (uint64_t at : {0, 3}) {
    const auto* analysis = std::get_if<FileAnalysis>(&outcomes.at(at).result);
    ASSERT_NE(analysis, nullptr) << at;
    EXPECT_EQ(*analysis, *expected);
  }
  // A file that can't be opened and a file that opens but holds no audio must fail with different
  // kinds.
  const auto* gone = std::get_if<AnalysisFailure>(&outcomes.at(1).result);
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->kind, FailureKind::reaching);
  const auto* junk = std::get_if<AnalysisFailure>(&outcomes.at(2).result);
  ASSERT_NE(junk, nullptr);
  EXPECT_EQ(junk->kind, FailureKind::content);
}

// Whether this process holds `path` open.
bool holds_open(const fs::path& path) {
  // With an error_code, a /proc/self/fd that can't be listed gives no entries and so false. A
  // descriptor closed between the listing and read_symlink yields an empty path, which doesn't
  // match.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    if (fs::read_symlink(entry.path(), unreadable) == path) return true;
  }
  return false;
}

// The long file has 8000 * 60 * 20 = 9,600,000 frames, twenty minutes of sound, so that its job is
// still running when the flag is set.
TEST(FingerprintJobs, CancelEndsTheRunningJobAndLeavesTheOthersNotRun) {
  test_support::TempDir dir;
  const fs::path long_file = dir.path() / "long.wav";
  write_tone(long_file, 8000, std::size_t{8000} * 60 * 20);
  write_tone(dir.path() / "short.wav", 8000, 8000);
  const std::vector<fs::path> paths = {long_file, dir.path() / "short.wav", dir.path() / "short.wav"};
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto queue = std::make_shared<FingerprintQueue>();
  std::atomic<bool> runner_done{false};
  std::thread runner([&] {
    // An arena with a single slot keeps the two short jobs from running beside the long one;
    // otherwise they could finish before the cancel.
    tbb::task_arena one_worker(1);
    one_worker.execute([&] { run_fingerprint_jobs(paths, cancel, queue); });
    // Lets the wait loop below end even if the long file was opened and closed again between two
    // looks at it.
    runner_done = true;
  });
  // Once the long file is open its job has started; the cancel then lands mid-file.
  while (!holds_open(long_file) && !runner_done) std::this_thread::yield();
  cancel->store(true);
  auto outcomes = receive_all(*queue);
  runner.join();

  ASSERT_EQ(outcomes.size(), 3u);
  const auto* stopped = std::get_if<AnalysisFailure>(&outcomes.at(0).result);
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(*stopped, (AnalysisFailure{"cancelled", FailureKind::cancelled}));
  // A cancel says nothing about the file's content, so it must not mark the file as unreadable for
  // later runs.
  EXPECT_FALSE(stopped->saved_as_unreadable());
  EXPECT_TRUE(std::holds_alternative<NotRun>(outcomes.at(1).result));
  EXPECT_TRUE(std::holds_alternative<NotRun>(outcomes.at(2).result));
}

// Asked for blobs, a worker sends the stored blob of each usable fingerprint it made, and only
// then; otherwise no outcome carries one.
TEST(FingerprintJobs, WorkersEncodeTheBlobsOfUsableFingerprintsWhenAsked) {
  test_support::TempDir dir;
  write_tone(dir.path() / "tone.wav", 48000, 48000);
  // 480 frames at 48000 are 10 ms: valid audio that is analysed, but with too little in it for a
  // usable fingerprint.
  write_tone(dir.path() / "blip.wav", 48000, 480);
  test_support::write_file(dir.path() / "junk.wav", Bytes(3000, 0x11));
  const std::vector<fs::path> paths = {dir.path() / "tone.wav", dir.path() / "blip.wav",
                                       dir.path() / "junk.wav"};
  for (BlobEncoding blobs : {BlobEncoding::none, BlobEncoding::in_workers}) {
    auto queue = std::make_shared<FingerprintQueue>();
    // Called on the test's own thread, so the queue has to hold all three outcomes and its closing
    // until receive_all starts.
    run_fingerprint_jobs(paths, std::make_shared<std::atomic<bool>>(false), queue, blobs);
    const auto outcomes = receive_all(*queue);
    ASSERT_EQ(outcomes.size(), paths.size());
    const auto* tone = std::get_if<FileAnalysis>(&outcomes.at(0).result);
    ASSERT_NE(tone, nullptr);
    ASSERT_TRUE(tone->fingerprint.view().usable());
    if (blobs == BlobEncoding::in_workers) {
      EXPECT_EQ(outcomes.at(0).fingerprint_blob, fingerprint::encode_fingerprint(tone->fingerprint));
    } else {
      EXPECT_FALSE(outcomes.at(0).fingerprint_blob);
    }
    const auto* blip = std::get_if<FileAnalysis>(&outcomes.at(1).result);
    ASSERT_NE(blip, nullptr);
    EXPECT_FALSE(blip->fingerprint.view().usable());
    EXPECT_FALSE(outcomes.at(1).fingerprint_blob) << "too short to be usable";
    EXPECT_FALSE(outcomes.at(2).fingerprint_blob) << "not audio";
  }
}

// Even with nothing to run, each of the five positions gets a NotRun outcome and the queue closes,
// so a receiver that counts outcomes still finishes.
TEST(FingerprintJobs, AFlagSetBeforehandRunsNothing) {
  test_support::TempDir dir;
  write_tone(dir.path() / "tone.wav", 48000, 4800);
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  auto queue = std::make_shared<FingerprintQueue>();
  run_fingerprint_jobs(std::vector<fs::path>(5, dir.path() / "tone.wav"), cancel, queue);
  const auto outcomes = receive_all(*queue);
  ASSERT_EQ(outcomes.size(), 5u);
  for (const auto& [at, outcome] : outcomes)
    EXPECT_TRUE(std::holds_alternative<NotRun>(outcome.result)) << at;
}

}  // namespace
}  // namespace velmara::content
