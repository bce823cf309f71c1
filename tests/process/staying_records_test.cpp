// The run and the records that stay: every record that reaches a converted file follows it, a
// question about staying records that cannot be answered keeps the file, files that are not audio
// are left with one wording, and a journal folder that is not the user's own refuses the run.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "audio/codecs/codec.h"
#include "audio/split/split_mono.h"
#include "platform/folders.h"
#include "process/path_hash.h"
#include "process/process_fixture.h"
#include "process/run.h"
#include "sqlite/connection.h"
#include "support/log_capture.h"
#include "support/recording_event_sink.h"
#include "support/soundminer_database.h"
#include "support/temp_dir.h"
#include "support/unprivileged_run.h"

namespace velmara::process {
namespace {

namespace fs = std::filesystem;
using test_support::SoundminerDatabase;

// The open source on `file` with a pool that answers a lock at once instead of waiting for it.
sources::Database impatient_source(const fs::path& file) {
  // The pool is built by hand, not through sources::open_source as elsewhere in these tests,
  // because the busy timeout has to be set here. With a timeout of zero a query that meets a lock
  // fails at once, so the locked-database test gets its error without waiting.
  sqlite::PoolOptions options;
  options.path = file;
  options.open.wording = sqlite::ErrorWording::coded;
  options.busy_timeout = std::chrono::milliseconds(0);
  auto pool = sqlite::Pool::open(std::move(options));
  EXPECT_TRUE(pool) << pool.error().message;
  sources::Database open;
  open.pool = std::move(*pool);
  open.url = "sqlite://" + file.string();
  return open;
}

// Another program's hold on the whole database, as Soundminer takes one while it writes.
class ExclusiveLock {
 public:
  // BEGIN EXCLUSIVE takes the lock straight away, where a plain BEGIN would wait for the first
  // read or write. The database is therefore already held when the constructor returns, and stays
  // held as long as this object lives.
  explicit ExclusiveLock(const fs::path& file) : db_(std::move(*sqlite::Connection::open(file))) {
    EXPECT_TRUE(db_.exec("BEGIN EXCLUSIVE"));
  }
  // Nothing was written in the transaction, so the rollback only gives the lock back. The result
  // is dropped because a destructor has no way to report it.
  ~ExclusiveLock() { (void)db_.exec("ROLLBACK"); }

 private:
  sqlite::Connection db_;
};

// The columns of one row that a conversion may change. The defaulted comparison lets a test check
// a whole record at once, either against a second record of the same file or against a snapshot
// taken before the run.
struct Record {
  std::int64_t channels = 0;
  std::int64_t rate = 0;
  std::int64_t frames = 0;
  std::string duration;
  std::int64_t dirty = 0;
  bool operator==(const Record&) const = default;
};

// GoogleTest prints a value through this operator when a comparison fails; without it the message
// would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Record& r) {
  return out << r.channels << " ch, " << r.rate << " Hz, " << r.frames << " frames, " << r.duration
             << ", dirty " << r.dirty;
}

class StayingRecordsTest : public ::testing::Test {
 protected:
  StayingRecordsTest() : library_(dir_.path() / "Library.sqlite") {}

