// The fingerprint index and Fast comparison on synthetic fingerprints of 10 s (861 frames),
// 1 % of them planted copies of others with weak bits flipped. They are held as a search holds
// them: saved as blobs with 8 weak bits, then fetched and decoded page by page (5,000 a page) to
// the 3 weak bits a wide Similar search keeps, into the search's decoded sets, which go to an
// unnamed scratch file when the whole library would pass the memory budget (a quarter of the
// machine's memory, or the second argument in MiB).
// - index build (the adds and the table) against a plain parallel sort of the same entries
//   already in memory;
// - comparison time per query at N fingerprints against that at N / 10, with every planted
//   copy found;
// - the measured peak memory (getrusage) of the decoded sets, the index and the comparison, with
//   the index's part of it, the scratch file's size, and the estimate of holding them all.
// Usage: bench_fingerprint_index [N, default 100000] [budget MiB]. From 1,000,000 fingerprints
// on, the sort, the build and the comparison at N run once and the one at N / 10 not at all.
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
#include "fingerprint/fingerprint_blob.h"
#include "fingerprint/frame_spill.h"
#include "fingerprint/index.h"
#include "platform/scratch_file.h"
#include "support/report.h"

using namespace velmara::fingerprint;

namespace {

using velmara::bench::load_average;
using velmara::bench::median;

constexpr std::size_t kFrames = 861;  // 10 s at 86.125 frames per second
constexpr std::size_t kWeak = 3;      // what a wide Similar search keeps
constexpr std::size_t kSavedWeakBytes = weak_bytes_per_frame(kWeakBitsComputed);
constexpr std::size_t kPage = 5000;  // prints fetched and decoded at once, as a search does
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

// Fingerprint f's frames and its 8 weak indices per frame, from its own seed: an original's are
// random; a copy has its original's with the weakest bit flipped (every other frame) and the
// second weakest too (every fourth): a bit error rate near 0.023.
void generate(std::size_t f, uint32_t* frames, uint8_t* weak) {
  const std::size_t original = original_of(f);
  Lcg random(original + 1);
  for (std::size_t i = 0; i < kFrames; ++i) {
    frames[i] = random.next();
    uint8_t indices[kWeakBitsComputed];
    for (std::size_t j = 0; j < kWeakBitsComputed; ++j) do
        indices[j] = static_cast<uint8_t>(random.next() % 32);
      while (std::find(indices, indices + j, indices[j]) != indices + j);
    pack_weak_bits(indices, kWeakBitsComputed, weak + i * kSavedWeakBytes);
    if (original == f) continue;
    if (i % 2 == 0) frames[i] ^= 1u << indices[0];
    if (i % 4 == 0) frames[i] ^= 1u << indices[1];
  }
}

// Fingerprint f as the store holds it.
std::vector<uint8_t> saved_blob(std::size_t f) {
  Fingerprint print;
  print.frames.resize(kFrames);
  print.weak.resize(kFrames * kSavedWeakBytes);
  generate(f, print.frames.data(), print.weak.data());
  for (std::size_t i = 0; i < kFrames; ++i) print.push_loud(true);
  return encode_fingerprint(print);
}

// The library as a search holds it: each page's blobs made, then decoded into one set, which the
// plan may spill.
struct Library {
  std::vector<DecodedFingerprints> sets;
  std::vector<FingerprintView> views;
  std::vector<std::pair<std::size_t, std::size_t>> planted;  // (copy, original)

  Library(std::size_t count, SpillPlan& plan) {
    std::vector<std::string> paths(kPage);
    std::vector<std::vector<uint8_t>> blobs(kPage);
    std::vector<std::size_t> requested;
    for (std::size_t start = 0; start < count; start += kPage) {
      const std::size_t n = std::min(kPage, count - start);
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t k = r.begin(); k != r.end(); ++k) blobs[k] = saved_blob(start + k);
      });
      SavedBlobs saved;
      requested.clear();
      for (std::size_t k = 0; k < n; ++k) {
        paths[k] = std::to_string(start + k);
        saved.emplace(paths[k], std::move(blobs[k]));
        requested.push_back(k);
      }
      sets.push_back(decode_fingerprints(paths, requested, saved, kWeak, &plan));
    }
    views.reserve(count);
    for (const DecodedFingerprints& set : sets)
      for (std::size_t k = 0; k < set.size(); ++k) views.push_back(set.view(k));
    for (std::size_t f = 99; f < count; f += 100) planted.emplace_back(f, original_of(f));
  }

  std::size_t size() const { return views.size(); }
  const FingerprintView& view(std::size_t f) const { return views[f]; }
};

