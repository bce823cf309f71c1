// The fingerprint index and Fast comparison on synthetic fingerprints of 10 s (861 frames, 3
// weak bits, held in one arena as a search holds its decoded fingerprints), 1 % of them planted
// copies of others with weak bits flipped:
// - index build (the adds and the table) against a plain parallel sort of the same entries
//   already in memory;
// - comparison time per query at N fingerprints against that at N / 10, with every planted
//   copy found;
// - the measured peak memory (getrusage) of the fingerprints, the index and the comparison,
//   with the index's part of it, beside the estimate.
// Usage: bench_fingerprint_index [N, default 100000]. From 1,000,000 fingerprints on, the sort
// and the build run once and the comparisons not at all (their time is measured at 100,000), so
// the weak lists, which only queries read, are not made: their size is added to the figures.
// The plain sort runs first and its memory is not counted in the peak (the peak is reset after
// it), so it never sits beside the fingerprints.
#include <sys/resource.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fingerprint/compare.h"
#include "fingerprint/index.h"
#include "support/report.h"

using namespace velmara::fingerprint;

namespace {

using velmara::bench::load_average;
using velmara::bench::median;

constexpr std::size_t kFrames = 861;  // 10 s at 86.125 frames per second
constexpr std::size_t kWeak = 3;
constexpr std::size_t kWeakBytes = weak_bytes_per_frame(kWeak);
constexpr std::size_t kLoudWords = (kFrames + 63) / 64;
constexpr std::size_t kStep = 4;
constexpr std::size_t kEntriesPerPrint = (kFrames + kStep - 1) / kStep;  // every frame is loud
constexpr double kGiB = 1073741824.0;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

uint64_t peak_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Lowers the peak to what is resident now (Linux: writing 5 to clear_refs).
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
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

// Every 100th fingerprint is a copy of a random earlier original (never itself a copy).
std::size_t original_of(std::size_t f) {
  if (f % 100 != 99) return f;
  Lcg random(~uint64_t{f});
  const std::size_t hundred = random.next() % (f / 100 + 1);
  return hundred * 100 + random.next() % 99;
}

// Fingerprint f's frames and weak lists, from its own seed: an original's are random; a copy
// has its original's with the weakest bit flipped (every other frame) and the second weakest
// too (every fourth): a bit error rate near 0.023.
void generate(std::size_t f, uint32_t* frames, uint8_t* weak) {
  const std::size_t original = original_of(f);
  Lcg random(original + 1);
  for (std::size_t i = 0; i < kFrames; ++i) {
    frames[i] = random.next();
    uint8_t indices[kWeak];
    for (std::size_t j = 0; j < kWeak; ++j) do
        indices[j] = static_cast<uint8_t>(random.next() % 32);
      while (std::find(indices, indices + j, indices[j]) != indices + j);
    pack_weak_bits(indices, kWeak, weak + i * kWeakBytes);
    if (original == f) continue;
    if (i % 2 == 0) frames[i] ^= 1u << indices[0];
    if (i % 4 == 0) frames[i] ^= 1u << indices[1];
  }
}

// All fingerprints in three flat arrays; without weak lists when `weak_lists` is false.
struct Library {
  std::vector<uint32_t> frames;
  std::vector<uint64_t> loud;
  std::vector<uint8_t> weak;
  std::vector<std::pair<std::size_t, std::size_t>> planted;  // (copy, original)

  Library(std::size_t count, bool weak_lists)
      : frames(count * kFrames),
        loud(count * kLoudWords),
        weak(weak_lists ? count * kFrames * kWeakBytes : 0) {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& r) {
          std::vector<uint8_t> unkept(weak_lists ? 0 : kFrames * kWeakBytes);
          for (std::size_t f = r.begin(); f != r.end(); ++f) {
            uint64_t* words = &loud[f * kLoudWords];
            for (std::size_t i = 0; i < kFrames; ++i) words[i / 64] |= uint64_t{1} << (i % 64);
            generate(f, &frames[f * kFrames], weak_lists ? &weak[f * kFrames * kWeakBytes] : unkept.data());
          }
        });
    for (std::size_t f = 99; f < count; f += 100) planted.emplace_back(f, original_of(f));
  }

  std::size_t size() const { return frames.size() / kFrames; }
  FingerprintView view(std::size_t f) const {
    FingerprintView view{std::span(frames).subspan(f * kFrames, kFrames),
                         std::span(loud).subspan(f * kLoudWords, kLoudWords),
                         kFrames,
                         {},
                         0};
    if (!weak.empty()) {
      view.weak = std::span(weak).subspan(f * kFrames * kWeakBytes, kFrames * kWeakBytes);
      view.weak_per_frame = kWeak;
    }
    return view;
  }
};