  // Adds a row and returns its recid. The path is stored as the text given and need not lead to a
  // file, which the tests use for staying records that reach nothing. The rate is left at the
  // row's default, while the duration is worked out for 48 kHz.
  std::int64_t add(const std::string& path, std::int64_t channels, std::int64_t frames) {
    test_support::SoundminerRow row;
    row.filepath = path;
    row.channels = channels;
    // The cast keeps the division out of integers: 4800 frames give 0.1 seconds, where 4800 /
    // 48000 in integers would give 0.
    row.duration = codecs::format_duration(static_cast<double>(frames) / 48000);
    row.columns = {{"TotalFrames", frames}};
    return library_.add(row);
  }
  // Each call opens its own read-only connection, so it reads what has been committed to the file
  // and not some state held by the run's pool. The column indexes below follow the order of the
  // SELECT, so the two must change together.
  Record record(std::int64_t id) {
    auto db = sqlite::Connection::open(library_.file(), {.read_only = true});
    auto row = db->prepare(
        "SELECT Channels, SampleRate, TotalFrames, Duration, _Dirty FROM justinmetadata WHERE recid = ?");
    (void)row->bind(1, id);
    // An error and a missing row both end up as false here, so either one fails the test.
    EXPECT_TRUE(row->step().value_or(false));
    return {row->column_int(0), row->column_int(1), row->column_int(2), row->column_text(3),
            row->column_int(4)};
  }
  // The conversions a run takes a file through, each from a file of kFrames frames at 48 kHz: a
  // dual-mono file to mono, a padded tone trimmed, a file downsampled to 24 kHz.
  enum Step { mono, trim, downsample };
  // A tenth of a second at 48 kHz.
  static constexpr std::uint32_t kFrames = 4800;
  // A run that deletes the originals of what it converts and keeps every other file.
  static RemoveRecordsArgs conversion_args() {
    RemoveRecordsArgs args{.erase = rewrite::KeepFile{}, .strip_dual_mono = true, .trim_pad = 0.02};
    args.dual_mono_originals = args.trim_originals = args.downsample_originals = rewrite::DeleteFile{};
    return args;
  }
  // Gives the audio that matches the record add_for writes for the same step: one channel with
  // padding for a trim, two equal channels for the other two. Tests also compare against a fresh
  // copy of it to tell whether a file was rewritten.
  static test_support::Bytes audio_for(Step step) {
    return step == trim ? testing::padded_tone_wav(kFrames) : testing::dual_mono_wav(kFrames);
  }
  // The record of a file that `step` will convert.
  std::int64_t add_for(Step step, const std::string& path) {
    // The padded tone is recorded as 96000 + 4800 = 100800 frames, 2.1 seconds at 48 kHz. That
    // total is the bound expect_converted later checks a trimmed record against.
    return add(path, step == trim ? 1 : 2, step == trim ? 96000 + kFrames : kFrames);
  }
  // Puts the file on the one list that belongs to its step. The path is passed separately from the
  // record's id, so a test can choose which spelling the run is given. Only a downsample entry
  // carries a target rate.
  static void add_entry(RemoveRecordsArgs& args, Step step, std::int64_t id, const std::string& path) {
    const auto recid = static_cast<std::uint64_t>(id);
    if (step == mono) args.dual_mono.push_back({recid, path});
    if (step == trim) args.trims.push_back({recid, path});
    if (step == downsample) args.downsamples.push_back({recid, path, 24000});
  }
  // What the record of a file that `step` converted says.
  static void expect_converted(const Record& converted, Step step) {
    EXPECT_EQ(converted.dirty, 1);
    if (step == mono) EXPECT_EQ(converted.channels, 1);
    if (step == trim) EXPECT_LT(converted.frames, 96000 + kFrames);
    if (step == downsample) EXPECT_EQ(converted.rate, 24000);
  }

  // Runs against the fixture's own sink and a journal folder inside the temporary directory, which
  // the fixture does not create beforehand. The journal folder test builds its own context
  // instead, since the folder is what it varies.
  Result<RemoveRecordsResult> run(sources::Database& open, const RemoveRecordsArgs& args) {
    RunContext context{sink_, nullptr, dir_.path() / "Journals"};
    return run_remove_records(open, args, context);
  }
  // Picks the error lines logged under the database target and keeps them in the order they were
  // logged; the caller pairs them with files by position.
  std::vector<std::string> failure_lines(const test_support::LogCapture& log) {
    std::vector<std::string> lines;
    for (const auto& entry : log.entries())
      if (entry.level == spdlog::level::err && entry.target == "velmara_lib::database")
        lines.push_back(entry.message);
    return lines;
  }

