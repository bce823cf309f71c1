// The upkeep end to end over a real store: which files are reused and which read, what a read
// saves, a file that shrinks while read, a second upkeep that reads nothing, cancels, and the
// not-found error.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "audio/content/upkeep_run.h"
#include "fingerprint/fingerprint_blob.h"
#include "store/row_access.h"
#include "store/store_open.h"
#include "support/audio_files.h"
#include "support/shrinking_file.h"
#include "text/utf8.h"
#include "upkeep_fixture.h"

namespace velmara::content::testing {
namespace {

namespace fs = std::filesystem;

// Writes bytes as an SQLite blob literal: 0x46 0x50 becomes x'4650', and no bytes become x'', an
// empty blob that is not NULL.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out = "x'";
  for (std::uint8_t byte : bytes) out += fmt::format("{:02x}", byte);
  return out + "'";
}

// Sets up what an earlier upkeep could have left behind. The text fields of Stored go into the SQL
// unquoted, so a case can give NULL, a blob literal or a function call. The defaults describe a
// complete row that needs no reading, and each case then spoils one thing.
class UpkeepRunTest : public UpkeepTest {
 protected:
  // Stores a files row and a levels row for the file under its identity; `changes` edits the
  // SQL literals of the columns before the insert.
  struct Stored {
    std::string dual_mono = "0";
    std::string fingerprint = hex(fingerprint::encode_fingerprint(test_fingerprint(40, 40)));
    std::string version = "3";
    std::string hash = "randomblob(16)";
    std::string levels = "x'0301'";  // none: no levels row
    // The two changes hit different rows: this one makes only the files row stale,
    // levels_mtime_change only the levels row.
    std::int64_t size_change = 0;
    std::int64_t levels_mtime_change = 0;
  };
  void store_row(const sources::FileRecord& record, const Stored& stored) {
    auto identity = sources::file_size_and_mtime(record.path);
    ASSERT_TRUE(identity);
    // Takes the path from the identity and not from the record, so the row is keyed by the name
    // the upkeep looks up.
    const std::string path = "'" + identity->path + "'";
    exec(fmt::format(
        "INSERT OR REPLACE INTO files (path, size, mtime_ns, dual_mono, fingerprint, fingerprint_version, "
        "audio_hash) VALUES ({}, {}, {}, {}, {}, {}, {})",
        path, identity->size + stored.size_change, identity->mtime_ns, stored.dual_mono, stored.fingerprint,
        stored.version, stored.hash));
    if (!stored.levels.empty())
      exec(fmt::format("INSERT OR REPLACE INTO levels (path, size, mtime_ns, data) VALUES ({}, {}, {}, {})",
                       path, identity->size, identity->mtime_ns + stored.levels_mtime_change, stored.levels));
  }
};

// Each case stores one row set, runs one upkeep over that single file and expects either one job
// or one reuse. Where the file is reused, the result must hold what the mode asked for and nothing
// else.
TEST_F(UpkeepRunTest, ReusesOnlyWhatOneReadWouldGiveInTheCurrentFormats) {
  using M = UpkeepMode;
  struct Case {
    const char* name;
    M mode;
    std::uint32_t channels;
    std::uint32_t rate;
    Stored stored;
    // Whether a job is expected; the two flags after it count only when this is false.
    bool read;
    bool fingerprint_back = false;
    bool hash_back = false;
  };
  // Starts from the complete default row and applies one edit, so a case differs from a reusable
  // row in that edit alone.
  auto with = [](auto edit) {
    Stored stored;
    edit(stored);
    return stored;
  };
  // One loud frame short of usable. It decodes without error, so it tests the loud-frame limit and
  // not the decoder.
  const std::string nineteen_loud = hex(fingerprint::encode_fingerprint(test_fingerprint(40, 19)));
  // Gaps and known results are kept apart: NULL means not yet computed and leads to a read, while
  // an empty hash, outline or fingerprint is a finding that stands. Some gaps matter only in
  // context: a missing dual_mono verdict counts for stereo and not for mono, and the v2 outline
  // counts for the 96 kHz file and not at 48 kHz.
  const std::vector<Case> cases = {
      {"complete, fingerprints", M::Fingerprints, 2, 48000, {}, false, true},
      {"complete, both", M::FingerprintsAndHashes, 2, 48000, {}, false, true, true},
      {"complete, hashes", M::Hashes, 2, 48000, {}, false, false, true},
      {"complete, outlines", M::Outlines, 2, 48000, {}, false},
      {"complete, 96 kHz bands", M::OutlinesWithBands, 2, 96000, {}, false},
      {"stereo without verdict", M::Outlines, 2, 48000, with([](Stored& s) { s.dual_mono = "NULL"; }), true},
      {"mono without verdict", M::Outlines, 1, 48000, with([](Stored& s) { s.dual_mono = "NULL"; }), false},
      {"no hash yet", M::Fingerprints, 2, 48000, with([](Stored& s) { s.hash = "NULL"; }), true},
      {"fingerprint v2, outlines", M::Outlines, 2, 48000, with([](Stored& s) { s.version = "2"; }), true},
      {"fingerprint v2, fingerprints", M::Fingerprints, 2, 48000, with([](Stored& s) { s.version = "2"; }),
       true},
      {"96 kHz, v2 outline", M::OutlinesWithBands, 2, 96000, with([](Stored& s) { s.levels = "x'0201'"; }),
       true},
      {"48 kHz, v2 outline", M::OutlinesWithBands, 2, 48000, with([](Stored& s) { s.levels = "x'0201'"; }),
       false},
      {"96 kHz, empty outline", M::OutlinesWithBands, 2, 96000, with([](Stored& s) { s.levels = "x''"; }),
       false},
      {"no outline", M::Outlines, 2, 48000, with([](Stored& s) { s.levels = ""; }), true},
      {"stale outline", M::Outlines, 2, 48000, with([](Stored& s) { s.levels_mtime_change = 1; }), true},
      {"empty hash", M::Hashes, 2, 48000, with([](Stored& s) { s.hash = "x''"; }), false, false, false},
      {"known unusable fingerprint", M::Fingerprints, 2, 48000,
       with([](Stored& s) { s.fingerprint = "x''"; }), false},
      {"no fingerprint", M::Fingerprints, 2, 48000, with([](Stored& s) { s.fingerprint = "NULL"; }), true},
      {"fingerprint that does not decode", M::Fingerprints, 2, 48000,
       with([](Stored& s) { s.fingerprint = "x'46505a31ffff'"; }), true},
      {"fingerprint of 19 loud frames", M::Fingerprints, 2, 48000,
       with([&](Stored& s) { s.fingerprint = nineteen_loud; }), true},
      {"size changed", M::Outlines, 2, 48000, with([](Stored& s) { s.size_change = 1; }), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file for every case, so no row saved by an earlier read can satisfy a later one.
    const auto record = make_file(connected() / "reuse" / fmt::format("{:02}.wav", n++), c.channels, c.rate);
    store_row(record, c.stored);
    auto result = refresh({record}, c.mode);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(jobs.size(), c.read ? 1u : 0u);
    EXPECT_EQ(result->counts.reused, c.read ? 0u : 1u);
    // A file that was read returns the script's analysis, so the checks below would say nothing
    // about reuse.
    if (c.read) continue;
    EXPECT_EQ(result->fingerprints.has(0), c.fingerprint_back);
    EXPECT_EQ(result->audio_hashes[0].has_value(), c.hash_back);
  }
}

// Reuse does not hang on `fetch_waveforms`: a page that sends false must not pay a full read of
// every file on every search.
TEST_F(UpkeepRunTest, SecondUpkeepReadsNothingAndHandsBackWhatTheFirstComputedWhateverFetchWaveforms) {
  // Thirty files of 100 to 129 bytes, mono and stereo in turn, so that both channel rules for the
  // verdict are covered.
  std::vector<sources::FileRecord> records;
  for (int i = 0; i < 30; ++i)
    records.push_back(
        make_file(connected() / "lib" / fmt::format("{:02}.wav", i), i % 2 + 1, 48000, 100 + i));
  auto first = refresh(records, UpkeepMode::FingerprintsAndHashes);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(jobs.size(), records.size());
  EXPECT_EQ(first->counts.computed, records.size());

  // A single read has to satisfy all five modes, although it was made for fingerprints and hashes:
  // outlines and verdicts are saved along with them.
  for (UpkeepMode mode : {UpkeepMode::Fingerprints, UpkeepMode::FingerprintsAndHashes, UpkeepMode::Hashes,
                          UpkeepMode::Outlines, UpkeepMode::OutlinesWithBands}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // Flips on every round, starting from true, so the five modes run with false, true, false,
    // true, false.
    prefs.fetch_waveforms = !prefs.fetch_waveforms;
    auto again = refresh(records, mode);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(jobs.empty());
    EXPECT_EQ(again->counts.reused, records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const bool fingerprints = mode == UpkeepMode::Fingerprints || mode == UpkeepMode::FingerprintsAndHashes;
      // Known fingerprints are handed back only to the modes that ask for them; the others get
      // none even though the store has them.
      ASSERT_EQ(again->fingerprints.has(i), fingerprints);
      if (fingerprints) {
        EXPECT_TRUE(
            std::ranges::equal(again->fingerprints.view(i)->frames, first->fingerprints.view(i)->frames));
      }
      EXPECT_EQ(again->audio_hashes[i],
                mode == UpkeepMode::FingerprintsAndHashes || mode == UpkeepMode::Hashes
                    ? first->audio_hashes[i]
                    : std::nullopt);
    }
  }
}

// What the last search learned stands in for the store's rows while nothing was committed
// through the store since (rows deleted behind its back are not seen), and for a file while its
// identity is unchanged.
TEST_F(UpkeepRunTest, WhatTheLastSearchLearnedStandsUntilTheStoreOrTheFileChanges) {
  // Declared in the test and passed by pointer, so it lives through every refresh below.
  SearchMemory search_memory;
  memory = &search_memory;
  std::vector<sources::FileRecord> records;
  for (int i = 0; i < 6; ++i)
    records.push_back(make_file(connected() / "memory" / fmt::format("{}.wav", i), 2, 48000, 100 + i));
  ASSERT_TRUE(refresh(records, UpkeepMode::Fingerprints));  // reads and saves
  auto learned = refresh(records, UpkeepMode::Fingerprints);
  ASSERT_TRUE(learned) << learned.error().message;
  EXPECT_TRUE(jobs.empty());

  // Deleted through a separate connection, so the memory stays valid. Without it, all six files
  // would have to be read again.
  exec("DELETE FROM files; DELETE FROM levels");
  // Hashes comes first although the memory was filled by Fingerprints searches: what was learned
  // for one mode must also answer another, and the Fingerprints round after it must still find its
  // data.
  for (UpkeepMode mode : {UpkeepMode::Hashes, UpkeepMode::Fingerprints}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto again = refresh(records, mode);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(jobs.empty());
    EXPECT_EQ(again->counts.reused, records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (mode == UpkeepMode::Hashes) {
        EXPECT_EQ(again->audio_hashes[i], test_analysis(0).audio_hash);  // the hash the first read saved
        EXPECT_FALSE(again->fingerprints.has(i));
      } else {
        ASSERT_TRUE(again->fingerprints.has(i));
        EXPECT_TRUE(
            std::ranges::equal(again->fingerprints.view(i)->frames, learned->fingerprints.view(i)->frames));
      }
    }
  }

  // Rewrites the first file with 300 bytes instead of 100. Its identity no longer fits what was
  // learned, and its row is gone, so it is the one file read.
  make_file(records[0].path, 2, 48000, 300);
  ASSERT_TRUE(refresh(records, UpkeepMode::Fingerprints));
  EXPECT_EQ(jobs, std::vector<std::string>{records[0].path}) << "only the changed file is looked up";
  // The run before this one committed a row of its own. If that commit made the memory stale, the
  // other five files would be read now, as their rows are still deleted.
  ASSERT_TRUE(refresh(records, UpkeepMode::Fingerprints));
  EXPECT_TRUE(jobs.empty()) << "the run's own saves leave what it learned standing";
}

// A file read and saved is known to the next searches as the store holds it, its fingerprint
// included, also through a search that keeps none (an Exact one); a file whose save failed is not.
TEST_F(UpkeepRunTest, FilesReadAndSavedAreKnownToTheNextSearchesButNotWhenTheirSaveFailed) {
  SearchMemory search_memory;
  memory = &search_memory;
  std::vector<sources::FileRecord> records;
  for (int i = 0; i < 4; ++i)
    records.push_back(make_file(connected() / "read" / fmt::format("{}.wav", i), 2, 48000, 100 + i));
  // Comes last on purpose: the checks below leave out the last index as the file without a usable
  // fingerprint.
  records.push_back(make_file(connected() / "read" / "silent.wav", 1, 48000, 100));
  const Script script = [](const fs::path& path) -> std::variant<NotRun, AnalysisFailure, FileAnalysis> {
    // Zero loud frames give a successful analysis whose fingerprint is unusable, so the file has a
    // hash to remember but no fingerprint.
    return path.filename() == "silent.wav" ? test_analysis(0, 0) : test_analysis(1);
  };
  auto read = refresh(records, UpkeepMode::Fingerprints, script);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(jobs.size(), records.size());

  exec("DELETE FROM files; DELETE FROM levels");  // behind its back: only the memory still has them
  // The Hashes search hands back no fingerprints, yet the Fingerprints search after it must still
  // get them from the memory.
  for (UpkeepMode mode : {UpkeepMode::Hashes, UpkeepMode::Fingerprints}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto again = refresh(records, mode, script);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(jobs.empty());
    EXPECT_EQ(again->counts.reused, records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const bool fingerprinted = mode == UpkeepMode::Fingerprints && i + 1 < records.size();
      ASSERT_EQ(again->fingerprints.has(i), fingerprinted);
      if (fingerprinted) {
        EXPECT_TRUE(
            std::ranges::equal(again->fingerprints.view(i)->frames, read->fingerprints.view(i)->frames));
      }
      if (mode == UpkeepMode::Hashes) {
        EXPECT_EQ(again->audio_hashes[i], test_analysis(0).audio_hash);
      }
    }
  }

  // A new memory is needed because the first one still knows these files and would answer for them
  // without a read.
  SearchMemory fresh_memory;
  memory = &fresh_memory;
  // Inserting into levels now fails while the files table still accepts rows, so half of each
  // file's data could be written.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON levels BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The failed save does not fail the search: the upkeep still returns a result.
  ASSERT_TRUE(refresh(records, UpkeepMode::Fingerprints, script));
  ASSERT_EQ(jobs.size(), records.size());
  exec("DROP TRIGGER refuse");
  // The trigger is gone, but all five files are read again: neither the store nor the memory may
  // keep anything from the refused save.
  ASSERT_TRUE(refresh(records, UpkeepMode::Fingerprints, script));
  EXPECT_EQ(jobs.size(), records.size()) << "a batch not saved whole is not known";
}

TEST_F(UpkeepRunTest, RealFilesAreReadOnceThenReusedAndAChangedFileIsReadAgain) {
  // The jobs now decode the files themselves, so these need real audio and not the filler bytes of
  // make_file.
  real_jobs = true;
  std::vector<sources::FileRecord> records;
  for (int i = 0; i < 4; ++i) {
    const fs::path path = connected() / "real" / fmt::format("{}.wav", i);
    fs::create_directories(path.parent_path());
    test_support::write_file(path, test_support::stereo_wav(4800 * (i + 1)));
    records.push_back(record_of(path, 2, 48000, "0:01"));
  }
  auto first = refresh(records, UpkeepMode::Fingerprints);
  ASSERT_TRUE(first) << first.error().message;
  // Added together because the test leaves open whether such short files give usable fingerprints;
  // either way, each was read once.
  EXPECT_EQ(first->counts.computed + first->counts.unusable, records.size());
  EXPECT_EQ(query_int("SELECT count(*) FROM files WHERE length(audio_hash) = 16 AND dual_mono IS NOT NULL"),
            4);

  // The largest of the first files was made with 19200, this one with 28800, so its size changes
  // and its saved rows no longer fit.
  test_support::write_file(records[0].path, test_support::stereo_wav(9600 * 3));
  // Drops the first run's messages, so the ones checked below come from the second.
  events.clear();
  auto second = refresh(records, UpkeepMode::Outlines);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->counts.reused, 3u);
  EXPECT_EQ(second->counts.computed + second->counts.unusable, 1u);
  std::vector<std::string> messages;
  for (const Json& status : events.payloads("search-status")) messages.push_back(status["message"]);
  // A superset check, so further messages and their order don't matter. The numbers do: one file
  // read plus three reused make four of four.
  EXPECT_THAT(messages,
              ::testing::IsSupersetOf({"Checking files", "Checking for moved files",
                                       "Reading audio of 1 files (3 reused from saved audio data)",
                                       "Reading audio: 1 of 1", "Checking saved audio data: 4 of 4"}));
}

// Eight files cover every kind of outcome. The counts add up to seven: good and loud20 are
// computed, while loud19, both damaged files, gone and crash are unusable. The cancelled file is
// in neither count.
TEST_F(UpkeepRunTest, EachOutcomeSavesItsRowsAndOnlyContentFailuresCountAsKnownUnreadable) {
  std::vector<sources::FileRecord> records = {
      make_file(connected() / "a" / "good.wav"),        make_file(connected() / "a" / "loud19.wav"),
      make_file(connected() / "a" / "loud20.wav"),      make_file(connected() / "a" / "damaged.wav"),
      make_file(connected() / "a" / "damaged1.wav", 1), make_file(connected() / "a" / "gone.wav"),
      make_file(connected() / "a" / "crash.wav"),       make_file(connected() / "a" / "stopped.wav"),
  };
  const Script script = [](const fs::path& path) -> std::variant<NotRun, AnalysisFailure, FileAnalysis> {
    const std::string name = path.filename().string();
    if (name == "good.wav") return test_analysis(1);
    if (name == "loud19.wav") return test_analysis(0, 19);
    if (name == "loud20.wav") return test_analysis(0, 20);
    if (name.starts_with("damaged")) return AnalysisFailure{"damaged audio: bad frame", FailureKind::content};
    if (name == "gone.wav") return AnalysisFailure{"could not open: No such file", FailureKind::reaching};
    if (name == "crash.wav")
      return AnalysisFailure{"Velmara hit an internal error on this file: x", FailureKind::crashed};
    return AnalysisFailure{std::string(kCancelledText), FailureKind::cancelled};
  };
  auto result = refresh(records, UpkeepMode::Fingerprints, script);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->counts.computed, 2u);
  EXPECT_EQ(result->counts.unusable, 5u);
  EXPECT_TRUE(result->fingerprints.has(0));
  EXPECT_FALSE(result->fingerprints.has(1));

