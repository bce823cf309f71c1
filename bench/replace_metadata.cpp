// Two ratios of Replace Metadata on a library of 1,000,000 records, a text found in 100,000 of
// them, each side run on its own copy of the same file, median of three runs:
//  - column mode (Description, case-sensitive) against the sqlite3 shell's UPDATE with replace()
//    over the rows that hold the text (goal: at most 2x);
//  - path mode (FilePath, with the folder list and the path hashes) against the shell's UPDATE
//    of the three path columns with replace() (goal: at most 3x).
// Prints the peak memory of the process after the runs.
#include "process/replace_metadata.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/codecs/decoder_helper.h"
#include "sqlite/connection.h"
#include "support/null_sink.h"
#include "support/report.h"
#include "support/shell.h"
#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace {

using namespace velmara;
using bench::load_average;
using bench::median;
using bench::NullSink;
using bench::run_shell;
using bench::seconds_of;
namespace fs = std::filesystem;

// A fresh copy of the seed, read once so both sides start from a warm cache.
fs::path fresh_copy(const fs::path& seed, const fs::path& to) {
  fs::remove(to);
  fs::copy_file(seed, to);
  run_shell(fmt::format("cat '{}' > /dev/null", to.string()));
  return to;
}

struct Case {
  const char* name;
  process::Metadata data;
  std::string shell_sql;
  double goal;
};

void compare(const fs::path& dir, const fs::path& seed, const Case& c) {
  std::vector<double> ours_runs, shell_runs;
  for (int run = 0; run < 3; ++run) {
    const fs::path shell_copy = fresh_copy(seed, dir / "shell.sqlite");
    shell_runs.push_back(
        seconds_of([&] { run_shell(fmt::format("sqlite3 '{}' \"{}\"", shell_copy.string(), c.shell_sql)); }));
    const fs::path ours_copy = fresh_copy(seed, dir / "ours.sqlite");
    auto source = sources::open_source("sqlite://" + ours_copy.string(), false);
    if (!source) std::abort();
    NullSink sink;
    ours_runs.push_back(seconds_of([&] {
      if (auto done = process::replace_metadata(*source, c.data, sink); !done) {
        std::fprintf(stderr, "%s\n", done.error().message.c_str());
        std::abort();
      }
    }));
  }
  const double ours = median(ours_runs), shell = median(shell_runs);
  std::printf("%s: %.3f s, sqlite3 shell UPDATE %.3f s, ratio %.2f (goal <= %.0f), %s\n", c.name, ours, shell,
              ours / shell, c.goal, load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  velmara::codecs::serve_decoder_if_asked(argc, argv);
  test_support::TempDir dir;
  const fs::path seed = dir.path() / "seed.sqlite";
  test_support::generate_soundminer_library(seed, {.records = 1'000'000});
  {
    auto db = sqlite::Connection::open(seed);
    if (!db || !db->exec("UPDATE justinmetadata SET Description = Description || ' xq',"
                         " FilePath = replace(FilePath, '/Set ', '/Xq Set '),"
                         " Pathname = replace(Pathname, '/Set ', '/Xq Set ') WHERE recid % 10 = 0;"
                         "INSERT OR IGNORE INTO justinrdb_Pathname (Pathname) SELECT DISTINCT Pathname FROM "
                         "justinmetadata"))
      std::abort();
  }
  compare(dir.path(), seed,
          {"column mode, Description in 100,000 of 1,000,000 records",
           {"xq", "yq", "Description", true, false, std::nullopt},
           "UPDATE justinmetadata SET Description = replace(Description, 'xq', 'yq') WHERE "
           "instr(Description, 'xq') > 0",
           2});
  compare(dir.path(), seed,
          {"path mode, FilePath in 100,000 of 1,000,000 records (folder list, hashes)",
           {"Xq", "Yq", "FilePath", true, true, std::nullopt},
           "UPDATE justinmetadata SET FilePath = replace(FilePath, 'Xq', 'Yq'), Filename = replace(Filename, "
           "'Xq', "
           "'Yq'), Pathname = replace(Pathname, 'Xq', 'Yq') WHERE instr(FilePath, 'Xq') > 0",
           3});
  std::printf("peak memory: %.1f MB\n", bench::peak_resident_mib());
  return 0;
}