  // Must stay declared before library_, because members are built in declaration order and the
  // library's path is taken from this folder.
  test_support::TempDir dir_;
  SoundminerDatabase library_;
  test_support::RecordingEventSink sink_;
};

// Gives every converted file a second record that reaches it by another spelling and hands only
// the first record to the run. The second has to be found by the run itself and end up equal to
// the first. Five spellings times three steps make 15 files and 30 records, plus one bystander.
TEST_F(StayingRecordsTest, EveryRecordReachingAConvertedFileFollowsIt) {
  const fs::path sounds = dir_.path() / "Sounds";
  // The folder "sub" has to exist for the ".." spelling: a path such as Sounds/sub/../take 6.wav
  // only resolves when "sub" is a real folder.
  fs::create_directories(sounds / "sub");
  fs::create_directory_symlink(sounds, dir_.path() / "Linked");
  struct Spelling {
    const char* what;
    // Builds the second spelling for a file. The link case also creates the link on disk, so it
    // may be called only once per file.
    std::function<std::string(const fs::path& file)> other;
  };
  const Spelling spellings[] = {
      {"the same text", [](const fs::path& file) { return file.string(); }},
      {"a link to the file",
       [](const fs::path& file) {
         const fs::path link = file.parent_path() / ("alias of " + file.filename().string());
         fs::create_symlink(file, link);
         return link.string();
       }},
      {"..",
       [](const fs::path& file) { return (file.parent_path() / "sub" / ".." / file.filename()).string(); }},
      {"doubled separators",
       [](const fs::path& file) { return file.parent_path().string() + "//" + file.filename().string(); }},
      {"a linked folder",
       [&](const fs::path& file) { return (dir_.path() / "Linked" / file.filename()).string(); }},
  };
  RemoveRecordsArgs args = conversion_args();
  struct Pair {
    std::string what;
    std::int64_t converted;
    std::int64_t other;
    Step step;
  };
  std::vector<Pair> pairs;
  int n = 0;
  for (const auto& spelling : spellings) {
    for (Step step : {mono, trim, downsample}) {
      // Each pair gets a file of its own, since a conversion rewrites it; the counter runs on
      // across both loops, giving take 0 to take 14.
      const fs::path file = sounds / fmt::format("take {}.wav", n++);
      test_support::write_file(file, audio_for(step));
      const auto converted = add_for(step, file.string());
      const auto other = add_for(step, spelling.other(file));
      // Only the first record is listed. The other one is deliberately left out of the arguments.
      add_entry(args, step, converted, file.string());
      pairs.push_back({std::string(spelling.what) + (step == mono   ? ", mono"
                                                     : step == trim ? ", trim"
                                                                    : ", down"),
                       converted, other, step});
    }
  }
  const fs::path bystander = sounds / "bystander.wav";
  test_support::write_file(bystander, testing::dual_mono_wav(kFrames));
  const auto untouched = add(bystander.string(), 2, kFrames);
  // Snapshot taken before the run and compared at the end, to show that a record reaching no
  // converted file is left alone.
  const Record before = record(untouched);
  // Soundminer's pictures of every record's own text, the bystander's among them.
  const fs::path soundminer = *platform::roaming_data_dir() / "SoundminerV6";
  fs::create_directories(soundminer / "Databases");
  fs::create_directories(soundminer / "Caches");
  auto pictures = *sqlite::Connection::open(soundminer / "Caches" / "waveforms.sqlite", {.create = true});
  ASSERT_TRUE(pictures.exec("CREATE TABLE overviews (filepathhash TEXT)"));
  auto db = sqlite::Connection::open(library_.file(), {.read_only = true});
  auto paths = db->prepare("SELECT FilePath FROM justinmetadata");
  // One picture row is written per record, keyed by the hash of the stored text and not of the
  // resolved file. That gives 31 rows, of which the 30 belonging to the pairs must go. Two records
  // with the same text give two equal rows.
  while (*paths->step()) {
    ASSERT_TRUE(pictures.exec(fmt::format("INSERT INTO overviews VALUES ('{}')",
                                          path_hash(*platform::crypto_library(), paths->column_text(0)))));
  }

  auto open = sources::open_source(library_.url(), false);
  ASSERT_TRUE(open);
  auto result = run(*open, args);
  // Counted before the folder is removed, and the folder is removed before the result is asserted,
  // so that a failed run does not leave it behind.
  const auto pictures_left = pictures.query_int("SELECT COUNT(*) FROM overviews");
  fs::remove_all(soundminer);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->failed, std::vector<std::string>{});
  EXPECT_EQ(**pictures_left, 1) << "only the bystander's picture stays: every follower's is forgotten";
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.what);
    const Record converted = record(pair.converted);
    EXPECT_EQ(record(pair.other), converted) << "the other record says what the file now holds";
    expect_converted(converted, pair.step);
    // For the mono step the result must also list the follower's id as converted, although the
    // caller never passed it in.
    if (pair.step == mono) {
      EXPECT_NE(std::find(result->converted.begin(), result->converted.end(), pair.other),
                result->converted.end());
    }
  }
  EXPECT_EQ(record(untouched), before);
}

