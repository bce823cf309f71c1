// Ratios of Process Records, each measured in one run on copies of one file:
//  - removing 100,000 of 1,000,000 records (the kept-file check included) against the sqlite3
//    shell's DELETE of the same ids in one transaction (goal: at most 1.5x), once through the
//    removal function and once as the whole remove_records command through the router (its rows
//    read again against the paths shown), with the removed records' own paths in `files`, each
//    sharing its name with a record that stays;
//  - swapping 200 staged 10 MB files in (Archive on the same volume; Trash) against `cp` of each
//    original to the archive and `mv` of its staged file (goal: no slower).
#include <fmt/format.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audio/codecs/decoder_helper.h"
#include "commands/command_table.h"
#include "process/record_removal.h"
#include "process/removed_files.h"
#include "process/swap.h"
#include "sources/source_pool.h"
#include "sqlite/connection.h"
#include "support/null_sink.h"
#include "support/reply_value.h"
#include "support/report.h"
#include "support/shell.h"
#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace {

using namespace velmara;
using bench::load_average;
using bench::NullSink;
using bench::run_shell;
using bench::seconds_of;
namespace fs = std::filesystem;

// Seconds of the whole remove_records command on `file`, opened beforehand as the application
// opens it: from the page's JSON text to the reply (reading the arguments, the state lock, the run).
double remove_through_router(const fs::path& file, const std::vector<std::uint64_t>& ids,
                             const std::vector<std::string>& files) {
  namespace asio = boost::asio;
  auto table = std::make_shared<commands::CommandTable>();
  commands::register_process_commands(*table);
  auto context = std::make_shared<commands::CommandContext>();
  context->state = std::make_shared<commands::SharedAppState>();
  asio::io_context serial;
  asio::io_context runtime;
  asio::thread_pool blocking{1};
  context->runtime = runtime.get_executor();
  context->blocking = blocking.get_executor();
  {
    auto state = context->state->lock_blocking();
    auto opened = sources::open_source("sqlite://" + file.string(), false);
    if (!opened) std::abort();
    opened->identity =
        std::make_shared<const sources::SourceIdentityToken>(sources::SourceIdentityToken{"bench"});
    state->database = std::move(*opened);
  }
  const Json source{{"url", "sqlite://" + file.string()}, {"open", "bench"}};
  // Each removed record with the path its row was shown with (`files` holds them in id order).
  Json shown = Json::object();
  for (std::size_t i = 0; i < ids.size(); ++i) shown[std::to_string(ids[i])] = files[i];
  const std::string sent = Json{
      {"clone", false},         {"cloneTag", ""},     {"records", ids},
      {"delete", "Keep"},       {"files", files},     {"dualMono", Json::array()},
      {"stripDualMono", false}, {"filesOnly", false}, {"source", source},
      {"shown", shown}}.dump();
  commands::Router router(table, context, serial.get_executor(), runtime.get_executor());
  std::promise<Result<Json>> reply;
  const double seconds = seconds_of([&] {
    if (!router.invoke({"remove_records", Json::parse(sent)}, [&](Result<core::Reply> r) {
          reply.set_value(test_support::reply_value(std::move(r)));
        }))
      std::abort();
    runtime.run();
    if (!reply.get_future().get()) std::abort();
  });
  blocking.join();
  return seconds;
}

// The removed records' own paths, as a duplicate clean-up sends them: every tenth record is
// removed, and each is moved to a "Copies" folder under the name of the record after it, which
// stays. Both files of each pair exist on disk (the other records' files don't).
std::vector<std::string> make_duplicates(const fs::path& seed) {
  auto db = sqlite::Connection::open(seed);
  if (!db ||
      !db->exec(
          "UPDATE justinmetadata SET Filename = (SELECT k.Filename FROM justinmetadata k WHERE k.recid = "
          "justinmetadata.recid + 1) WHERE recid % 10 = 1;"
          "UPDATE justinmetadata SET Pathname = Pathname || 'Copies/' WHERE recid % 10 = 1;"
          "UPDATE justinmetadata SET FilePath = Pathname || Filename WHERE recid % 10 = 1"))
    std::abort();
  std::vector<std::string> removed;
  auto rows =
      db->prepare("SELECT recid, FilePath FROM justinmetadata WHERE recid % 10 IN (1, 2) ORDER BY recid");
  if (!rows) std::abort();
  while (true) {
    auto row = rows->step();
    if (!row) std::abort();
    if (!*row) break;
    const std::string path(rows->column_text_view(1));
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << "";
    if (rows->column_int(0) % 10 == 1) removed.push_back(path);
  }
  return removed;
}