  // The expected columns use query_int's codes, so -1 in every column says that the file left no
  // row at all.
  struct Row {
    const char* name;
    std::int64_t fingerprint_length;  // -1: no row
    std::int64_t dual_mono;           // -2: NULL
    std::int64_t hash_length;
    std::int64_t levels_length;
  };
  // A content failure is saved with empty blobs, so that the file is not tried again; its
  // dual_mono is 2 for the stereo file and NULL for the mono one. Reaching, crashed and cancelled
  // failures leave no row, because the next attempt may succeed. The pair loud19 and loud20 marks
  // the limit: the first saves an empty fingerprint, the second a real one.
  const std::vector<Row> rows = {
      {"good.wav", 1, 1, 16, 1},     {"loud19.wav", 0, 0, 16, 1},     {"loud20.wav", 1, 0, 16, 1},
      {"damaged.wav", 0, 2, 0, 0},   {"damaged1.wav", 0, -2, 0, 0},   {"gone.wav", -1, -1, -1, -1},
      {"crash.wav", -1, -1, -1, -1}, {"stopped.wav", -1, -1, -1, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string where = fmt::format("WHERE path = '{}'", (connected() / "a" / row.name).string());
    // Blob sizes depend on the encoding, so any positive length becomes 1; 0, -1 and -2 keep their
    // meaning.
    auto positive = [](std::int64_t length) { return length > 0 ? 1 : length; };
    EXPECT_EQ(positive(query_int("SELECT length(fingerprint) FROM files " + where)), row.fingerprint_length);
    EXPECT_EQ(query_int("SELECT dual_mono FROM files " + where), row.dual_mono);
    EXPECT_EQ(query_int("SELECT length(audio_hash) FROM files " + where), row.hash_length);
    EXPECT_EQ(positive(query_int("SELECT length(data) FROM levels " + where)), row.levels_length);
  }
  // IS NOT also counts NULL, so a row saved without a version fails this check as well.
  EXPECT_EQ(query_int("SELECT count(*) FROM files WHERE fingerprint_version IS NOT 3"), 0);

  // Runs with the default script, which would succeed for every file, so `jobs` shows exactly
  // which ones the first run left open.
  auto again = refresh(records, UpkeepMode::Fingerprints);
  ASSERT_TRUE(again) << again.error().message;
  // Sorted because the test is about which files are read, not in what order.
  std::sort(jobs.begin(), jobs.end());
  EXPECT_EQ(jobs, (std::vector<std::string>{(connected() / "a" / "crash.wav").string(),
                                            (connected() / "a" / "gone.wav").string(),
                                            (connected() / "a" / "stopped.wav").string()}));
}

// A file cut by another program while the upkeep reads it gets no row, the run goes on, and once
// it is whole again (even with its old size and time, as a tagger that keeps the time leaves it)
// it is read again; a file that is not audio is saved as unreadable and not read again.
TEST_F(UpkeepRunTest, AFileThatShrinksWhileReadIsReadAgainNextTime) {
  real_jobs = true;
  const fs::path folder = connected() / "shrink";
  fs::create_directories(folder);
  const test_support::Bytes whole = test_support::stereo_wav(48000 * 6);
  std::vector<sources::FileRecord> records;
  for (const char* name : {"steady.wav", "shrinking.wav"}) {
    test_support::write_file(folder / name, whole);
    records.push_back(record_of(folder / name, 2, 48000, "0:06"));
  }
  test_support::write_file(folder / "noise.wav", test_support::Bytes(4000, 0x5a));
  records.push_back(record_of(folder / "noise.wav", 2, 48000, "0:01"));
  // Keeps the original times, so the file can later be given back the identity it had before the
  // cut.
  struct stat before {};
  ASSERT_EQ(::stat((folder / "shrinking.wav").c_str(), &before), 0);

  {
    // The cutting is bound to this block, so the second upkeep reads an undisturbed file.
    test_support::ShrinkWhileRead shrink(folder / "shrinking.wav", test_support::Cut::midway);
    auto first = refresh(records, UpkeepMode::Fingerprints);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(shrink.happened());
    // The shrunken file still counts as handled in this run, although it gets no row.
    EXPECT_EQ(first->counts.computed + first->counts.unusable, 3u);
  }
  auto rows = [&](const char* name) {
    return query_int(fmt::format("SELECT count(*) FROM files WHERE path = '{}'", (folder / name).string()));
  };
  EXPECT_EQ(rows("steady.wav"), 1);
  EXPECT_EQ(rows("shrinking.wav"), 0);
  EXPECT_EQ(rows("noise.wav"), 1);

  // With the size and time restored, nothing about the file shows that it was ever cut. Had the
  // first run saved a row for it, that row would match now and the result of the broken read would
  // be reused.
  test_support::write_file(folder / "shrinking.wav", whole);
  // utimensat takes the access time first and the modification time second.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "shrinking.wav").c_str(), times, 0), 0);
  auto second = refresh(records, UpkeepMode::Fingerprints);
  ASSERT_TRUE(second) << second.error().message;
  // The two reused files are steady.wav and noise.wav: the noise was saved as unreadable, which
  // counts as known.
  EXPECT_EQ(second->counts.reused, 2u);
  EXPECT_EQ(second->counts.computed + second->counts.unusable, 1u);
  EXPECT_EQ(rows("shrinking.wav"), 1);
  EXPECT_EQ(query_int(fmt::format("SELECT length(audio_hash) FROM files WHERE path = '{}'",
                                  (folder / "shrinking.wav").string())),
            16);
}

TEST_F(UpkeepRunTest, WithoutAStoreTheVerdictsAndOutlinesOfThisRunComeBack) {
  // Takes the store out of the shared state and waits for its pool to close, so the upkeep starts
  // with nothing to load from or save to.
  if (auto store = state.replace(std::nullopt)) store::close_and_wait(store->pool);
  std::vector<sources::FileRecord> records = {make_file(connected() / "s.wav", 2),
                                              make_file(connected() / "m.wav", 1),
                                              make_file(connected() / "bad.wav", 1)};
  const Script script = [](const fs::path& path) -> std::variant<NotRun, AnalysisFailure, FileAnalysis> {
    if (path.filename() == "bad.wav") return AnalysisFailure{"no audio track", FailureKind::content};
    return test_analysis(path.filename() == "s.wav" ? 1 : 2);
  };
  auto result = refresh(records, UpkeepMode::Outlines, script);
  ASSERT_TRUE(result) << result.error().message;
  // The script gives m.wav a verdict of 2, but the file is mono and none comes back; only the
  // stereo file has one.
  EXPECT_EQ(result->dual_mono, (std::vector<std::optional<std::uint8_t>>{1, std::nullopt, std::nullopt}));
  ASSERT_TRUE(result->outlines[0] && result->outlines[2]);
  EXPECT_FALSE(result->outlines[0]->empty());
  // The failed file has an outline that is empty, not missing, which tells a caller that the file
  // was tried.
  EXPECT_TRUE(result->outlines[2]->empty());
}

TEST_F(UpkeepRunTest, CancelWhileReadingSavesWhatWasReceivedAndAborts) {
  std::vector<sources::FileRecord> records;
  for (int i = 0; i < 1000; ++i)
    records.push_back(make_file(connected() / "many" / fmt::format("{:04}.wav", i)));
  std::size_t calls = 0;
  const Script script = [&](const fs::path&) -> std::variant<NotRun, AnalysisFailure, FileAnalysis> {
    // The first 100 calls give an analysis. Call 101 sets the flag in the middle of the run, and
    // from then on files are answered with NotRun.
    if (++calls > 100) {
      cancel->store(true);
      return NotRun{};
    }
    return test_analysis(0);
  };
  auto result = refresh(records, UpkeepMode::Fingerprints, script);
  ASSERT_FALSE(result);
  EXPECT_TRUE(is_aborted(result.error()));
  // The upkeep ends with an error, yet the 100 results received before the cancel are kept in both
  // tables.
  EXPECT_EQ(query_int("SELECT count(*) FROM files"), 100);
  EXPECT_EQ(query_int("SELECT count(*) FROM levels"), 100);
}

TEST_F(UpkeepRunTest, CancelDuringTheIndexBuildLeavesNoIndex) {
  // The recursive query fills in 50,000 rows, which makes the index build long enough to report
  // progress and be stopped in between.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
      "INSERT INTO files (path, size, mtime_ns) SELECT '/x/' || i, i, i FROM n");
  events.on_emit = [this](const test_support::RecordedEvent& event) {
    // The opening bracket ties the cancel to a message that carries progress of the build.
    if (event.payload.value("message", "").starts_with("Preparing saved audio data (")) cancel->store(true);
  };
  auto result = refresh({make_file(connected() / "one.wav")}, UpkeepMode::Outlines);
  ASSERT_FALSE(result);
  EXPECT_TRUE(is_aborted(result.error()));
  EXPECT_EQ(query_int("SELECT count(*) FROM sqlite_master WHERE name = 'files_saved'"), 0);