// A record may spell its path in NFD where the disk holds NFC (a Mac copy), or the reverse: each
// step rewrites the file the disk holds, the record keeps its text, and no file appears under the
// record's spelling; the folder the run writes in is settled first (a killed run's leftover goes).
// Two files whose names differ only in their Unicode form stay two files.
TEST_F(StayingRecordsTest, ConversionsRewriteTheFileTheDiskHoldsUnderEitherUnicodeForm) {
  // The child exits at once and is reaped, which yields the id of a process that has ended. _exit
  // skips the exit handlers and buffers the child inherited from the test program.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  // The leftover's name carries the ended process's id, so the run can take it for the remains of
  // a run that is no longer alive.
  const std::string leftover = fmt::format(".Caf.quillon-{}-0.wav", ended);
  // Here each accented letter is a single code point; in the next string it is a plain e followed
  // by a combining accent. The two look alike but differ in bytes. Both the folder and the file
  // name carry an accent, so on a disk that compares bytes the stored path already fails at the
  // folder.
  const std::string composed = "Cr\u00e8me/Caf\u00e9";
  const std::string decomposed = "Cre\u0300me/Cafe\u0301";
  RemoveRecordsArgs args = conversion_args();
  struct Case {
    std::string what;
    fs::path on_disk;
    fs::path stored;
    std::int64_t id;
    Step step;
  };
  std::vector<Case> cases;
  int n = 0;
  for (Step step : {mono, trim, downsample}) {
    // Three steps times two directions make cells 0 to 5. Each has its own folder, so that the
    // files in it can be counted after the run.
    for (bool stored_nfd : {true, false}) {
      const fs::path cell = dir_.path() / fmt::format("cell {}", n++);
      const fs::path on_disk = cell / ((stored_nfd ? composed : decomposed) + ".wav");
      const fs::path stored = cell / ((stored_nfd ? decomposed : composed) + ".wav");
      fs::create_directories(on_disk.parent_path());
      test_support::write_file(on_disk, audio_for(step));
      test_support::write_file(on_disk.parent_path() / leftover, {1});
      const auto id = add_for(step, stored.string());
      // The run is given the record's spelling, which does not exist on disk; finding the file
      // behind it is what is tested.
      add_entry(args, step, id, stored.string());
      cases.push_back({fmt::format("step {}, {} stored", static_cast<int>(step), stored_nfd ? "NFD" : "NFC"),
                       on_disk, stored, id, step});
    }
  }
  struct Twin {
    fs::path converted;
    fs::path other;
    std::int64_t converted_id;
    std::int64_t other_id;
  };
  std::vector<Twin> twins;
  // Both forms exist side by side here, so the exact name must win over a match by Unicode form.
  // Each form takes a turn as the file to convert. The counter goes on from the cells above, so
  // the folders are twins 6 and twins 7.
  for (bool convert_nfd : {false, true}) {
    const fs::path cell = dir_.path() / fmt::format("twins {}", n++);
    const fs::path nfc = cell / "Caf\u00e9.wav";
    const fs::path nfd = cell / "Cafe\u0301.wav";
    fs::create_directories(cell);
    test_support::write_file(nfc, testing::dual_mono_wav(kFrames));
    test_support::write_file(nfd, testing::dual_mono_wav(kFrames));
    const auto nfc_id = add(nfc.string(), 2, kFrames);
    const auto nfd_id = add(nfd.string(), 2, kFrames);
    twins.push_back(convert_nfd ? Twin{nfd, nfc, nfd_id, nfc_id} : Twin{nfc, nfd, nfc_id, nfd_id});
    add_entry(args, mono, twins.back().converted_id, twins.back().converted.string());
  }

  auto open = sources::open_source(library_.url(), false);
  ASSERT_TRUE(open);
  auto result = run(*open, args);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->failed, std::vector<std::string>{});
  auto db = sqlite::Connection::open(library_.file(), {.read_only = true});
  auto stored_text = [&](std::int64_t id) {
    auto row = db->prepare("SELECT FilePath FROM justinmetadata WHERE recid = ?");
    (void)row->bind(1, id);
    EXPECT_TRUE(row->step().value_or(false));
    return row->column_text(0);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_converted(record(c.id), c.step);
    EXPECT_TRUE(test_support::read_file(c.on_disk) != audio_for(c.step)) << "the file on disk was rewritten";
    EXPECT_FALSE(fs::exists(c.stored)) << "nothing appeared under the record's spelling";
    // A count of one means that the file itself is all there is: the planted leftover is gone and
    // the run left no temporary file or original of its own.
    EXPECT_EQ(std::distance(fs::directory_iterator(c.on_disk.parent_path()), fs::directory_iterator()), 1)
        << "nothing is left beside the file";
    EXPECT_EQ(stored_text(c.id), c.stored.string()) << "the record keeps its text";
  }
  for (const Twin& twin : twins) {
    SCOPED_TRACE(twin.converted.string());
    EXPECT_EQ(record(twin.converted_id).channels, 1);
    // In a WAV file whose format chunk comes first, offset 22 is the low byte of the channel
    // count.
    EXPECT_EQ(test_support::read_file(twin.converted)[22], 1) << "one channel now";
    EXPECT_EQ(record(twin.other_id).channels, 2);
    EXPECT_TRUE(test_support::read_file(twin.other) == testing::dual_mono_wav(kFrames)) << "its twin stays";
  }
}

