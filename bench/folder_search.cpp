// A repeat folder search as the page runs it: the `search` command with the page's default Exact
// and Similar settings (bench/page_search_defaults.json) and a chosen folder in place of a
// database, sent to the application as `make run` builds it (support/app_search.h), timed from
// the request to the last byte of the reply, set beside `find <folder> -printf '%s %T@\n'` of the
// same folder in the same minutes (warm cache; goals: Exact within 1.5x, Similar within 3x).
// As a user works, Exact first (it reads the files and fills the saved-data store), then Similar,
// whose first search after the Exact one is set beside find on its own; the medians are of the
// repeats, Exact then Similar. Every open of a library file during them is counted (inotify on its folders;
// goal: the drive probe's one). Rows, each on a library of its own:
//   - "linked": 4,000 names, ten hard-linked copies of 400 WAV files;
//   - "plain": 20,000 WAV files, no links.
// Files are 8 kHz 16-bit mono, 1 to 10 s. Arguments name the rows to run; none runs both.
// VELMARA_BENCH_ROOT names a folder to make each row's files in (<root>/<row>, which must not
// exist; removed afterwards), so that replies of two builds can be compared by their digests.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/app_search.h"
#include "support/audio_files.h"
#include "support/folder_walks.h"
#include "support/report.h"

namespace {

namespace fs = std::filesystem;
using namespace velmara;

constexpr std::uint32_t kRate = 8000;
constexpr int kFilesPerFolder = 40;
// Repeats of each search; VELMARA_BENCH_RUNS sets another count (a profile wants many).
const int kRuns = std::getenv("VELMARA_BENCH_RUNS") != nullptr
                      ? std::max(1, std::atoi(std::getenv("VELMARA_BENCH_RUNS")))
                      : 7;

struct Row {
  const char* name;
  int files;   // distinct files
  int copies;  // names per file, hard links of one another
};

int seconds_of_file(int index) {
  return 1 + static_cast<int>((static_cast<std::uint64_t>(index) * 2654435761u) % 10);
}

// A sweep with a little noise, different for every seed, so no two files sound alike.
test_support::Bytes wav_of(int seed) {
  const std::uint32_t frames = kRate * static_cast<std::uint32_t>(seconds_of_file(seed));
  std::vector<std::int16_t> samples(frames);
  std::uint32_t noise = 2166136261u + static_cast<std::uint32_t>(seed);
  double phase = 0;
  for (std::uint32_t i = 0; i < frames; ++i) {
    noise = noise * 1664525u + 1013904223u;
    phase += 2 * M_PI * (150.0 + 1800.0 * i / frames + 11.0 * (seed % 97)) / kRate;
    const double v = 0.4 * std::sin(phase) * (0.6 + 0.4 * std::sin(i * (3.0 + seed % 7) / kRate)) +
                     0.03 * ((noise >> 8) / 16777216.0 - 0.5);
    samples[i] = static_cast<std::int16_t>(std::lround(v * 32767));
  }
  return test_support::riff_image(
      {{"fmt ", test_support::wav_fmt(1, 1, kRate, 16)}, {"data", test_support::pcm16(samples)}});
}

fs::path file_of(const fs::path& library, int copy, int index) {
  return library / fmt::format("copy {:02}", copy) / fmt::format("bank {:03}", index / kFilesPerFolder) /
         fmt::format("sound {:05}.wav", index);
}

// The row's library: copy 0 written, the other copies hard links of it. Gives every folder.
std::vector<fs::path> make_library(const fs::path& library, const Row& row) {
  std::vector<fs::path> folders{library};
  for (int copy = 0; copy < row.copies; ++copy) {
    folders.push_back(library / fmt::format("copy {:02}", copy));
    for (int i = 0; i < row.files; ++i) {
      const fs::path path = file_of(library, copy, i);
      if (i % kFilesPerFolder == 0) {
        fs::create_directories(path.parent_path());
        folders.push_back(path.parent_path());
      }
      if (copy == 0)
        test_support::write_file(path, wav_of(i));
      else
        fs::create_hard_link(file_of(library, 0, i), path);
    }
  }
  return folders;
}

// One search; exits when it fails or its reply differs from the first repeat's.
struct Search {
  const char* name;
  std::string body;
  double goal;
  std::optional<std::uint64_t> digest{};