  // The hook has to go before the next run, or its first progress message would set the flag
  // again. The second run then shows that the stopped build left nothing that blocks a new one.
  events.on_emit = nullptr;
  cancel->store(false);
  ASSERT_TRUE(refresh({make_file(connected() / "one.wav")}, UpkeepMode::Outlines));
  EXPECT_EQ(query_int("SELECT count(*) FROM sqlite_master WHERE name = 'files_saved'"), 1);
}

TEST_F(UpkeepRunTest, NoFileFoundIsAnErrorButNoRecordsIsNot) {
  // Two files lie on the volume that is not mounted and one is missing from the connected volume;
  // the message counts all three together.
  const std::vector<sources::FileRecord> records = {record_of(unplugged() / "a.wav"),
                                                    record_of(unplugged() / "b.wav"),
                                                    record_of(connected() / "never-written.wav")};
  auto result = refresh(records, UpkeepMode::Fingerprints);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "None of the 3 files in this database could be found, so their audio couldn't be compared.\n\n"
            "Is the drive that holds them connected?");

  // An empty list also finds no file, but nothing was asked for, so it succeeds with empty
  // results.
  auto empty = refresh({}, UpkeepMode::Fingerprints);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->identities.empty());
  EXPECT_TRUE(jobs.empty());
}

