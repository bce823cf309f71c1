// The search commands as the page runs them, timed from the request to the last byte of the reply
// on the socket: the application as `make run` builds it (support/app_search.h), a page connected
// to its event socket, a generated library of 1,000,000 records (a third of them copies) on a drive
// that is not connected. Two runs, each against the sqlite3 shell measured in the same run:
//   - a Duplicates search with the page's default settings (bench/page_search_defaults.json:
//     Basic, match on Filename, Channels and Duration, the default Keep Order) against the shell's
//     GROUP BY of the match columns;
//   - a one-group find_metadata of about 640,000 rows against the shell's SELECT of the same rows.
// Prints medians, the ratio with the load average beside it, the reply's bytes per record, the
// application's peak resident set (VmHWM, started again before each pass) and its resident set
// after the reply; then 1 -> 8 thread scaling of the search served in process, every pass with the
// memory earlier passes freed handed back (the library: search_library.h). Every reply is checked
// against the first one.
#include <fmt/format.h>
#include <malloc.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/codecs/decoder_helper.h"
#include "support/app_search.h"
#include "support/report.h"
#include "support/search_library.h"
#include "support/served_search.h"
#include "support/sqlite3_shell.h"

namespace {

using namespace velmara;
using bench::load_average;
using bench::median;
using bench::Received;
using bench::RunningApp;
using bench::ServedSearch;

// One timed command; exits when it fails or its reply differs from the first one of its kind.
struct Command {
  std::string name;
  std::string body;
  std::size_t records = 0;  // expected in the reply
  std::optional<std::uint64_t> digest{};

  Received run(const RunningApp& app) { return checked(app.invoke(name, body)); }
  Received run(ServedSearch& served) {
    malloc_trim(0);  // what earlier passes freed goes back, so each pass's memory is its own
    return checked(served.invoke(name, body));
  }

  Received checked(Received received) {
    if (received.status != 200 || received.records != records || (digest && *digest != received.digest)) {
      std::fprintf(stderr, "%s: status %u, %zu records (expected %zu), digest %016llx\n", name.c_str(),
                   received.status, received.records, records,
                   static_cast<unsigned long long>(received.digest));
      std::exit(1);
    }
    digest = received.digest;
    return received;
  }
};

struct Measured {
  double ours = 0;
  double shell = 0;
  double peak_mib = 0;
  double resident_mib = 0;  // the most after a reply
  double bytes_per_record = 0;
};

Measured measure(const RunningApp& app, Command& command, const std::filesystem::path& file,
                 const std::string& reference_sql, int runs) {
  command.run(app);  // warm the page cache and take the reply every later pass must give
  bench::sqlite3_shell_seconds(file, reference_sql);
  std::vector<double> ours, shell;
  Measured m;
  for (int i = 0; i < runs; ++i) {
    app.reset_peak();
    Received received = command.run(app);
    ours.push_back(received.seconds);
    m.peak_mib = std::max(m.peak_mib, app.memory_mib("VmHWM"));
    m.resident_mib = std::max(m.resident_mib, app.memory_mib("VmRSS"));
    m.bytes_per_record = static_cast<double>(received.bytes) / static_cast<double>(received.records);
    shell.push_back(bench::sqlite3_shell_seconds(file, reference_sql));
  }
  m.ours = median(ours);
  m.shell = median(shell);
  return m;
}

void print(const char* what, const char* reference, const Measured& m) {
  std::printf("%s: median %.3f s, request to last reply byte\n", what, m.ours);
  std::printf("  sqlite3 shell %s: median %.3f s\n", reference, m.shell);
  std::printf("  ratio (ours / sqlite3): %.2fx (goal: within 2x quiet, 3x at load 8 or more), %s\n",
              m.ours / m.shell, load_average().c_str());
  std::printf(
      "  reply: %.1f bytes per record; peak memory (VmHWM) %.1f MiB, %.1f MiB resident after the reply\n",
      m.bytes_per_record, m.peak_mib, m.resident_mib);
}

std::size_t count_rows(const std::filesystem::path& file, const std::string& where) {
  const std::string command =
      fmt::format("sqlite3 '{}' \"SELECT COUNT(*) FROM justinmetadata WHERE {}\"", file.string(), where);
  FILE* out = popen(command.c_str(), "r");
  unsigned long long n = 0;
  if (out == nullptr || std::fscanf(out, "%llu", &n) != 1) std::exit(1);
  pclose(out);
  return n;
}

}  // namespace

