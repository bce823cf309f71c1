// The fingerprint index and Fast comparison on synthetic fingerprints of 10 s (861 frames, 3
// weak bits, held in one arena as a search holds its decoded fingerprints), 1 % of them planted
// copies of others with weak bits flipped:
// - index build (the adds into fresh memory, the sort and the directory) against a plain
//   parallel sort of the same entries already in memory;
// - comparison time per query at 100,000 fingerprints against that at 10,000, with every
//   planted copy found;
// - bytes per indexed frame, and the estimate for 2,000,000 files at 0, 3 and 8 weak bits.
#include <sys/resource.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fingerprint/compare.h"
#include "fingerprint/index.h"

using namespace velmara::fingerprint;

namespace {

constexpr std::size_t kFrames = 861;  // 10 s at 86.125 frames per second
constexpr std::size_t kWeak = 3;
constexpr std::size_t kWeakBytes = weak_bytes_per_frame(kWeak);
constexpr std::size_t kLoudWords = (kFrames + 63) / 64;
constexpr int kRuns = 3;

std::string load_average() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class Lcg {
 public:
  explicit Lcg(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint32_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state_ >> 32);
  }

 private:
  uint64_t state_;
};

// All fingerprints in three flat arrays. Every 100th is a copy of a random earlier original
// whose frames have their weakest bit flipped (every other frame) and the second weakest too
// (every fourth): a bit error rate near 0.023.
struct Library {
  std::vector<uint32_t> frames;
  std::vector<uint64_t> loud;
  std::vector<uint8_t> weak;
  std::vector<std::pair<std::size_t, std::size_t>> planted;  // (copy, original)

  explicit Library(std::size_t count)
      : frames(count * kFrames), loud(count * kLoudWords), weak(count * kFrames * kWeakBytes) {
    Lcg random(count);
    for (std::size_t f = 0; f < count; ++f) {
      uint64_t* words = &loud[f * kLoudWords];
      for (std::size_t i = 0; i < kFrames; ++i) words[i / 64] |= uint64_t{1} << (i % 64);
      const bool copy = f % 100 == 99;
      // An earlier original: any position of an earlier or this hundred that is not a copy.
      const std::size_t original = copy ? (random.next() % (f / 100 + 1)) * 100 + random.next() % 99 : f;
      if (copy) planted.emplace_back(f, original);
      for (std::size_t i = 0; i < kFrames; ++i) {
        uint8_t* w = &weak[(f * kFrames + i) * kWeakBytes];
        if (copy) {
          std::copy_n(&weak[(original * kFrames + i) * kWeakBytes], kWeakBytes, w);
          const auto bits = weak_bits_of_frame(view(original), i);
          uint32_t value = frames[original * kFrames + i];
          if (i % 2 == 0) value ^= 1u << bits->indices[0];
          if (i % 4 == 0) value ^= 1u << bits->indices[1];
          frames[f * kFrames + i] = value;
          continue;
        }
        frames[f * kFrames + i] = random.next();
        uint8_t indices[kWeak];
        for (std::size_t j = 0; j < kWeak; ++j) do
            indices[j] = static_cast<uint8_t>(random.next() % 32);
          while (std::find(indices, indices + j, indices[j]) != indices + j);
        pack_weak_bits(indices, kWeak, w);
      }
    }
  }

  std::size_t size() const { return frames.size() / kFrames; }
  FingerprintView view(std::size_t f) const {
    return {std::span(frames).subspan(f * kFrames, kFrames),
            std::span(loud).subspan(f * kLoudWords, kLoudWords), kFrames,
            std::span(weak).subspan(f * kFrames * kWeakBytes, kFrames * kWeakBytes), kWeak};
  }
  std::size_t bytes() const {
    return frames.size() * sizeof(uint32_t) + loud.size() * sizeof(uint64_t) + weak.size() +
           size() * sizeof(FingerprintView);
  }
};

IndexSettings fast_settings() {
  IndexSettings settings;
  settings.flips = 2;
  settings.weak_bits = 8;
  return settings;
}

void fill(FingerprintIndex& index, const Library& library, std::size_t count) {
  std::vector<FingerprintView> views;
  std::vector<uint64_t> ids;
  for (std::size_t f = 0; f < count; ++f) {
    views.push_back(library.view(f));
    ids.push_back(f);
  }
  index.add(views, ids);
}

struct CompareRun {
  std::vector<double> seconds_per_query;
  std::size_t found = 0;
  std::size_t planted = 0;
};