// The drive's answer is reused only within one folder: files of a connected folder that follow
// an unplugged one's are still checked, and the other way round.
TEST_F(UpkeepRunTest, TheFileCheckAsksEachFolderItsOwnDrive) {
  // Connected and unplugged folders alternate, and each volume has a "sub" folder as well. An
  // answer carried over from the previous record's folder would turn at least one of the expected
  // values around.
  const std::vector<sources::FileRecord> records = {
      record_of(unplugged() / "a.wav"),         make_file(connected() / "b.wav"),
      record_of(unplugged() / "c.wav"),         make_file(connected() / "d.wav"),
      make_file(connected() / "sub" / "e.wav"), record_of(unplugged() / "sub" / "f.wav"),
      make_file(connected() / "sub" / "g.wav")};
  auto result = refresh(records, UpkeepMode::Outlines, [](const auto&) { return test_analysis(0); });
  ASSERT_TRUE(result) << result.error().message;
  std::vector<bool> found;
  for (const auto& identity : result->identities) found.push_back(identity.has_value());
  EXPECT_EQ(found, (std::vector<bool>{false, true, false, true, true, false, true}));
  // These are a.wav, c.wav and f.wav, and their absence does not fail the run, since other files
  // were found.
  EXPECT_EQ(result->counts.not_found, 3u);
}