// Each question "does a record stay?" answers "stays" when it cannot be answered: a database that
// another program holds, and a staying record's path that cannot be looked at.
TEST_F(StayingRecordsTest, AQuestionThatCannotBeAnsweredKeepsTheFile) {
  const fs::path sounds = dir_.path() / "Sounds";
  fs::create_directories(sounds);
  const fs::path left = sounds / "Door.L.wav";
  const fs::path right = sounds / "Door.R.wav";
  const fs::path rain = sounds / "Rain.wav";
  // This local hides the fixture's enumerator of the same name for the rest of the test.
  const auto mono = testing::padded_tone_wav(4800);
  test_support::write_file(left, mono);
  test_support::write_file(right, mono);
  test_support::write_file(rain, testing::dual_mono_wav(4800));
  const auto left_id = add(left.string(), 1, 4800);
  add(right.string(), 1, 4800);  // the partner's record stays
  const auto rain_id = add(rain.string(), 2, 4800);
  // Only the left half and the rain file are listed. The right half's record is not, which makes
  // it the staying record the run has to ask about.
  RemoveRecordsArgs args{.erase = rewrite::KeepFile{},
                         .dual_mono = {{static_cast<std::uint64_t>(left_id), left.string()},
                                       {static_cast<std::uint64_t>(rain_id), rain.string()}},
                         .strip_dual_mono = true,
                         .dual_mono_originals = rewrite::DeleteFile{}};
  {
    auto open = impatient_source(library_.file());
    // The lock is taken after the pool has been opened, so it is the run's own queries that meet
    // it and not the opening.
    ExclusiveLock lock(library_.file());
    test_support::LogCapture log;
    auto result = run(open, args);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("Failed to remove records: "), std::string::npos)
        << result.error().message;
    EXPECT_TRUE(fs::exists(right)) << "the partner whose record stays is kept";
    EXPECT_EQ(test_support::read_file(rain), testing::dual_mono_wav(4800));
    const auto lines = failure_lines(log);
    // One line per listed file, in the order of the dual_mono list. Only the start of each line is
    // compared, since what follows the bracket is the database's own reason.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& [line, path] : {std::pair{lines[0], left}, std::pair{lines[1], rain}})
      EXPECT_TRUE(line.starts_with("Strip multi-mono failed for " + path.string() +
                                   ": the records that name this file couldn't be read ("))
          << line;
  }
}