// The index's entries of the first `count` fingerprints, made from their seeds, so that they
// never sit in memory beside the library. Their values are random, so they come in random order.
std::vector<IndexEntry> plain_entries(std::size_t count) {
  std::vector<IndexEntry> entries(count * kEntriesPerPrint);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& r) {
    std::vector<uint32_t> frames(kFrames);
    std::vector<uint8_t> weak(kFrames * kWeakBytes);
    for (std::size_t f = r.begin(); f != r.end(); ++f) {
      generate(f, frames.data(), weak.data());
      for (std::size_t k = 0; k < kFrames; k += kStep)
        entries[f * kEntriesPerPrint + k / kStep] = {frames[k], static_cast<uint32_t>(f),
                                                     static_cast<uint32_t>(k)};
    }
  });
  return entries;
}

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
  const bool large_only = large >= 1000000;
  const int runs = large_only ? 1 : 3;
  const double frames = static_cast<double>(large * kFrames);

  // A plain parallel sort of the index's entries, already in memory.
  std::vector<double> sort_times;
  for (int r = 0; r < runs; ++r) {
    std::vector<IndexEntry> plain = plain_entries(large);
    const auto start = std::chrono::steady_clock::now();
    tbb::parallel_sort(plain.begin(), plain.end());
    sort_times.push_back(seconds_since(start));
  }
  const bool peak_reset = reset_peak();

  std::printf("generating %zu fingerprints of %zu frames...\n", large, kFrames);
  const Library library(large, !large_only);
  const uint64_t fingerprint_bytes = resident_bytes();
  const uint64_t unmade_weak_bytes = large_only ? large * kFrames * kWeakBytes : 0;

  // Build: the adds and the table, from fresh memory. The first run's peak is the index's.
  std::vector<double> add_times, build_times;
  uint64_t index_peak = 0;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    FingerprintIndex index({});
    fill(index, library, large);
    add_times.push_back(seconds_since(start));
    index.build();
    build_times.push_back(seconds_since(start));
    if (r == 0) index_peak = peak_bytes();
  }
  const double sort = median(sort_times);
  const double build = median(build_times);
  const double adds = median(add_times);
  std::printf(
      "index build (%zu entries: adds %.3f s, table %.3f s): median %.3f s; plain parallel sort of the same "
      "entries %.3f s; ratio %.2f (aim <= 1.5), %s\n",
      large * kEntriesPerPrint, adds, build - adds, build, sort, build / sort, load_average().c_str());

  // The two sizes take turns, so that both see the same load of the machine.
  CompareRun at_small, at_large;
  for (int r = 0; r < (large_only ? 0 : runs); ++r) {
    compare(library, small, at_small);
    compare(library, large, at_large);
  }
  if (!large_only) {
    const double per_small = median(at_small.seconds_per_query);
    const double per_large = median(at_large.seconds_per_query);
    std::printf("Fast query at %zu: %.1f us; at %zu: %.1f us; ratio %.2f (aim <= 2), %s\n", small,
                per_small * 1e6, large, per_large * 1e6, per_large / per_small, load_average().c_str());
    std::printf("planted copies found: %zu of %zu at %zu, %zu of %zu at %zu (aim: all)\n", at_small.found,
                at_small.planted, small, at_large.found, at_large.planted, large);
  }

  const uint64_t peak = peak_bytes() + unmade_weak_bytes;
  const uint64_t index_bytes = index_peak > fingerprint_bytes ? index_peak - fingerprint_bytes : 0;
  const auto here = estimate_index_memory(large, large * kFrames, kWeak, kStep);
  std::printf(
      "measured peak (getrusage) at %zu files%s%s: %.2f GiB: fingerprints %.2f GiB resident, index build "
      "%.2f "
      "GiB above them (%.2f bytes per frame), comparison %.2f GiB above that\n",
      large, peak_reset ? "" : " (could not reset after the sort: it counts the sort too)",
      large_only ? " (with the weak lists' bytes added, not made)" : "", peak / kGiB,
      (fingerprint_bytes + unmade_weak_bytes) / kGiB, index_bytes / kGiB,
      static_cast<double>(index_bytes) / frames,
      (peak > index_peak + unmade_weak_bytes ? peak - index_peak - unmade_weak_bytes : 0) / kGiB);
  std::printf("estimate at %zu files: %.2f GiB (fingerprints %.2f + index %.2f)\n", large,
              here.total() / kGiB, here.fingerprint_bytes / kGiB, here.entry_bytes / kGiB);
  for (const std::size_t weak : {0, 3, 8}) {
    const auto estimate = estimate_index_memory(2000000, 2000000 * kFrames, weak, kStep);
    std::printf(
        "estimate for 2,000,000 files of 10 s at %zu weak bits: %.2f GiB (fingerprints %.2f + index %.2f)\n",
        weak, estimate.total() / kGiB, estimate.fingerprint_bytes / kGiB, estimate.entry_bytes / kGiB);
  }
  return at_large.found == at_large.planted && at_small.found == at_small.planted ? 0 : 1;
}