// A measure the caller gives stands for the record of its id while it names that record's path;
// every other record's file is measured.
TEST_F(UpkeepRunTest, TheFileCheckTakesTheCallersMeasureOnlyForItsOwnRecord) {
  std::vector<sources::FileRecord> records = {
      make_file(connected() / "a.wav"), make_file(connected() / "b.wav"), make_file(connected() / "c.wav")};
  for (std::size_t i = 0; i < records.size(); ++i) records[i].id = i;
  // Each file really has 100 bytes, so sizes 7 and 9 can only come from here. The list is looked
  // up by record id: entry 0 fits its record, entry 1 names another record's path and is passed
  // over, and id 2 lies past the end.
  measured = {sources::FileIdentity{records[0].path, 7, 7}, sources::FileIdentity{records[2].path, 9, 9}};
  auto result = refresh(records, UpkeepMode::Outlines, [](const auto&) { return test_analysis(0); });
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->identities.size(), 3u);
  EXPECT_EQ(result->identities[0], measured[0]);
  EXPECT_EQ(result->identities[1], sources::file_size_and_mtime(records[1].path));  // its entry names c.wav
  EXPECT_EQ(result->identities[2], sources::file_size_and_mtime(records[2].path));  // no entry
}

TEST_F(UpkeepRunTest, TheFileCheckReportsEachChunkOf10000) {
  std::vector<sources::FileRecord> records;
  // One file more than a full chunk, so the second chunk holds a single file and must still be
  // reported.
  for (int i = 0; i < 10'001; ++i)
    records.push_back(record_of(connected() / "absent" / fmt::format("{}.wav", i)));
  // None of the files exist, so the run ends with not_found, but the progress of both chunks is
  // sent before that.
  auto result = refresh(records, UpkeepMode::Outlines);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::not_found);
  std::vector<std::string> checks;
  for (const Json& status : events.payloads("search-sub-status")) {
    const std::string message = status["message"];
    if (message.starts_with("Checking files: ")) checks.push_back(message);
  }
  EXPECT_EQ(checks,
            (std::vector<std::string>{"Checking files: 10000 of 10001", "Checking files: 10001 of 10001"}));
}

