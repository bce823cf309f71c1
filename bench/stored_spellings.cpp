// A Duplicates search with the missing-file check, as the page sends it (its defaults with
// "invalidpath" on), over a generated library of 1,000,000 records whose files are all on disk,
// timed from the request to the last byte of the reply. Two libraries over one folder tree, run
// in turn in one process:
//   - every record's path stats as stored;
//   - 1 % of the records (every 100th) name their file in NFC while the disk names it in NFD, so
//     each of them is looked up under the other spelling of its components.
// Prints the medians and the ratio of the second to the first with the load average beside it.
// The files are empty (the check reads only their metadata) and removed at the end.
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "audio/codecs/decoder_helper.h"
#include "platform/disk_spellings.h"
#include "sqlite/connection.h"
#include "support/report.h"
#include "support/served_search.h"
#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace velmara;

constexpr std::uint64_t kRecords = 1'000'000;
constexpr std::int64_t kRespellEvery = 100;
constexpr int kRuns = 3;

void check(const Result<void>& done, const char* what) {
  if (done) return;
  std::fprintf(stderr, "%s: %s\n", what, done.error().message.c_str());
  std::exit(1);
}

std::vector<std::pair<std::int64_t, std::string>> stored_paths(const fs::path& file) {
  auto db = sqlite::Connection::open(file);
  if (!db) std::exit(1);
  auto statement = db->prepare("SELECT recid, FilePath FROM justinmetadata ORDER BY recid");
  if (!statement) std::exit(1);
  std::vector<std::pair<std::int64_t, std::string>> paths;
  for (auto row = statement->step(); row && *row; row = statement->step())
    paths.emplace_back(statement->column_int(0), statement->column_text(1));
  return paths;
}

void create_empty(const std::vector<std::string>& files) {
  std::set<fs::path> folders;
  for (const auto& file : files) folders.insert(fs::path(file).parent_path());
  for (const auto& folder : folders) fs::create_directories(folder);
  tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) {
    const int fd = ::open(files[i].c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) std::exit(1);
    ::close(fd);
  });
}

// The record's name with an "é" in front: NFC for the record, NFD for the file on disk.
std::pair<std::string, std::string> respelled(const std::string& path) {
  const fs::path p(path);
  const std::string name = p.filename().string();
  return {(p.parent_path() / ("\u00e9 " + name)).string(), (p.parent_path() / ("e\u0301 " + name)).string()};
}

}  // namespace

int main(int argc, char** argv) {
  velmara::codecs::serve_decoder_if_asked(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  test_support::TempDir dir;
  const fs::path all_stat = dir.path() / "All stat.sqlite";
  const fs::path some_respelled = dir.path() / "One percent respelled.sqlite";
  test_support::LibraryShape shape;
  shape.records = kRecords;
  shape.copy_every = 3;
  shape.root = (dir.path() / "SFX Library").string();
  std::printf("generating %llu records and their files...\n", static_cast<unsigned long long>(kRecords));
  test_support::generate_soundminer_library(all_stat, shape);
  const auto paths = stored_paths(all_stat);
  std::vector<std::string> files;
  files.reserve(paths.size() + paths.size() / kRespellEvery);
  for (const auto& [recid, path] : paths) files.push_back(path);

  fs::copy_file(all_stat, some_respelled);
  std::vector<std::string> respelled_records;
  {
    auto db = sqlite::Connection::open(some_respelled);
    if (!db) return 1;
    check(db->exec("BEGIN"), "begin");
    auto update = db->prepare("UPDATE justinmetadata SET FilePath = ?1 WHERE recid = ?2");
    if (!update) return 1;
    for (const auto& [recid, path] : paths) {
      if (recid % kRespellEvery != 0) continue;
      auto [record, on_disk] = respelled(path);
      check(update->bind(1, record), "bind");
      check(update->bind(2, recid), "bind");
      if (!update->step()) return 1;
      update->reset();
      files.push_back(on_disk);
      respelled_records.push_back(record);
    }
    check(db->exec("COMMIT"), "commit");
  }
  create_empty(files);
  // The measured road must find every respelled file: none of them may come back missing.
  platform::DiskSpellings spellings;
  for (const auto& record : respelled_records) {
    if (platform::find_stored_file(record, spellings).presence != platform::FilePresence::present) {
      std::fprintf(stderr, "not found under its other spelling: %s\n", record.c_str());
      return 1;
    }
  }

  bench::ServedSearch served;
  const Json page = bench::page_search_defaults();
  Json enabled = page["duplicates"]["enabled"];
  enabled["invalidpath"] = true;
  const std::string search =
      Json{{"enabled", enabled}, {"pref", page["duplicates"]["pref"]}, {"folders", nullptr}}.dump();
  auto timed = [&](const fs::path& library) {
    const auto opened =
        served.invoke("open_db", Json{{"url", "sqlite://" + library.string()}, {"isCompare", false}}.dump());
    if (opened.status != 200) std::exit(1);
    malloc_trim(0);
    const auto received = served.invoke("search", search);
    if (received.status != 200 || received.records != kRecords) {
      std::fprintf(stderr, "search: status %u, %zu records\n", received.status, received.records);
      std::exit(1);
    }
    return received.seconds;
  };
  timed(all_stat);  // warms the page cache of both libraries' files and folders
  timed(some_respelled);
  std::vector<double> stat_runs, respelled_runs;
  for (int i = 0; i < kRuns; ++i) {
    stat_runs.push_back(timed(all_stat));
    respelled_runs.push_back(timed(some_respelled));
  }
  const double stat_median = bench::median(stat_runs);
  const double respelled_median = bench::median(respelled_runs);
  std::printf("duplicates + missing-file search, 1000000 records, every file stats: median %.3f s\n",
              stat_median);
  std::printf("  the same with 1 %% of the records in the other Unicode spelling: median %.3f s\n",
              respelled_median);
  std::printf("  ratio (1 %% respelled / all stat): %.2fx (goal: within 1.2x), %s\n",
              respelled_median / stat_median, bench::load_average().c_str());
  return 0;
}