// Staying records whose paths reach no file (a loop of links, a folder that is a loop, a part that
// is no folder, a name too long) keep nothing: every removed file goes and every conversion runs.
TEST_F(StayingRecordsTest, AStayingPathThatReachesNothingKeepsNothing) {
  const fs::path sounds = dir_.path() / "Sounds";
  fs::create_directories(sounds / "sub");
  const fs::path rain = sounds / "Rain.wav";
  test_support::write_file(rain, testing::dual_mono_wav(4800));
  const auto rain_id = add(rain.string(), 2, 4800);
  const fs::path loops = dir_.path() / "Loops";
  fs::create_directories(loops);
  // The two links point at each other, so following either one ends in an error and never reaches
  // a file.
  fs::create_symlink(loops / "loop2.wav", loops / "loop1.wav");
  fs::create_symlink(loops / "loop1.wav", loops / "loop2.wav");
  fs::create_directory_symlink(dir_.path() / "Loop", dir_.path() / "Loop");
  testing::write_text(dir_.path() / "file.txt", "text");
  // Four ways for a path to reach nothing: a loop of links, a folder that links to itself, a plain
  // file used as a folder, and a part of 300 characters where common filesystems allow 255 bytes.
  // Three of them end in Rain.wav, the name of both the converted file and a removed one, so a
  // match by name alone would wrongly keep those.
  for (const fs::path& staying :
       {loops / "loop1.wav", dir_.path() / "Loop" / "Rain.wav", dir_.path() / "file.txt" / "Rain.wav",
        dir_.path() / std::string(300, 'y') / "Rain.wav"})
    add(staying.string(), 2, 4800);
  // Removed: a file of a staying name, and one that no record names.
  const fs::path gone = sounds / "sub" / "Rain.wav";
  const fs::path wind = sounds / "Wind.wav";
  std::vector<std::uint64_t> removed;
  for (const fs::path& file : {gone, wind}) {
    test_support::write_file(file, testing::dual_mono_wav(4800));
    removed.push_back(static_cast<std::uint64_t>(add(file.string(), 2, 4800)));
  }
  for (const rewrite::FileAction& action :
       {rewrite::FileAction{rewrite::DeleteFile{}},
        rewrite::FileAction{rewrite::ArchiveFile{dir_.path() / "Archive"}}}) {
    SCOPED_TRACE(action_name(action));
    // The round before removed these two and turned the rain file into mono, so all three are
    // written afresh for each action.
    for (const fs::path& file : {gone, wind}) test_support::write_file(file, testing::dual_mono_wav(4800));
    test_support::write_file(rain, testing::dual_mono_wav(4800));
    auto open = sources::open_source(library_.url(), false);
    ASSERT_TRUE(open);
    test_support::LogCapture log;
    auto result = run(*open, {.records = removed,
                              .erase = action,
                              .files = {gone.string(), wind.string()},
                              .dual_mono = {{static_cast<std::uint64_t>(rain_id), rain.string()}},
                              .strip_dual_mono = true,
                              .dual_mono_originals = rewrite::DeleteFile{}});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->failed, std::vector<std::string>{});
    EXPECT_EQ(result->converted, std::vector<std::uint64_t>{static_cast<std::uint64_t>(rain_id)});
    EXPECT_EQ(result->kept, std::vector<KeptFile>{});
    // Only the two removed files count; the converted file, whose original is deleted too, is not
    // among them.
    EXPECT_EQ(result->files_acted, 2u);
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_FALSE(fs::exists(wind));
    EXPECT_EQ(record(rain_id).channels, 1);
    // The next round's removed records again.
    for (std::size_t i = 0; i < removed.size(); ++i)
      removed[i] = static_cast<std::uint64_t>(add((i == 0 ? gone : wind).string(), 2, 4800));
  }
}