TEST(UpkeepSettingsTest, WeakBitsFollowTheSimilarThreshold) {
  struct Case {
    preferences::WaveformSearchType type;
    double threshold;
    bool careful;
    std::size_t bits;
  };
  using T = preferences::WaveformSearchType;
  // What the threshold leaves open decides: at 80, 20 % may differ, which gives 3 bits or 8 when
  // careful. At 96 only 4 % is left and the result is 0 even when careful, while 94 leaves 6 % and
  // gives 3 again. Exact and Subset give 0 whatever the threshold.
  for (const Case& c : std::vector<Case>{{T::Similar, 80, false, 3},
                                         {T::Similar, 80, true, 8},
                                         {T::Similar, 96, true, 0},
                                         {T::Similar, 95, true, 0},  // 5 % left is not more than 5 %
                                         {T::Similar, 94, false, 3},
                                         {T::Similar, 10, false, 3},
                                         {T::Exact, 80, true, 0},
                                         {T::Subset, 80, true, 0}}) {
    preferences::Preferences prefs;
    prefs.waveform_search_type = c.type;
    prefs.similarity_threshold = c.threshold;
    prefs.similar_careful = c.careful;
    EXPECT_EQ(weak_bit_count(prefs), c.bits) << c.threshold;
  }
}

// The time left is the elapsed seconds times the open share over the done share: 3000 s at a
// quarter done gives 3000 * 0.75 / 0.25 = 9000 s, or 2.5 hours. No text is given after just 4
// seconds, at 1 % done, or when nothing is left.
TEST(UpkeepSettingsTest, TimeEstimates) {
  EXPECT_EQ(reading_eta_suffix(0.5, 10), " \u00b7 under a minute left");
  EXPECT_EQ(reading_eta_suffix(0.5, 600), " \u00b7 about 10 min left");
  EXPECT_EQ(reading_eta_suffix(0.25, 3000), " \u00b7 about 2.5 h left");
  EXPECT_EQ(reading_eta_suffix(0.5, 4), "");
  EXPECT_EQ(reading_eta_suffix(0.01, 100), "");
  EXPECT_EQ(reading_eta_suffix(1, 100), "");
}