// One timed comparison of the first `count` fingerprints; the first run also counts the planted
// copies found.
void compare(const Library& library, std::size_t count, CompareRun& run) {
  FingerprintIndex index(fast_settings());
  fill(index, library, count);
  index.build();
  CompareOptions options;
  options.ber_limit = 0.2;
  const auto start = std::chrono::steady_clock::now();
  const std::vector<AudioMatch> matches = compare_fingerprints(index, options);
  run.seconds_per_query.push_back(seconds_since(start) / static_cast<double>(count));
  if (run.seconds_per_query.size() > 1) return;
  std::vector<std::pair<std::size_t, std::size_t>> similar;
  for (const AudioMatch& m : matches)
    if (m.kind == MatchKind::similar) similar.emplace_back(m.first, m.second);
  std::sort(similar.begin(), similar.end());
  for (const auto& [copy, original] : library.planted) {
    if (copy >= count) continue;
    ++run.planted;
    if (std::binary_search(similar.begin(), similar.end(), std::pair{copy, original})) ++run.found;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t large = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const std::size_t small = large / 10;
  std::printf("generating %zu fingerprints of %zu frames...\n", large, kFrames);
  const Library library(large);

  // Build: the adds (entries written into fresh memory) and the table (sort and directory),
  // against a plain parallel sort of the same entries already in memory, in random order.
  std::vector<double> add_times, build_times, sort_times;
  std::size_t entry_count = 0;
  std::size_t table_bytes = 0;
  for (int r = 0; r < kRuns; ++r) {
    std::vector<IndexEntry> plain;
    {
      FingerprintIndex index({});
      fill(index, library, large);
      plain.assign(index.entries().begin(), index.entries().end());
    }
    Lcg shuffle(r + 1);
    for (std::size_t i = plain.size(); i > 1; --i) std::swap(plain[i - 1], plain[shuffle.next() % i]);
    auto start = std::chrono::steady_clock::now();
    tbb::parallel_sort(plain.begin(), plain.end());
    sort_times.push_back(seconds_since(start));

    start = std::chrono::steady_clock::now();
    FingerprintIndex index({});
    fill(index, library, large);
    add_times.push_back(seconds_since(start));
    index.build();
    build_times.push_back(seconds_since(start));
    entry_count = index.entries().size();
    table_bytes = entry_count * sizeof(IndexEntry) + index.directory().size() * sizeof(uint64_t);
  }
  const double sort = median(sort_times);
  const double build = median(build_times);
  const double adds = median(add_times);
  std::printf(
      "index build (%zu entries: adds %.3f s, sort and directory %.3f s): median %.3f s; plain parallel sort "
      "of the same entries %.3f s; ratio %.2f (aim <= 1.5), load average %s\n",
      entry_count, adds, build - adds, build, sort, build / sort, load_average().c_str());

  // The two sizes take turns, so that both see the same load of the machine.
  CompareRun at_small, at_large;
  for (int r = 0; r < kRuns; ++r) {
    compare(library, small, at_small);
    compare(library, large, at_large);
  }
  const double per_small = median(at_small.seconds_per_query);
  const double per_large = median(at_large.seconds_per_query);
  std::printf("Fast query at %zu: %.1f us; at %zu: %.1f us; ratio %.2f (aim <= 2), load average %s\n", small,
              per_small * 1e6, large, per_large * 1e6, per_large / per_small, load_average().c_str());
  std::printf("planted copies found: %zu of %zu at %zu, %zu of %zu at %zu (aim: all)\n", at_small.found,
              at_small.planted, small, at_large.found, at_large.planted, large);

  const double frames = static_cast<double>(large * kFrames);
  std::printf("bytes per indexed frame: %.2f (fingerprints %.2f + entries and directory %.2f)\n",
              static_cast<double>(library.bytes() + table_bytes) / frames,
              static_cast<double>(library.bytes()) / frames, static_cast<double>(table_bytes) / frames);
  const auto here = estimate_index_memory(large, large * kFrames, kWeak, 4);
  std::printf("estimate at %zu files: %.0f MiB (measured %.0f MiB)\n", large, here.total() / 1048576.0,
              (library.bytes() + table_bytes) / 1048576.0);
  for (const std::size_t weak : {0, 3, 8}) {
    const auto estimate = estimate_index_memory(2000000, 2000000 * kFrames, weak, 4);
    std::printf(
        "estimate for 2,000,000 files of 10 s at %zu weak bits: %.2f GiB (fingerprints %.2f + entries "
        "%.2f)\n",
        weak, estimate.total() / 1073741824.0, estimate.fingerprint_bytes / 1073741824.0,
        estimate.entry_bytes / 1073741824.0);
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory: %.0f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return at_large.found == at_large.planted && at_small.found == at_small.planted ? 0 : 1;
}