void removal(const fs::path& dir) {
  const fs::path seed = dir / "seed.sqlite";
  const fs::path root = dir / "SFX Library";
  test_support::generate_soundminer_library(seed, {.records = 1'000'000, .root = root.string()});
  const std::vector<std::string> files = make_duplicates(seed);
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id = 1; id <= 1'000'000; id += 10) ids.push_back(id);
  std::string sql = "BEGIN;\nDELETE FROM justinmetadata WHERE recid IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) sql += ',';
    sql += std::to_string(ids[i]);
  }
  sql += ");\nCOMMIT;\n";
  std::ofstream(dir / "delete.sql") << sql;

  fs::copy_file(seed, dir / "shell.sqlite");
  fs::copy_file(seed, dir / "ours.sqlite");
  fs::copy_file(seed, dir / "router.sqlite");
  run_shell(fmt::format("cat '{0}' '{1}' '{2}' > /dev/null", (dir / "shell.sqlite").string(),
                        (dir / "ours.sqlite").string(), (dir / "router.sqlite").string()));
  const double shell = seconds_of([&] {
    run_shell(
        fmt::format("sqlite3 '{}' < '{}'", (dir / "shell.sqlite").string(), (dir / "delete.sql").string()));
  });
  const double ours = seconds_of([&] {
    auto pool = sources::open_source_pool((dir / "ours.sqlite").string());
    NullSink sink;
    const auto removed = process::expand_removed_files(files, rewrite::KeepFile{});
    if (!pool || !process::remove_records_from_database(*pool, ids, removed, sink)) std::abort();
  });
  std::printf(
      "remove 100,000 of 1,000,000 records (their own paths in files, each named as a kept record's): %.3f "
      "s, "
      "sqlite3 shell DELETE %.3f s, ratio %.2f (goal <= 1.5), %s\n",
      ours, shell, ours / shell, load_average().c_str());
  const double command = remove_through_router(dir / "router.sqlite", ids, files);
  std::printf(
      "remove_records command through the router, the same removal: %.3f s, sqlite3 shell DELETE %.3f s, "
      "ratio %.2f (goal <= 1.5), %s\n",
      command, shell, command / shell, load_average().c_str());
}

void swap(const fs::path& dir) {
  constexpr int kFiles = 200;
  const std::string block(10 << 20, 'x');
  auto prepare = [&](const fs::path& folder) {
    std::vector<rewrite::StagedFile> files;
    fs::create_directories(folder);
    for (int i = 0; i < kFiles; ++i) {
      const fs::path original = folder / fmt::format("take {}.wav", i);
      std::ofstream(original, std::ios::binary) << block;
      const fs::path staged = folder / fmt::format(".take {}.staged.wav", i);
      std::ofstream(staged, std::ios::binary) << block;
      files.push_back({original.string(), staged});
    }
    run_shell("sync");
    return files;
  };
  auto baseline = [&](const std::vector<rewrite::StagedFile>& files, const fs::path& archive) {
    fs::create_directories(archive);
    return seconds_of([&] {
      for (const auto& file : files)
        run_shell(fmt::format("cp '{}' '{}' && mv '{}' '{}'", file.path, archive.string(),
                              file.staged.string(), file.path));
    });
  };
  for (const char* action : {"Archive", "Trash"}) {
    const fs::path ours_dir = dir / action / "ours";
    const fs::path theirs_dir = dir / action / "cp-mv";
    auto ours_files = prepare(ours_dir);
    auto their_files = prepare(theirs_dir);
    const double cp_mv = baseline(their_files, dir / action / "cp-mv-archive");
    std::vector<Result<rewrite::RewriteOutcome>> results;
    for (int i = 0; i < kFiles; ++i)
      results.push_back(rewrite::RewriteOutcome{std::uint64_t(i), {ours_files[i]}});
    rewrite::FileAction how = std::string(action) == "Trash"
                                  ? rewrite::FileAction{rewrite::TrashFile{}}
                                  : rewrite::FileAction{rewrite::ArchiveFile{dir / action / "archive"}};
    std::vector<process::RecordOutcome> outcomes;
    process::SwapJournal journal(dir / action / "journal");
    const double ours =
        seconds_of([&] { process::swap_staged_files(std::move(results), how, outcomes, journal); });
    std::printf("swap 200 staged 10 MB files (%s): %.3f s, cp + mv %.3f s, ratio %.2f (goal <= 1), %s\n",
                action, ours, cp_mv, ours / cp_mv, load_average().c_str());
    fs::remove_all(dir / action);
  }
}

}  // namespace

int main(int argc, char** argv) {
  velmara::codecs::serve_decoder_if_asked(argc, argv);
  test_support::TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  removal(dir.path());
  swap(dir.path());
  return 0;
}
