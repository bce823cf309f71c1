// compare_databases on two generated libraries of 1,000,000 records each against the sqlite3
// shell's two INTERSECT counts over the same files (the distinct file paths; the lower-cased stem
// with the duration), measured in the same run. Prints the medians, the ratio with the load
// average beside it, and the peak resident memory of the comparison.
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "audio/codecs/decoder_helper.h"
#include "mcp/database_comparison.h"
#include "support/report.h"
#include "support/soundminer_database.h"
#include "support/sqlite3_shell.h"

namespace {

using namespace velmara;
using bench::load_average;
using bench::median;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The stem before the last "." (the whole name without one), lower-cased as SQLite does.
constexpr const char* kSoundKey =
    "lower(CASE WHEN instr(filename, '.') = 0 THEN filename "
    "ELSE substr(rtrim(filename, replace(filename, '.', '')), 1, "
    "length(rtrim(filename, replace(filename, '.', ''))) - 1) END) || '|' || CAST(duration AS TEXT)";

// The shell's two INTERSECT counts of `first` against `second`, run on `first`.
std::string intersect_counts(const fs::path& second) {
  return fmt::format(
      "ATTACH '{}' AS other;\n"
      "SELECT COUNT(*) FROM (SELECT filepath FROM main.justinmetadata WHERE filepath IS NOT NULL "
      "INTERSECT SELECT filepath FROM other.justinmetadata WHERE filepath IS NOT NULL);\n"
      "SELECT COUNT(*) FROM (SELECT {} FROM main.justinmetadata INTERSECT SELECT {} FROM "
      "other.justinmetadata);\n",
      second.string(), kSoundKey, kSoundKey);
}

}  // namespace

int main(int argc, char** argv) {
  velmara::codecs::serve_decoder_if_asked(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  constexpr int kRuns = 3;
  const std::uint64_t records = 1'000'000;
  const fs::path folder = fs::temp_directory_path() / fmt::format("velmara-bench-compare-{}", getpid());
  fs::create_directories(folder);
  const fs::path first = folder / "Main.sqlite";
  const fs::path second = folder / "Other.sqlite";
  std::printf("generating two libraries of %llu records...\n", static_cast<unsigned long long>(records));
  // Generated in a child, so the peak below is the comparison's own.
  const pid_t generator = fork();
  if (generator == 0) {
    test_support::LibraryShape shape;
    shape.records = records;
    test_support::generate_soundminer_library(first, shape);
    shape.seed = 2;  // other names and lengths, the same folders: some overlap
    test_support::generate_soundminer_library(second, shape);
    _exit(0);
  }
  int generated = -1;
  if (generator < 0 || waitpid(generator, &generated, 0) != generator || generated != 0) {
    std::fprintf(stderr, "generating the libraries failed\n");
    return 1;
  }

  std::vector<double> ours, shell;
  std::string answer;
  const std::string reference = intersect_counts(second);
  bench::sqlite3_shell_seconds(first, reference);  // both files in the page cache
  for (int run = 0; run < kRuns; ++run) {
    const auto start = Clock::now();
    mcp::ToolOutcome compared = mcp::compare_databases_at({first.string(), second.string()});
    ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!compared) {
      std::fprintf(stderr, "compare_databases: %s\n", compared.error().c_str());
      return 1;
    }
    answer = (*compared)["pairs"][0].dump();
    shell.push_back(bench::sqlite3_shell_seconds(first, reference));
  }
  const double ratio = median(ours) / median(shell);
  std::printf("pair: %s\n", answer.c_str());
  std::printf("compare_databases: %.3f s median; sqlite3 INTERSECT counts: %.3f s median\n", median(ours),
              median(shell));
  std::printf("ratio %.2f (goal <= 1.5) [%s]\n", ratio, load_average().c_str());
  std::printf("peak memory of the comparison: %.1f MiB\n", bench::peak_resident_mib());
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