// All files have 10 bytes, so the order can only come from the duration text. "1:00:00" goes
// first, "0:01" and "1" are both one second and keep their record order, and "0:00" and the
// unreadable "n/a" go last.
TEST_F(UpkeepRunTest, LongestFilesAreReadFirstInAStableOrder) {
  const std::vector<sources::FileRecord> records = {
      make_file(connected() / "d" / "short.wav", 2, 48000, 10, "0:01"),
      make_file(connected() / "d" / "zero.wav", 2, 48000, 10, "0:00"),
      make_file(connected() / "d" / "long.wav", 2, 48000, 10, "1:00:00"),
      make_file(connected() / "d" / "unread.wav", 2, 48000, 10, "n/a"),
      make_file(connected() / "d" / "short2.wav", 2, 48000, 10, "1"),
  };
  ASSERT_TRUE(refresh(records, UpkeepMode::Fingerprints));
  std::vector<std::string> names;
  for (const auto& job : jobs) names.push_back(fs::path(job).filename().string());
  EXPECT_EQ(names,
            (std::vector<std::string>{"long.wav", "short.wav", "short2.wav", "zero.wav", "unread.wav"}));
}

// A record naming its file in the other Unicode form is checked, keyed and read like any other
// (the Similarity searches' fingerprints, Deep Clean's outlines): the saved data under the
// disk's spelling of the file, the job on the file the disk holds.
TEST_F(UpkeepRunTest, AFileSpelledOtherwiseOnDiskIsFoundKeyedByTheDisksSpellingAndRead) {
  for (UpkeepMode mode : {UpkeepMode::Fingerprints, UpkeepMode::Outlines}) {
    // A folder for each mode, so the second round can't reuse what the first one saved.
    const fs::path base = connected() / std::to_string(static_cast<int>(mode));
    const auto decomposed = make_file(base / "Cre\u0300me" / "Cafe\u0301.wav");
    const auto composed = make_file(base / "Na\u00efve.wav");
    // Each record spells its path the other way from the disk, once composed for decomposed and
    // once the reverse; for the first, the folder differs too. The third record lies in the folder
    // that exists but has no file in either spelling, so a tolerant lookup must still report it as
    // not found.
    const std::vector<sources::FileRecord> records = {record_of(base / "Cr\u00e8me" / "Caf\u00e9.wav"),
                                                      record_of(base / "Nai\u0308ve.wav"),
                                                      record_of(base / "Cr\u00e8me" / "Gon\u00e9.wav")};
    jobs.clear();
    auto result = refresh(records, mode, [](const auto&) { return test_analysis(0); });
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(result->identities[0] && result->identities[1]);
    EXPECT_FALSE(result->identities[2]);
    // The identity carries the disk's spelling and not the record's, so different spellings of one
    // file lead to the same saved row.
    EXPECT_EQ(result->identities[0]->path, decomposed.path);
    EXPECT_EQ(result->identities[1]->path, composed.path);
    EXPECT_EQ(result->counts.not_found, 1u);
    EXPECT_THAT(jobs, ::testing::UnorderedElementsAre(decomposed.path, composed.path));
  }
}

}  // namespace
}  // namespace velmara::content::testing