// Arguments name the parts to run ("search", "metadata", "threads"); none runs all three.
int main(int argc, char** argv) {
  velmara::codecs::serve_decoder_if_asked(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string> parts(argv + 1, argv + argc);
  auto wanted = [&](std::string_view part) {
    return parts.empty() || std::find(parts.begin(), parts.end(), part) != parts.end();
  };
  const bench::SearchLibrary library("velmara-bench-search");
  const std::filesystem::path& file = library.file();
  const std::uint64_t records = bench::SearchLibrary::kRecords;

  Command open{.name = "open_db",
               .body = Json{{"url", "sqlite://" + file.string()}, {"isCompare", false}}.dump()};
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / fmt::format("velmara-bench-search-home-{}", ::getpid());
  std::optional<RunningApp> app;
  if (wanted("search") || wanted("metadata")) {
    app.emplace(VELMARA_BINARY, home, std::nullopt);
    if (open.run(*app).status != 200) return 1;
  }

  constexpr int kRuns = 3;
  // What a fresh page sends (kept in step with the page by its tests).
  const Json page = bench::page_search_defaults();
  Json prefs = page["duplicates"]["pref"];
  Command search{
      .name = "search",
      .body = Json{{"enabled", page["duplicates"]["enabled"]}, {"pref", prefs}, {"folders", nullptr}}.dump(),
      .records = records};
  if (wanted("search")) {
    const Measured duplicates = measure(
        *app, search, file,
        "SELECT Filename, Channels, Duration, COUNT(*) FROM justinmetadata GROUP BY Filename, Channels, "
        "Duration HAVING COUNT(*) > 1;",
        kRuns);
    print("duplicates search, 1000000 records, the page's defaults", "GROUP BY Filename, Channels, Duration",
          duplicates);
  }

  // An "h" in the generated file names: about 64 % of the rows.
  const std::string find = "h";
  const std::string where = fmt::format("instr(lower(CAST(Filename AS TEXT)), lower('{}')) > 0", find);
  Command metadata{
      .name = "find_metadata",
      .body = Json{{"find", find}, {"column", "Filename"}, {"caseSensitive", false}, {"pref", prefs}}.dump(),
      .records = count_rows(file, where)};
  if (wanted("metadata")) {
    const Measured found =
        measure(*app, metadata, file,
                "SELECT rowid, filepath, duration, description, channels, bitdepth, samplerate, Filename "
                "FROM justinmetadata WHERE " +
                    where + ";",
                kRuns);
    print(fmt::format("find_metadata, one group of {} rows", metadata.records).c_str(),
          "SELECT ... WHERE instr(...)", found);
  }

  app.reset();
  std::filesystem::remove_all(home);
  std::optional<ServedSearch> served;
  if (wanted("threads")) {
    served.emplace();
    if (open.run(*served).status != 200) return 1;
  }
  double one_thread = 0;
  for (int threads : {1, 2, 4, 8}) {
    if (!wanted("threads")) break;
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                              static_cast<std::size_t>(threads));
    std::vector<double> runs;
    for (int i = 0; i < kRuns; ++i) runs.push_back(search.run(*served).seconds);
    const double m = median(runs);
    if (threads == 1) one_thread = m;
    std::printf("search, threads %d: median %.3f s (speed-up %.2fx), %s\n", threads, m, one_thread / m,
                load_average().c_str());
  }
  return 0;
}