// The index's entries of the first `count` fingerprints, made from their seeds, so that they
// never sit in memory beside the library. Their values are random, so they come in random order.
std::vector<IndexEntry> plain_entries(std::size_t count) {
  std::vector<IndexEntry> entries(count * kEntriesPerPrint);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& r) {
    std::vector<uint32_t> frames(kFrames);
    std::vector<uint8_t> weak(kFrames * kSavedWeakBytes);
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
  const uint64_t budget =
      argc > 2 ? uint64_t{std::strtoul(argv[2], nullptr, 10)} << 20 : default_spill_budget();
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

  std::printf("saving and loading %zu fingerprints of %zu frames (budget %.2f GiB)...\n", large, kFrames,
              static_cast<double>(budget) / kGiB);
  SpillPlan plan(large, budget, velmara::platform::scratch_folders({}));
  const auto load_start = std::chrono::steady_clock::now();
  const Library library(large, plan);
  const double load_seconds = seconds_since(load_start);
  const uint64_t fingerprint_bytes = resident_bytes();
  if (const auto error = plan.error()) std::printf("held in memory: %s\n", error->message.c_str());
  std::printf("loaded in %.1f s: %.2f GiB resident, %.2f GiB of frames and weak lists in the scratch file\n",
              load_seconds, fingerprint_bytes / kGiB, plan.spilled_bytes() / kGiB);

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
  for (int r = 0; r < runs; ++r) {
    if (!large_only) compare(library, small, at_small);
    compare(library, large, at_large);
  }
  const double per_large = median(at_large.seconds_per_query);
  if (!large_only) {
    const double per_small = median(at_small.seconds_per_query);
    std::printf("Fast query at %zu: %.1f us; at %zu: %.1f us; ratio %.2f (aim <= 2), %s\n", small,
                per_small * 1e6, large, per_large * 1e6, per_large / per_small, load_average().c_str());
    std::printf("planted copies found: %zu of %zu at %zu, %zu of %zu at %zu (aim: all)\n", at_small.found,
                at_small.planted, small, at_large.found, at_large.planted, large);
  } else {
    std::printf("Fast query at %zu: %.1f us, %s\n", large, per_large * 1e6, load_average().c_str());
    std::printf("planted copies found: %zu of %zu at %zu (aim: all)\n", at_large.found, at_large.planted,
                large);
  }

  const uint64_t peak = peak_bytes();
  const uint64_t index_bytes = index_peak > fingerprint_bytes ? index_peak - fingerprint_bytes : 0;
  const auto here = estimate_index_memory(large, large * kFrames, kWeak, kStep);
  std::printf(
      "measured peak (getrusage) at %zu files%s: %.2f GiB (aim <= 6): decoded fingerprints %.2f GiB "
      "resident, index build %.2f GiB above them (%.2f bytes per frame), comparison %.2f GiB above that; "
      "the scratch file's %.2f GiB lie in the page cache, not in this process; %s\n",
      large, peak_reset ? "" : " (could not reset after the sort: it counts the sort too)", peak / kGiB,
      fingerprint_bytes / kGiB, index_bytes / kGiB, static_cast<double>(index_bytes) / frames,
      (peak > index_peak ? peak - index_peak : 0) / kGiB, plan.spilled_bytes() / kGiB,
      load_average().c_str());
  std::printf("estimate of holding all at %zu files: %.2f GiB (fingerprints %.2f + index %.2f)\n", large,
              here.total() / kGiB, here.fingerprint_bytes / kGiB,
              (here.entry_bytes + here.filter_bytes) / kGiB);
  for (const std::size_t weak : {0, 3, 8}) {
    const auto estimate = estimate_index_memory(2000000, 2000000 * kFrames, weak, kStep);
    std::printf(
        "estimate of holding all for 2,000,000 files of 10 s at %zu weak bits: %.2f GiB (fingerprints %.2f + "
        "index %.2f)\n",
        weak, estimate.total() / kGiB, estimate.fingerprint_bytes / kGiB,
        (estimate.entry_bytes + estimate.filter_bytes) / kGiB);
  }
  return at_large.found == at_large.planted && at_small.found == at_small.planted ? 0 : 1;
}
