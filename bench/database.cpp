// Reading 1,000,000 Soundminer records into FileRecords, against the sqlite3 shell running the
// same SELECT to /dev/null, measured in one run: checks off, then the missing-file check on a
// warm cache. Also prints the peak memory per record beyond the text the records hold.
#include <fmt/format.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sources/table_reader.h"
#include "support/null_sink.h"
#include "support/report.h"
#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace {

using namespace velmara;
using bench::NullSink;
using bench::warm_median_seconds;

// Adds up string lengths, not capacities, over every record of every group. Spare capacity, the
// string objects themselves and anything else a record holds therefore land in the "beyond the
// text" figure.
std::uint64_t text_bytes(const sources::Database& db) {
  std::uint64_t total = 0;
  for (const auto& group : db.records) {
    for (const auto& record : group) {
      total += record.path.size() + record.root.size() + record.duration.size() + record.description.size();
    }
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  // The count divides both memory figures below, so it has to be above zero.
  const std::uint64_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const int runs = 5;
  test_support::TempDir dir;
  auto file = dir.path() / "Library.sqlite";
  test_support::LibraryShape shape;
  shape.records = records;
  shape.root = (dir.path() / "SFX Library").string();  // a mounted volume, files absent
  fmt::print("generating {} records...\n", records);
  // Generation can take long; without the flush, a piped stdout would hold the line back.
  std::fflush(stdout);
  test_support::generate_soundminer_library(file, shape);

  auto opened = sources::open_source("sqlite://" + file.string(), false);
  if (!opened) {
    fmt::print(stderr, "open failed: {}\n", opened.error().message);
    return 1;
  }
  sources::Database db = std::move(*opened);
  NullSink sink;
  sources::ReadSettings checks_off;
  sources::ReadSettings missing_check;
  missing_check.invalidpath = true;

  // Memory first, while the process has read nothing yet.
  const double before = bench::peak_resident_mib();
  if (auto read = sources::gather_records(db, checks_off, sink); !read) {
    fmt::print(stderr, "read failed: {}\n", read.error().message);
    return 1;
  }
  // The peak is a high-water mark that never falls, so a read made before this one would hide its
  // growth. The difference goes from MiB to bytes: 500 MiB over 1,000,000 records is about 524
  // bytes each.
  const double peak = (bench::peak_resident_mib() - before) * 1024 * 1024;
  double text_per_record = static_cast<double>(text_bytes(db)) / static_cast<double>(records);
  double peak_per_record = peak / static_cast<double>(records);
  // Drops the records before the timed runs; text_bytes has to have counted them by now.
  db.records = {};

  const std::string sql = sources::record_statement({});
  // The path and the SQL each sit in single quotes, so neither may contain one.
  const std::string shell = fmt::format("sqlite3 '{}' '{}' > /dev/null", file.string(), sql);
  double reference = warm_median_seconds(runs, [&] {
    // A failed command ends the benchmark, since its short time would distort the median. The time
    // includes starting the shell and sqlite3.
    if (std::system(shell.c_str()) != 0) std::abort();
  });
  double plain = warm_median_seconds(runs, [&] {
    auto read = sources::gather_records(db, checks_off, sink);
    if (!read) std::abort();
  });
  double checked = warm_median_seconds(runs, [&] {
    auto read = sources::gather_records(db, missing_check, sink);
    if (!read) std::abort();
  });

  fmt::print("records: {}\n", records);
  fmt::print("sqlite3 shell, same SELECT to /dev/null: median {:.3f} s\n", reference);
  fmt::print("gather_records, checks off:             median {:.3f} s  ratio {:.2f} (goal <= 2), {}\n", plain,
             plain / reference, bench::load_average());
  // Both ratios share the one reference: 3.0 s checked against 1.0 s gives 3.00.
  fmt::print("gather_records, missing-file check:     median {:.3f} s  ratio {:.2f} (goal <= 4), {}\n",
             checked, checked / reference, bench::load_average());
  fmt::print(
      "peak memory per record: {:.0f} bytes, of which text {:.0f}: {:.0f} bytes beyond the text (aim < "
      "600)\n",
      peak_per_record, text_per_record, peak_per_record - text_per_record);
  // The goals are only printed; missing one does not change the exit status.
  return 0;
}
