// The audio searches over an unchanged library in the order a user runs them: the `search`
// command with the page's default Exact and Similar settings (bench/page_search_defaults.json)
// over a Soundminer database of generated WAV and FLAC files (1 to 30 s, 8 kHz mono, half FLAC),
// sent to the application as `make run` builds it (support/app_search.h) and timed from the
// request to the last byte of the reply. Each of three sessions of the application opens the
// library and searches Exact, then Similar: the first session's Exact search reads the files and
// fills the store (set beside the per-file job's own pass over the same files); the first Similar
// search after an Exact one and the later sessions' first Exact search are set beside
// `find -printf '%s %T@\n'` over the same files (warm cache; goals 3x and 1.5x); then the repeats
// of the last session, Exact and then Similar (goals: within 1.5x and 3x), with every open of a
// library file counted (goal: only the drive probe's, one file per drive and search; the library
// is on one drive). Every reply of a kind must be the first one's, byte for byte.
// VELMARA_BENCH_FILES lists the library sizes (default "4000,20000"; the smaller ones are the
// first files of the largest). VELMARA_BENCH_LIBRARY keeps the generated files in that folder
// for later runs (generated again when missing or of another count); the store is new in every
// run.
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "audio/codecs/decoder_helper.h"
#include "audio/content/fingerprint_jobs.h"
#include "support/app_search.h"
#include "support/folder_walks.h"
#include "support/report.h"
#include "support/soundminer_database.h"
#include "support/store_bench.h"

namespace fs = std::filesystem;
using namespace velmara;

