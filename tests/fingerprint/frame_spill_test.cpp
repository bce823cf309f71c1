// Spilled fingerprints: a library decoded page by page under a budget too small to hold it gives
// the index table and the matches (copies, clips) of the same library held in memory; a spill
// that cannot be made or written leaves the prints in memory with the reason, and the search
// still answers the same; one that cannot be read leaves its prints out.
#include "fingerprint/frame_spill.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "fingerprint/compare.h"
#include "fingerprint/fingerprint_blob.h"
#include "fingerprint/index.h"
#include "fingerprint/index_test_fingerprints.h"

namespace velmara::fingerprint {
namespace {

using testing::flip_weak_bits;
using testing::slice;
using testing::synthetic_fingerprint;

// Originals of 400 frames; every fifth has a copy with its weakest bit flipped, every seventh
// gives a clip of 200 frames from frame 100; the originals of 0 and 10 have two more copies, each
// with another weak bit flipped. Saved under "f<i>" with 8 weak bits, as the store holds them.
struct Library {
  std::vector<std::string> paths;
  SavedBlobs saved;

  Library() {
    std::vector<Fingerprint> prints;
    for (uint64_t i = 0; i < 60; ++i) {
      const Fingerprint original = synthetic_fingerprint(400, 1000 + i, 8);
      prints.push_back(original);
      if (i % 5 == 0) prints.push_back(flip_weak_bits(original, 0, 1));
      if (i % 7 == 0) prints.push_back(slice(original, 100, 200));
      if (i % 10 == 0 && i <= 10)
        for (std::size_t k = 1; k <= 2; ++k) prints.push_back(flip_weak_bits(original, k, 1));
    }
    for (std::size_t i = 0; i < prints.size(); ++i) {
      paths.push_back("f" + std::to_string(i));
      saved.emplace(paths.back(), encode_fingerprint(prints[i]));
    }
  }
};

// The library decoded in pages of 50, each page one set, as a search loads them.
struct Decoded {
  std::vector<DecodedFingerprints> sets;
  std::vector<FingerprintView> views;

  Decoded(const Library& library, SpillPlan* plan) {
    constexpr std::size_t kPage = 50;
    for (std::size_t start = 0; start < library.paths.size(); start += kPage) {
      std::vector<std::size_t> requested;
      for (std::size_t r = start; r < std::min(library.paths.size(), start + kPage); ++r)
        requested.push_back(r);
      sets.push_back(decode_fingerprints(library.paths, requested, library.saved, 3, plan));
    }
    for (const DecodedFingerprints& set : sets)
      for (std::size_t i = 0; i < set.size(); ++i) views.push_back(set.view(i));
  }

  // Bytes of the frames and weak lists of the held prints.
  uint64_t bytes(std::size_t prints = std::size_t(-1)) const {
    uint64_t sum = 0;
    for (std::size_t i = 0; i < views.size() && i < prints; ++i)
      sum += views[i].frames.size_bytes() + views[i].weak.size_bytes();
    return sum;
  }