  bench::Received run(const bench::RunningApp& app) {
    bench::Received received = app.invoke("search", body);
    if (received.status != 200 || received.records == 0 || (digest && *digest != received.digest)) {
      std::fprintf(stderr, "%s search: status %u, %zu records, digest %016llx\n", name, received.status,
                   received.records, static_cast<unsigned long long>(received.digest));
      std::exit(1);
    }
    return received;
  }
};

void run_row(const Row& row, const Json& page) {
  std::string root_text = (fs::temp_directory_path() / "velmara-bench-folder-XXXXXX").string();
  fs::path root = ::mkdtemp(root_text.data());
  if (const char* named = std::getenv("VELMARA_BENCH_ROOT"); named != nullptr) {
    fs::remove(root);
    root = fs::path(named) / row.name;
    if (!fs::create_directories(root)) {
      std::fprintf(stderr, "%s exists\n", root.c_str());
      std::exit(1);
    }
  }
  const fs::path library = root / "library";
  std::printf("%s: generating %d files, %d names each...\n", row.name, row.files, row.copies);
  const std::vector<fs::path> folders = make_library(library, row);
  const int names = row.files * row.copies;

  auto body_of = [&](const char* kind) {
    return Json{{"enabled", page[kind]["enabled"]},
                {"pref", page[kind]["pref"]},
                {"folders", Json::array({library.string()})}}
        .dump();
  };
  std::vector<Search> searches{{"Exact", body_of("audio_exact"), 1.5},
                               {"Similar", body_of("audio_similar"), 3.0}};
  {
    bench::RunningApp app(VELMARA_BINARY, root / "home", std::nullopt);
    // As a user works: Exact first, which reads the files and fills the store, then Similar, which
    // finds the fingerprints saved.
    {
      const bench::Received first_exact = searches[0].run(app);
      std::printf("%s: first Exact search (reads the files) %.2f s, %s\n", row.name, first_exact.seconds,
                  bench::load_average().c_str());
      bench::find_printf_seconds(library);
      const bench::Received first_similar = searches[1].run(app);
      const double f = bench::find_printf_seconds(library);
      std::printf(
          "%s, %d names, first Similar search after the Exact one, request to last reply byte: %.3f s; find "
          "-printf %.3f s; ratio %.2fx (goal <= 3.0x), %s\n",
          row.name, names, first_similar.seconds, f, first_similar.seconds / f,
          bench::load_average().c_str());
    }
    for (Search& search : searches) {
      search.digest = search.run(app).digest;  // every later reply must be this one
      bench::find_printf_seconds(library);
      std::vector<double> ours, reference, cpu;
      std::size_t bytes = 0, records = 0, opens = 0;
      for (int run = 0; run < kRuns; ++run) {
        bench::FileOpenCounter counter(folders);
        const double cpu_before = app.cpu_seconds();
        const bench::Received received = search.run(app);
        cpu.push_back(app.cpu_seconds() - cpu_before);
        opens += counter.drain();
        ours.push_back(received.seconds);
        bytes = received.bytes;
        records = received.records;
        reference.push_back(bench::find_printf_seconds(library));
      }
      const double m = bench::median(ours);
      const double f = bench::median(reference);
      std::printf(
          "%s, %d names (%d files x %d), repeat folder %s search, request to last reply byte: median %.3f s "
          "(app CPU %.3f s, %zu records, %zu reply bytes, digest %016llx, %.1f library files opened per "
          "search, goal 1: the drive probe's); find -printf %.3f s; ratio %.2fx (goal <= %.1fx), %s\n",
          row.name, names, row.files, row.copies, search.name, m, bench::median(cpu), records, bytes,
          static_cast<unsigned long long>(*search.digest), static_cast<double>(opens) / kRuns, f, m / f,
          search.goal, bench::load_average().c_str());
    }
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string> wanted(argv + 1, argv + argc);
  const Json page = bench::page_search_defaults();
  for (const Row& row : {Row{"linked", 400, 10}, Row{"plain", 20000, 1}}) {
    if (wanted.empty() || std::find(wanted.begin(), wanted.end(), row.name) != wanted.end())
      run_row(row, page);
  }
  return 0;
}