// A staying path whose state can't be read keeps only what it may be: the candidates of its name
// (and, for a link, of the name it holds), never the run's other files. A removed file that can't
// be read is kept, and so is a split set whose partner's staying record can't be looked at. Run as
// an ordinary user (as root every file opens).
TEST_F(StayingRecordsTest, AnUnknownKeepsOnlyWhatItMayBe) {
  // Root passes over the permission bits set further down, so as root the test is handed to the
  // helper and the rest of the body is not run in this process.
  if (::geteuid() == 0) {
    test_support::expect_passes_unprivileged();
    return;
  }
  const fs::path sounds = dir_.path() / "Sounds";
  fs::create_directories(sounds / "sub");
  const fs::path locked = dir_.path() / "Locked";
  fs::create_directories(locked);
  fs::create_directories(dir_.path() / "Links");
  fs::create_symlink(locked / "Door.wav", dir_.path() / "Links" / "Entry.wav");
  // Staying: a path of a removed file's name in the closed folder, a link into it, the split partner's name.
  add((locked / "rain.WAV").string(), 2, 4800);
  // The link's own name matches no removed file. What ties it to Door.wav is the name it holds,
  // which can be read even though the folder it points into is closed.
  add((dir_.path() / "Links" / "Entry.wav").string(), 2, 4800);
  add((locked / "Bell.R.wav").string(), 1, 4800);

  // The staying record spells the name rain.WAV, so this file is kept only if names are compared
  // without regard to case.
  const fs::path rain = sounds / "sub" / "Rain.wav";      // its name is the closed folder's record's
  const fs::path door = sounds / "sub" / "Door.wav";      // the name the link holds
  const fs::path wind = sounds / "Wind.wav";              // nothing may be it
  const fs::path unreadable = sounds / "Unreadable.wav";  // a file the run can't check
  const fs::path fixed = sounds / "Fixed" / "Bolt.wav";   // in a folder the run can't change
  fs::create_directories(fixed.parent_path());
  std::vector<std::uint64_t> removed;
  std::vector<std::string> files;
  for (const fs::path& file : {rain, door, wind, unreadable, fixed}) {
    test_support::write_file(file, testing::dual_mono_wav(4800));
    removed.push_back(static_cast<std::uint64_t>(add(file.string(), 2, 4800)));
    files.push_back(file.string());
  }
  ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
  // Mode 0555 still lets the folder be listed and its files read, but removing or renaming an
  // entry needs write permission on the folder. The file can thus be checked and yet not deleted.
  ASSERT_EQ(::chmod(fixed.parent_path().c_str(), 0555), 0);
  // A split set to convert whose partner may be the closed folder's record's file.
  const fs::path left = sounds / "Bell.L.wav";
  const fs::path right = sounds / "Bell.R.wav";
  test_support::write_file(left, testing::dual_mono_wav(4800));
  test_support::write_file(right, testing::dual_mono_wav(4800));
  const auto left_id = add(left.string(), 2, 4800);
  // The set is kept outside the fixture, so the entry is taken out again right after the run,
  // before the result is asserted.
  split::split_mono_set_add(left.string());
  // With mode 0 nothing below the folder can be looked up, not even to learn that it is absent.
  // The three staying paths in it name files that were never created, but the run has no means of
  // telling.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);

  auto open = sources::open_source(library_.url(), false);
  ASSERT_TRUE(open);
  auto result = run(*open, {.records = removed,
                            .erase = rewrite::DeleteFile{},
                            .files = files,
                            .dual_mono = {{static_cast<std::uint64_t>(left_id), left.string()}},
                            .strip_dual_mono = true,
                            .dual_mono_originals = rewrite::DeleteFile{}});
  ::chmod(locked.c_str(), 0700);
  split::split_mono_set_remove(left.string());
  ASSERT_TRUE(result) << result.error().message;
  const std::string unknown = "whether a remaining record uses it could not be told";
  // The order is compared as well: the two undecided files come first, with Door before Rain
  // although the run was given Rain first, followed by the unreadable one and the one that could
  // not be deleted.
  EXPECT_EQ(result->kept, (std::vector<KeptFile>{{door.string(), unknown},
                                                 {rain.string(), unknown},
                                                 {unreadable.string(), "it could not be checked"},
                                                 {fixed.string(), "it could not be deleted"}}));
  // All five records go even though four of the files stay; only Wind.wav is acted on.
  EXPECT_EQ(result->removed, 5u);
  EXPECT_EQ(result->files_acted, 1u);
  EXPECT_FALSE(fs::exists(wind)) << "a file nothing may be goes";
  for (const fs::path& file : {rain, door, unreadable}) EXPECT_TRUE(fs::exists(file)) << file;
  ASSERT_EQ(result->failed.size(), 1u);
  EXPECT_TRUE(result->failed[0].starts_with(
      left.string() + ": whether a record that stays names this file couldn't be told ("))
      << result->failed[0];
  EXPECT_EQ(test_support::read_file(left), testing::dual_mono_wav(4800));
  EXPECT_EQ(test_support::read_file(right), testing::dual_mono_wav(4800));

  // A file that can't be moved into the archive stays, and says so.
  const auto bolt = static_cast<std::uint64_t>(add(fixed.string(), 2, 4800));
  // The first run removed this file's record although the file stayed, so a new one was added. The
  // folder is still at mode 0555, and moving a file out of it needs the same write permission as
  // deleting it.
  auto archived = run(
      *open,
      {.records = {bolt}, .erase = rewrite::ArchiveFile{dir_.path() / "Archive"}, .files = {fixed.string()}});
  ::chmod(fixed.parent_path().c_str(), 0755);
  ASSERT_TRUE(archived) << archived.error().message;
  EXPECT_EQ(archived->kept, (std::vector<KeptFile>{{fixed.string(), "it could not be archived"}}));
  EXPECT_EQ(archived->files_acted, 0u);
  EXPECT_TRUE(fs::exists(fixed));
}

