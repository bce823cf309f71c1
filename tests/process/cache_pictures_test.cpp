// Path hashes and forgetting Soundminer's cached pictures.
#include "process/cache_pictures.h"

#include <gtest/gtest.h>

#include "logging/log.h"
#include "process/path_hash.h"
#include "sqlite/connection.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velmara::process {
namespace {

namespace fs = std::filesystem;

// Hashes with the process's crypto library, which must have loaded since the pointer is not
// checked. The qualifier is needed because this one-argument helper hides the function it calls.
std::string path_hash(std::string_view path) {
  return process::path_hash(*platform::crypto_library(), path);
}

// Case and separators are not normalised before hashing: two spellings of one Windows path give
// different hashes.
TEST(PathHashTest, Sha1OfTheExactBytes) {
  EXPECT_EQ(path_hash("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(path_hash(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_NE(path_hash("C:\\Sounds\\Rain.wav"), path_hash("c:\\sounds\\rain.wav"));
}

// Uses EXPECT_TRUE because ASSERT_TRUE can't be used in a function that returns a value. The open
// connection is moved out for the caller to keep.
sqlite::Connection cache(const fs::path& file, std::initializer_list<std::string_view> tables) {
  auto db = sqlite::Connection::open(file, {.create = true});
  for (auto table : tables)
    EXPECT_TRUE(db->exec(fmt::format("CREATE TABLE \"{}\" (filepathhash TEXT)", table)));
  return std::move(*db);
}

// The first dereference takes the query's result and the second its value, so the table must
// exist.
std::int64_t count(sqlite::Connection& db, std::string_view table) {
  return **db.query_int(fmt::format("SELECT COUNT(*) FROM \"{}\"", table));
}

// The 1001 paths split into runs of 500, 500 and 1. The row for other.wav belongs to no given path
// and must be the one left.
TEST(CachePicturesTest, DeletesByHashInRunsOf500AndLogsWhatFails) {
  test_support::TempDir dir;
  const fs::path caches = dir.path() / "Caches";
  fs::create_directories(caches);
  auto waveforms = cache(caches / "waveforms.sqlite", {"overviews"});
  auto xray = cache(caches / "xray.sqlite", {"xrays"});  // no mel_overview table
  std::vector<std::string> paths;
  for (int i = 0; i < 1001; ++i) paths.push_back(fmt::format("/SFX/{}.wav", i));
  // One transaction spares a commit for each insert. It has to end before the pictures are
  // forgotten, or its write lock would block deletes made through another connection.
  ASSERT_TRUE(waveforms.exec("BEGIN"));
  for (const auto& path : paths)
    ASSERT_TRUE(waveforms.exec(fmt::format("INSERT INTO overviews VALUES ('{}')", path_hash(path))));
  ASSERT_TRUE(
      waveforms.exec(fmt::format("INSERT INTO overviews VALUES ('{}')", path_hash("/SFX/other.wav"))));
  ASSERT_TRUE(waveforms.exec("COMMIT"));
  // This path is the last of the 1001, alone in the third run, so its row goes only if the short
  // final run is executed too.
  ASSERT_TRUE(xray.exec(fmt::format("INSERT INTO xrays VALUES ('{}')", path_hash("/SFX/1000.wav"))));

  test_support::LogCapture log;
  logging::logger("velmara_lib::soundminer_cache").set_level(spdlog::level::debug);
  forget_cache_pictures_in(caches, paths);
  logging::logger("velmara_lib::soundminer_cache").set_level(spdlog::level::info);
  EXPECT_EQ(count(waveforms, "overviews"), 1);
  EXPECT_EQ(count(xray, "xrays"), 0);
  EXPECT_FALSE(fs::exists(caches / "spectral.sqlite")) << "never created";
  int missing_table = 0;
  bool summary = false;
  for (const auto& entry : log.entries()) {
    if (entry.message.starts_with("Soundminer cache xray.sqlite mel_overview: ")) ++missing_table;
    // 1001 rows from overviews and one from xrays make 1002; the failing table adds nothing and
    // doesn't stop the others.
    if (entry.message == "Soundminer caches: forgot 1002 drawn pictures of 1001 changed files")
      summary = true;
  }
  EXPECT_EQ(missing_table, 3) << "one statement per run of at most 500 hashes";
  EXPECT_TRUE(summary);
}

// A missing folder or an empty path list ends without a log entry.
TEST(CachePicturesTest, NothingToDoLogsNothing) {
  test_support::TempDir dir;
  test_support::LogCapture log;
  forget_cache_pictures_in(dir.path() / "Caches", {"/SFX/a.wav"});
  forget_cache_pictures_in(dir.path(), {});
  EXPECT_TRUE(log.entries().empty());
  // Here the folder exists but holds no cache database: the summary is still written, with a count
  // of 0.
  forget_cache_pictures_in(dir.path(), {"/a", "/b", "/c"});
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_EQ(log.entries()[0].message, "Soundminer caches: forgot 0 drawn pictures of 3 changed files");
}

}  // namespace
}  // namespace velmara::process
