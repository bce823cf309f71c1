// Root names per second on one core, over generated library-like names (plain names, copies,
// numbered and split-mono parts, render tags, non-ASCII names), against a plain copy of the
// same strings as the floor. Prints the median of several runs and the ratio; fails below
// one million names per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "app/root_name.h"
#include "support/report.h"

namespace {

using velmara::bench::median_seconds;

std::vector<std::string> generate_paths(std::size_t count) {
  const char* words[] = {
      "Boom",      "Door Slam",   "Rain Heavy",         "Whoosh",          "Impact Metal", "Crowd Cheer",
      "Wind Gust", "Kl\u00e4nge", "\u6ce2\u306e\u97f3", "Footsteps Gravel"};
  const char* endings[] = {"",        "",   "",      "",          " copy", " Copy 2",
                           ".copy.1", ".1", ".01.M", "-DVerb_01", ".L",    " 2"};
  const char* extensions[] = {"wav", "wav", "wav", "flac", "aif", "mp3"};
  std::mt19937 random(7);
  std::vector<std::string> paths;
  paths.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    paths.push_back("/media/sam/SFX Library/Category " + std::to_string(random() % 40) + "/" +
                    words[random() % std::size(words)] + " " + std::to_string(random() % 500) +
                    endings[random() % std::size(endings)] + "." +
                    extensions[random() % std::size(extensions)]);
  }
  return paths;
}


}  // namespace

int main() {
  constexpr std::size_t kNames = 500'000;
  constexpr int kRuns = 7;
  const auto paths = generate_paths(kNames);
  const std::vector<std::string> tags = {"-DVerb_", "-GAIN_", "-PitchShft_"};
  const velmara::app::RootNameOptions options{
      .strip_copies = true, .strip_tags = true, .tags = tags, .ignore_filetype = false};

  std::vector<std::string> out(kNames);
  // Warm-up: compiles the patterns and faults in the output strings.
  for (std::size_t i = 0; i < kNames; ++i) out[i] = velmara::app::root_file_name(paths[i], false, options);

  double copy_time = median_seconds(kRuns, [&] {
    for (std::size_t i = 0; i < kNames; ++i) {
      out[i] = std::string(paths[i]);
      benchmark::DoNotOptimize(out[i].data());
    }
  });
  double root_time = median_seconds(kRuns, [&] {
    for (std::size_t i = 0; i < kNames; ++i) {
      out[i] = velmara::app::root_file_name(paths[i], (i & 15) == 0, options);
      benchmark::DoNotOptimize(out[i].data());
    }
  });

  double root_rate = kNames / root_time;
  double copy_rate = kNames / copy_time;
  std::printf("root_file_name: %zu names, median of %d runs\n", kNames, kRuns);
  std::printf("  root_file_name  %12.0f names/s  (%.1f ns/name)\n", root_rate, 1e9 * root_time / kNames);
  std::printf("  plain copy      %12.0f names/s  (%.1f ns/name)\n", copy_rate, 1e9 * copy_time / kNames);
  std::printf("  ratio root_file_name / copy time: %.1fx\n", root_time / copy_time);
  if (root_rate < 1e6) {
    std::printf("FAIL: below 1,000,000 names/s\n");
    return 1;
  }
  return 0;
}
