// A Duplicates search (Basic, filename match, four Keep Order rules) over a generated library of
// 1,000,000 records, a third of them copies, against the sqlite3 shell's GROUP BY of the same
// column over the same file. The search is the whole run: reading, the drive check, grouping,
// marking and the offline notice. Prints medians, the ratio, the peak memory of a search, the
// time of turning its groups into the page's reply (not part of the ratio) and 1 -> 8 thread
// scaling. Every pass starts with the memory earlier passes freed handed back, as a first search
// in a fresh process would, and every pass's result is checked against the known one.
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
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/status.h"
#include "database/database.h"
#include "database/frontend_records.h"
#include "search/run.h"
#include "support/soundminer_database.h"

namespace {

using namespace velmara;
using Clock = std::chrono::steady_clock;

class NullSink : public core::EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The largest resident set seen while it lives, sampled every 2 ms from /proc/self/statm (the
// process's own high-water mark cannot be reset between passes everywhere).
class PeakMemory {
 public:
  PeakMemory()
      : sampler_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  double mib() {
    sample();
    return static_cast<double>(peak_pages_.load()) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
  }

 private:
  void sample() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    long seen = peak_pages_.load();
    while (resident > seen && !peak_pages_.compare_exchange_weak(seen, resident)) {
    }
  }
  std::atomic<long> peak_pages_{0};
  std::jthread sampler_;
};

// FNV-1a over the bytes of each value in turn.
struct Digest {
  std::uint64_t value = 0xcbf29ce484222325ULL;
  void add(std::string_view bytes) {
    for (unsigned char c : bytes) value = (value ^ c) * 0x100000001b3ULL;
  }
  void add(std::uint64_t number) {
    add(std::string_view(reinterpret_cast<const char*>(&number), sizeof number));
  }
};

// What a search found: the generated library lies on a drive that is not connected, so no copy
// is marked for removal and every copy stays as an offline copy.
struct Found {
  std::size_t groups = 0;          // duplicate groups of the re-rank snapshot
  std::size_t marked = 0;          // result records without Keep
  std::size_t offline_copies = 0;  // result records holding OfflineCopy
  std::uint64_t digest = 0;        // of every result record's id, reasons and Why text, in order
  bool operator==(const Found&) const = default;
};

// The result the search gave before its speed-ups, for this generated library.
constexpr Found kExpected{4096, 0, 333333, 0x29e3d1920b804cc3ULL};

Found found_in(const search::DuplicateSnapshot& snapshot, const database::RecordGroups& results) {
  Found found;
  found.groups = snapshot.groups.size();
  Digest digest;
  for (const auto& group : results) {
    digest.add(group.size());
    for (const auto& record : group) {
      if (!record.algorithm.contains(database::Algorithm::Keep)) ++found.marked;
      if (record.algorithm.contains(database::Algorithm::OfflineCopy)) ++found.offline_copies;
      digest.add(record.id);
      for (database::Algorithm reason : record.algorithm.values())
        digest.add(database::algorithm_name(reason));
      digest.add(record.why.value_or("-"));
    }
  }
  found.digest = digest.value;
  return found;
}

struct Pass {
  double seconds = 0;
  double reply_seconds = 0;
  Found found;
};

// One whole Duplicates search: open the source, then the search run. Exits when the result is
// not the expected one.
Pass duplicates_pass(const std::string& url, const preferences::Enabled& enabled,
                     const preferences::Preferences& prefs, bool with_reply = false) {
  malloc_trim(0);  // what earlier passes freed goes back, so each pass's memory is its own
  NullSink sink;
  app::set_status_stages({{"Gathering records", 3},
                          {"Checking drives", 0.5},
                          {"Grouping records", 2},
                          {"Marking duplicates", 20},
                          {"Finishing", 3}});
  const auto start = Clock::now();
  auto source = database::open_source(url, false);
  if (!source) {
    std::fprintf(stderr, "open failed: %s\n", source.error().message.c_str());
    std::exit(1);
  }
  auto outcome = search::run_search(sink, *source, enabled, prefs, std::nullopt);
  Pass pass;
  pass.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!outcome || !std::holds_alternative<search::DuplicateSnapshot>(*outcome)) {
    std::fprintf(stderr, "search failed: %s\n", outcome ? "no duplicates" : outcome.error().message.c_str());
    std::exit(1);
  }
  pass.found = found_in(std::get<search::DuplicateSnapshot>(*outcome), source->records);
  if (!(pass.found == kExpected)) {
    std::fprintf(stderr, "wrong result: %zu groups, %zu marked, %zu offline copies, digest %016llx\n",
                 pass.found.groups, pass.found.marked, pass.found.offline_copies,
                 static_cast<unsigned long long>(pass.found.digest));
    std::exit(1);
  }
  if (with_reply) {
    const auto reply_start = Clock::now();
    std::string reply =
        database::serialize_result_groups(database::convert_records_for_frontend(sink, source->records));
    pass.reply_seconds = std::chrono::duration<double>(Clock::now() - reply_start).count();
    if (reply.empty()) std::exit(1);
  }
  return pass;
}