namespace {

constexpr std::uint32_t kRate = 8000;
constexpr int kFilesPerFolder = 200;
constexpr int kRuns = 5;
// Sessions of the application, each opening the library and searching Exact, then Similar.
constexpr int kSessions = 3;

std::vector<int> library_sizes() {
  const char* set = std::getenv("VELMARA_BENCH_FILES");
  std::vector<int> sizes;
  std::stringstream list(set != nullptr ? set : "4000,20000");
  for (std::string item; std::getline(list, item, ',');) {
    if (const int n = std::atoi(item.c_str()); n > 0) sizes.push_back(std::max(n, 10));
  }
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  if (sizes.empty()) sizes.push_back(4000);
  return sizes;
}

int seconds_of_file(int index) {
  return 1 + static_cast<int>((static_cast<std::uint64_t>(index) * 2654435761u) % 30);
}

void write_wav(const fs::path& path, int seed, int seconds) {
  const std::uint32_t frames = kRate * static_cast<std::uint32_t>(seconds);
  std::vector<std::int16_t> samples(frames);
  std::uint32_t noise = 2166136261u + static_cast<std::uint32_t>(seed);
  double phase = 0;
  for (std::uint32_t i = 0; i < frames; ++i) {
    noise = noise * 1664525u + 1013904223u;
    phase += 2 * M_PI * (200.0 + 1500.0 * i / frames + 7.0 * (seed % 50)) / kRate;
    const double v = 0.4 * std::sin(phase) * (0.6 + 0.4 * std::sin(i * 6.0 / kRate)) +
                     0.03 * ((noise >> 8) / 16777216.0 - 0.5);
    samples[i] = static_cast<std::int16_t>(std::lround(v * 32767));
  }
  auto u32 = [](std::ofstream& out, std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::ofstream& out, std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  u32(out, 36 + frames * 2);
  out.write("WAVEfmt ", 8);
  u32(out, 16);
  u16(out, 1);
  u16(out, 1);
  u32(out, kRate);
  u32(out, kRate * 2);
  u16(out, 2);
  u16(out, 16);
  out.write("data", 4);
  u32(out, frames * 2);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(frames * 2));
}

fs::path folder_of(const fs::path& library, int index) {
  return library / fmt::format("{:03}", index / kFilesPerFolder);
}

fs::path file_of(const fs::path& library, int index) {
  return folder_of(library, index) / fmt::format("sound {:05}.{}", index, index % 2 == 1 ? "flac" : "wav");
}

// The files of the largest library, made unless a kept folder holds them already.
bool make_library(const fs::path& library, const fs::path& scratch, int count) {
  const fs::path complete_mark = library.string() + ".complete";
  const std::string complete_text = std::to_string(count);
  {
    std::ifstream mark(complete_mark);
    std::string text;
    if (std::getline(mark, text) && text == complete_text) return true;
  }
  // Only a folder this bench made (its mark is there) is replaced.
  if (fs::exists(library) && !fs::exists(complete_mark)) {
    std::fprintf(stderr, "%s exists and was not made by this bench\n", library.c_str());
    return false;
  }
  fs::remove_all(library);
  fs::create_directories(library);
  std::ofstream(complete_mark) << "generating\n";
  std::printf("generating %d files in %s...\n", count, library.c_str());
  const fs::path to_flac = scratch / "to-flac.txt";
  {
    std::ofstream list(to_flac);
    for (int i = 0; i < count; ++i) {
      fs::create_directories(folder_of(library, i));
      fs::path wav = file_of(library, i).replace_extension(".wav");
      write_wav(wav, i, seconds_of_file(i));
      if (i % 2 == 1) list << wav.string() << '\0';
    }
  }
  const std::string encode =
      fmt::format("xargs -0 -P 4 -n 50 flac -s -f --delete-input-file < '{}'", to_flac.string());
  if (std::system(encode.c_str()) != 0) {
    std::fprintf(stderr, "flac failed\n");
    return false;
  }
  std::ofstream(complete_mark) << complete_text << '\n';
  return true;
}

// A Soundminer database of the first `count` files.
fs::path make_database(const fs::path& scratch, const fs::path& library, int count) {
  const fs::path file = scratch / fmt::format("library-{}.sqlite", count);
  test_support::SoundminerDatabase db(file);
  db.begin();
  for (int i = 0; i < count; ++i) {
    test_support::SoundminerRow row;
    row.filepath = file_of(library, i).string();
    row.duration = fmt::format("0:{:02}.000", seconds_of_file(i));
    row.channels = std::int64_t{1};
    row.bitdepth = std::int64_t{16};
    row.samplerate = std::int64_t{kRate};
    db.add(row);
  }
  db.commit();
  return file;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds_since(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// One search command; exits when it fails, its reply lacks a record or differs from the first
// reply of its kind.
bench::Received search_once(const bench::RunningApp& app, const std::string& body, int records,
                            std::optional<std::uint64_t>& digest) {
  bench::Received received = app.invoke("search", body);
  if (received.status != 200 || received.records != static_cast<std::size_t>(records) ||
      (digest && *digest != received.digest)) {
    std::fprintf(stderr, "search: status %u, %zu records (expected %d), digest %016llx\n", received.status,
                 received.records, records, static_cast<unsigned long long>(received.digest));
    std::exit(1);
  }
  digest = received.digest;
  return received;
}

double find_seconds(const std::string& find) {
  const auto started = std::chrono::steady_clock::now();
  if (std::system(find.c_str()) != 0) std::fprintf(stderr, "find failed\n");
  return seconds_since(started);
}

}  // namespace

int main(int argc, char** argv) {
  velmara::codecs::serve_decoder_if_asked(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<int> sizes = library_sizes();
  const int largest = sizes.back();
  bench::Scratch scratch;
  const char* kept = std::getenv("VELMARA_BENCH_LIBRARY");
  fs::path library = kept != nullptr ? fs::absolute(kept).lexically_normal() : scratch.root / "library";
  if (!library.has_filename()) library = library.parent_path();
  if (!make_library(library, scratch.root, largest)) return 1;

  const Json page = bench::page_search_defaults();
  auto body_of = [&page](const char* kind) {
    return Json{{"enabled", page[kind]["enabled"]}, {"pref", page[kind]["pref"]}, {"folders", nullptr}}
        .dump();
  };
  const std::string exact = body_of("audio_exact");
  const std::string similar = body_of("audio_similar");

  for (const int count : sizes) {
    const fs::path database = make_database(scratch.root, library, count);
    const fs::path home = scratch.root / fmt::format("home-{}", count);
    std::vector<fs::path> folders;
    std::string find = "find";
    for (int folder = 0; folder * kFilesPerFolder < count; ++folder) {
      folders.push_back(folder_of(library, folder * kFilesPerFolder));
      find += fmt::format(" '{}'", folders.back().string());
    }
    find += " -type f -printf '%s %T@\\n' > /dev/null";

    // The job's own pass over the same files (warming the cache).
    std::vector<fs::path> paths;
    for (int i = 0; i < count; ++i) paths.push_back(file_of(library, i));
    auto started = std::chrono::steady_clock::now();
    const double cpu_before = cpu_seconds();
    {
      auto queue = std::make_shared<content::FingerprintQueue>();
      content::run_fingerprint_jobs(paths, std::make_shared<const std::atomic<bool>>(false), queue);
    }
    const double pass_seconds = seconds_since(started);
    const double pass_cpu = cpu_seconds() - cpu_before;

    // As a user works: each session opens the library, searches Exact, then Similar. The first
    // session's Exact search reads every file and fills the store; the later sessions find it filled.
    std::optional<std::uint64_t> exact_digest, similar_digest;
    std::vector<double> exact_firsts, similar_firsts, similar_cpus, exact_finds, similar_finds;
    for (int session = 0; session < kSessions; ++session) {
      bench::RunningApp app(VELMARA_BINARY, home, std::nullopt);
      const bench::Received opened =
          app.invoke("open_db", Json{{"url", "sqlite://" + database.string()}, {"isCompare", false}}.dump());
      if (opened.status != 200) return 1;
      const double app_cpu = app.cpu_seconds();
      const bench::Received first_exact = search_once(app, exact, count, exact_digest);
      if (session == 0) {
        const double first_cpu = app.cpu_seconds() - app_cpu;
        std::printf(
            "%d files: first Exact search (reads the files) %.1f s wall, %.1f s app CPU; the job's own pass "
            "%.1f s wall, %.1f s CPU; ratio %.2f wall, %.2f CPU (goal <= 1.10), %s\n",
            count, first_exact.seconds, first_cpu, pass_seconds, pass_cpu, first_exact.seconds / pass_seconds,
            first_cpu / pass_cpu, bench::load_average().c_str());
      } else {
        exact_firsts.push_back(first_exact.seconds);
        exact_finds.push_back(find_seconds(find));
      }
      const double similar_cpu = app.cpu_seconds();
      similar_firsts.push_back(search_once(app, similar, count, similar_digest).seconds);
      similar_cpus.push_back(app.cpu_seconds() - similar_cpu);
      similar_finds.push_back(find_seconds(find));
      std::printf(
          "%d files, session %d: first Exact %.3f s, first Similar after it %.3f s (app CPU %.2f s), find "
          "%.3f s, "
          "%s\n",
          count, session + 1, first_exact.seconds, similar_firsts.back(), similar_cpus.back(),
          similar_finds.back(), bench::load_average().c_str());
      if (session + 1 < kSessions) continue;

      std::printf(
          "%d files, first Exact search of a session (saved data), request to last reply byte: median %.3f "
          "s; "
          "find -printf %.3f s; ratio %.2fx (goal <= 1.5x), %s\n",
          count, bench::median(exact_firsts), bench::median(exact_finds),
          bench::median(exact_firsts) / bench::median(exact_finds), bench::load_average().c_str());
      std::printf(
          "%d files, first Similar search after the Exact one, request to last reply byte: median %.3f s "
          "(app "
          "CPU %.2f s); find -printf %.3f s; ratio %.2fx (goal <= 3.0x), %s\n",
          count, bench::median(similar_firsts), bench::median(similar_cpus), bench::median(similar_finds),
          bench::median(similar_firsts) / bench::median(similar_finds), bench::load_average().c_str());

      // The repeats, Exact then Similar.
      for (const auto& [name, body, goal, digest] : {std::tuple{"Exact", &exact, 1.5, &exact_digest},
                                                     std::tuple{"Similar", &similar, 3.0, &similar_digest}}) {
        std::vector<double> ours, reference;
        std::size_t bytes = 0, opens = 0;
        for (int run = 0; run < kRuns; ++run) {
          bench::FileOpenCounter counter(folders);
          const bench::Received received = search_once(app, *body, count, *digest);
          opens += counter.drain();
          ours.push_back(received.seconds);
          bytes = received.bytes;
          reference.push_back(find_seconds(find));
        }
        const double m = bench::median(ours);
        const double f = bench::median(reference);
        std::printf(
            "%d files, repeat %s search, request to last reply byte: median %.3f s (%zu reply bytes, %.1f "
            "library files opened per search, goal 1: the drive probe's); find -printf %.3f s; ratio %.2fx "
            "(goal <= %.1fx), %s\n",
            count, name, m, bytes, static_cast<double>(opens) / kRuns, f, m / f, goal,
            bench::load_average().c_str());
      }
    }
  }
  return 0;
}