TEST_F(StayingRecordsTest, ConversionsLeaveFilesThatAreNotAudioWithOneWording) {
  const fs::path sounds = dir_.path() / "Sounds";
  fs::create_directories(sounds / "folder.wav");
  // Opening a pipe for reading blocks until a writer appears, so a run that opened it before
  // looking at its type would hang here.
  ASSERT_EQ(::mkfifo((sounds / "pipe.wav").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", sounds / "device.wav");
  const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (sounds / "socket.wav").string();
  // The socket address holds a fixed-size path. The strict comparison leaves room for the
  // terminating null, which the copy below includes; bind is what creates the file.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  testing::write_text(sounds / "notes.wav", "a text file named like audio");
  fs::create_symlink(sounds / "loop.wav", sounds / "loop.wav");
  fs::create_symlink(sounds / "nowhere.wav", sounds / "dangling.wav");
  test_support::write_file(sounds / "Rain.wav", testing::dual_mono_wav(4800));
  test_support::write_file(sounds / "Wind.wav", testing::dual_mono_wav(4800));

  RemoveRecordsArgs args{.erase = rewrite::KeepFile{}, .strip_dual_mono = true, .files_only = true};
  std::vector<std::string> expected;
  // Ids run on across the three lists, so no two entries share one.
  std::uint64_t id = 1;
  // Seven names in each of three steps give 21 messages. They are collected step by step, in the
  // order mono, trim, downsample, and the failures must come back in that same order.
  for (int step = 0; step < 3; ++step) {
    for (const char* name :
         {"folder.wav", "pipe.wav", "device.wav", "socket.wav", "notes.wav", "loop.wav", "dangling.wav"}) {
      const std::string path = (sounds / name).string();
      if (step == 0) args.dual_mono.push_back({id++, path});
      if (step == 1) args.trims.push_back({id++, path});
      if (step == 2) args.downsamples.push_back({id++, path, 24000});
      expected.push_back(path + " is not an audio file; it was left as it is");
    }
  }
  // Two real audio files go in with the rest. They are not in the expected list, so they have to
  // convert without a failure although every entry before them in their lists was refused.
  args.dual_mono.push_back({id++, (sounds / "Rain.wav").string()});
  args.downsamples.push_back({id++, (sounds / "Wind.wav").string(), 24000});
  // A source with no pool behind it; together with files_only the run has to do its work without a
  // database.
  sources::Database folder_search;
  auto result = run(folder_search, args);
  ::close(socket_fd);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->failed, expected);
  const auto lines = sink_.status_lines("search-sub-status");
  for (const char* line : {"Stripping Multi-Mono 100 Rain.wav", "Downsampling 100 Wind.wav"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
        << "the job's line names the file: " << line;
  }
}

TEST_F(StayingRecordsTest, AJournalFolderThatIsNotTheUsersOwnRefusesTheRun) {
  const fs::path rain = dir_.path() / "Sounds" / "Rain.wav";
  fs::create_directories(rain.parent_path());
  test_support::write_file(rain, testing::dual_mono_wav(4800));
  const auto id = static_cast<std::uint64_t>(add(rain.string(), 2, 4800));
  const fs::path real = dir_.path() / "Elsewhere";
  fs::create_directories(real);
  const fs::path linked = dir_.path() / "Linked journals";
  // The link's target is an ordinary folder of the same user, so it is the link itself that must
  // cause the refusal.
  fs::create_directory_symlink(real, linked);
  const fs::path foreign = dir_.path() / "Foreign journals";
  fs::create_directories(foreign);
  // Only root can give a folder to another user. An ordinary user gets "/" instead, which normally
  // belongs to root, so either way the case has a folder owned by someone else.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  struct Case {
    fs::path folder;
    std::string text;
  };
  const Case cases[] = {
      {linked, "The swap journal folder " + linked.string() +
                   " is not a folder of its own (a link or another kind of file), so processing was refused"},
      {root ? foreign : fs::path("/"), "The swap journal folder " +
                                           (root ? foreign : fs::path("/")).string() +
                                           " belongs to another user, so processing was refused"},
  };
  for (const auto& c : cases) {
    auto open = sources::open_source(library_.url(), false);
    ASSERT_TRUE(open);
    RunContext context{sink_, nullptr, c.folder};
    auto result = run_remove_records(
        *open, {.erase = rewrite::KeepFile{}, .dual_mono = {{id, rain.string()}}, .strip_dual_mono = true},
        context);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.text);
    // The refusal has to come before any conversion, so the listed file must still hold its
    // original bytes.
    EXPECT_EQ(test_support::read_file(rain), testing::dual_mono_wav(4800));
    EXPECT_TRUE(fs::is_empty(real)) << "nothing is written through the link";
  }
}

}  // namespace
}  // namespace velmara::process