double sqlite_shell_pass(const std::filesystem::path& file) {
  const std::string command = fmt::format(
      "sqlite3 '{}' 'SELECT Filename, COUNT(*) FROM justinmetadata GROUP BY Filename HAVING COUNT(*) > 1;' "
      "> /dev/null",
      file.string());
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "sqlite3 failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const std::uint64_t records = 1'000'000;
  const auto file = std::filesystem::temp_directory_path() / "velmara-bench-search.sqlite";
  test_support::LibraryShape shape;
  shape.records = records;
  shape.copy_every = 3;
  std::printf("generating %llu records (every 3rd a copy)...\n", static_cast<unsigned long long>(records));
  test_support::generate_soundminer_library(file, shape);
  const std::string url = "sqlite://" + file.string();

  preferences::Enabled enabled;
  enabled.basic = true;
  preferences::Preferences prefs;
  prefs.match_criteria = {"Filename"};
  using preferences::Operator;
  prefs.preservation_order = {{"Pathname", Operator::Contains, "Set 00"},
                              {"Description", Operator::IsNotEmpty, ""},
                              {"SampleRate", Operator::Largest, ""},
                              {"Duration", Operator::Smallest, ""}};
  app::set_status_stages({{"Gathering records", 3}, {"Grouping records", 2}, {"Marking duplicates", 20}});

  constexpr int kRuns = 3;
  duplicates_pass(url, enabled, prefs);  // warm the page cache
  sqlite_shell_pass(file);
  std::vector<double> ours, shell;
  double peak = 0;
  for (int i = 0; i < kRuns; ++i) {
    PeakMemory memory;
    ours.push_back(duplicates_pass(url, enabled, prefs).seconds);
    peak = std::max(peak, memory.mib());
    shell.push_back(sqlite_shell_pass(file));
  }
  const double our_median = median(ours), shell_median = median(shell);
  std::printf("duplicates search, %llu records: median %.3f s\n", static_cast<unsigned long long>(records),
              our_median);
  std::printf("sqlite3 shell GROUP BY Filename:    median %.3f s\n", shell_median);
  std::printf("ratio (ours / sqlite3): %.2fx (goal: within 3x)\n", our_median / shell_median);
  std::printf("peak memory of a search: %.1f MiB\n", peak);
  std::printf("result: %zu duplicate groups, %zu marked, %zu offline copies (as expected)\n",
              kExpected.groups, kExpected.marked, kExpected.offline_copies);
  std::printf("page reply of the search (convert + serialise): %.3f s\n",
              duplicates_pass(url, enabled, prefs, true).reply_seconds);

  double one_thread = 0;
  for (int threads : {1, 2, 4, 8}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                              static_cast<std::size_t>(threads));
    std::vector<double> runs;
    for (int i = 0; i < kRuns; ++i) runs.push_back(duplicates_pass(url, enabled, prefs).seconds);
    const double m = median(runs);
    if (threads == 1) one_thread = m;
    std::printf("threads %d: median %.3f s (speed-up %.2fx)\n", threads, m, one_thread / m);
  }
  std::filesystem::remove(file);
  return 0;
}