  std::size_t spilled() const {
    std::size_t count = 0;
    for (const FingerprintView& view : views) count += view.spilled != nullptr ? 1 : 0;
    return count;
  }
};

struct Outcome {
  std::vector<IndexEntry> entries;
  std::vector<AudioMatch> matches;
};

Outcome search(const Decoded& decoded) {
  IndexSettings settings;
  settings.flips = 2;
  FingerprintIndex index(settings);
  for (std::size_t s = 0; s < decoded.views.size(); ++s) index.add(decoded.views[s], s);
  CompareOptions options;
  options.ber_limit = 0.05;
  options.subset = true;
  return {index.entries(), compare_fingerprints(index, options)};
}

const std::vector<std::filesystem::path> kTemporary = {std::filesystem::temp_directory_path()};

TEST(FrameSpill, SpilledLibraryGivesTheTableAndMatchesOfTheHeldOne) {
  const Library library;
  const Decoded held(library, nullptr);
  SpillPlan plan(library.paths.size(), 1, kTemporary);
  const Decoded spilled(library, &plan);
  ASSERT_EQ(held.spilled(), 0u);
  EXPECT_EQ(spilled.spilled(), library.paths.size());
  EXPECT_EQ(plan.spilled_bytes(), held.bytes());
  EXPECT_FALSE(plan.error());

  const Outcome expected = search(held);
  const Outcome got = search(spilled);
  EXPECT_EQ(got.entries, expected.entries);
  EXPECT_EQ(got.matches, expected.matches);
  std::size_t similar = 0;
  std::size_t clips = 0;
  for (const AudioMatch& match : expected.matches) ++(match.kind == MatchKind::similar ? similar : clips);
  EXPECT_GE(similar, 2 * (12u + 4u));  // each copy found from both sides
  EXPECT_GE(clips, 2 * 9u);            // each clip found from itself and from its container
}

TEST(FrameSpill, PagesAreHeldUntilTheProjectionPassesTheBudget) {
  const Library library;
  const Decoded held(library, nullptr);
  SpillPlan roomy(library.paths.size(), 2 * held.bytes(), kTemporary);
  EXPECT_EQ(Decoded(library, &roomy).spilled(), 0u);
  EXPECT_EQ(roomy.spilled_bytes(), 0u);
  // Twice the prints expected: the first page projects to 3.4 times its bytes.
  SpillPlan projected(2 * library.paths.size(), 2 * held.bytes(50), kTemporary);
  EXPECT_EQ(Decoded(library, &projected).spilled(), library.paths.size());
  // No count expected: the second page, which passes the budget, and all after it spill.
  SpillPlan unknown(0, held.bytes(50), kTemporary);
  EXPECT_EQ(Decoded(library, &unknown).spilled(), library.paths.size() - 50);
}

// Lowers the largest file this process may write, for as long as it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST(FrameSpill, SpillThatCannotBeMadeOrWrittenLeavesThePrintsInMemory) {
  const Library library;
  const Outcome expected = search(Decoded(library, nullptr));
  struct Case {
    const char* name;
    std::vector<std::filesystem::path> folders;
    rlim_t file_size_limit;  // 0: none
    const char* reason;
  };
  const Case cases[] = {
      {"no folder takes a scratch file",
       {"/nonexistent/velmara", "/proc/self"},
       0,
       "Could not make a scratch file"},
      {"the scratch file cannot grow", kTemporary, 4096, "Could not write a scratch file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpillPlan plan(library.paths.size(), 1, c.folders);
    std::optional<FileSizeLimit> limit;
    if (c.file_size_limit != 0) limit.emplace(c.file_size_limit);
    const Decoded decoded(library, &plan);
    limit.reset();
    ASSERT_TRUE(plan.error());
    EXPECT_NE(plan.error()->message.find(c.reason), std::string::npos) << plan.error()->message;
    // Only blocks written before the failure are spilled; every print is still there.
    EXPECT_LT(decoded.spilled(), library.paths.size());
    ASSERT_EQ(decoded.views.size(), library.paths.size());
    const Outcome got = search(decoded);
    EXPECT_EQ(got.entries, expected.entries);
    EXPECT_EQ(got.matches, expected.matches);
  }
}

// A print whose spill cannot be read (here: it points past the file's end) takes no part, nor do
// the prints read from that spill after it; the table and the comparison still answer.
TEST(FrameSpill, UnreadableSpillLeavesItsPrintsOutAndNeverCrashes) {
  auto spill = FrameSpill::create(kTemporary);
  ASSERT_TRUE(spill) << spill.error().message;
  const Fingerprint print = synthetic_fingerprint(400, 7);
  const auto frames_at = (*spill)->append(std::as_bytes(std::span(print.frames)));
  const auto weak_at = (*spill)->append(std::as_bytes(std::span(print.weak)));
  ASSERT_TRUE(frames_at && weak_at);
  const SpilledFrames readable{spill->get(), *frames_at, *weak_at, 400};
  const SpilledFrames past_end{spill->get(), (*spill)->size() + 4, *weak_at, 400};
  FingerprintView in_spill = print.view();
  in_spill.frames = {};
  in_spill.weak = {};
  in_spill.spilled = &readable;
  FingerprintView broken = in_spill;
  broken.spilled = &past_end;

  FrameBuffer buffer;
  const auto held = buffer.hold(in_spill, true);
  ASSERT_TRUE(held);
  EXPECT_TRUE(std::equal(held->frames.begin(), held->frames.end(), print.frames.begin(), print.frames.end()));
  EXPECT_TRUE(std::equal(held->weak.begin(), held->weak.end(), print.weak.begin(), print.weak.end()));
  EXPECT_FALSE(buffer.hold(broken, false));
  EXPECT_FALSE(buffer.hold(in_spill, false));

  IndexSettings settings;
  settings.flips = 2;
  FingerprintIndex index(settings);
  index.add(in_spill, 0);
  index.add(broken, 1);
  index.add(print.view(), 2);
  EXPECT_EQ(index.entries().size(), FingerprintIndex::entry_count(print.view(), settings.step));
  EXPECT_TRUE(compare_fingerprints(index, CompareOptions{}).empty());
}

}  // namespace
}  // namespace velmara::fingerprint
