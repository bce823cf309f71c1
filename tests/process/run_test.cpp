// The run end to end on a real database and real files: step order and lines, removal with its
// kept-file check, the file actions, the safety copy, conversions and the failures that end it.
#include "process/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "audio/split/split_mono.h"
#include "platform/folders.h"
#include "platform/volume_paths.h"
#include "process/process_fixture.h"
#include "sqlite/connection.h"
#include "support/log_capture.h"
#include "support/recording_event_sink.h"
#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace velmara::process {
namespace {

namespace fs = std::filesystem;
using test_support::SoundminerDatabase;
using testing::read_text;
using testing::write_text;

// Marks a file or folder immutable for its lifetime, so the file system refuses changes to it even
// for root (the tests run as root, for whom permission bits refuse nothing).
class Immutable {
 public:
  // Setting the flag can fail without any error reaching the caller, so a test must ask held()
  // before it relies on the refusal. It must also create the guard after every write it still
  // needs to the path, since those would be refused too.
  explicit Immutable(const fs::path& path) : path_(path) { set(true); }
  // With a copy, the first destructor to run would clear the flag while the other guard still
  // counted on it.
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  // Clears the flag so the path can be deleted again. A guard local to a test body goes before the
  // fixture's members do, so the flag is off by the time dir_ is torn down.
  ~Immutable() { set(false); }
  // False when the path could not be opened or when the file system or the process's rights
  // refused the flag. Tests skip themselves in that case, because without the flag the refusal
  // they expect would not happen.
  bool held() const { return held_; }

 private:
  // Reopens the path on each call and holds no descriptor between calls. Every failure is silent
  // and shows up as held() being false.
  void set(bool on) {
    // Read-only access is enough for the flag calls, and it still works on an immutable file,
    // which the clearing call depends on. O_NONBLOCK keeps the open from waiting for a writer
    // should the path be a named pipe.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return;
    int flags = 0;
    // The flags are read first and written back with one bit changed, because the set call
    // replaces the whole set and would otherwise drop the file's other flags.
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      // The "&& on" makes held_ mean "flag is set now": a successful clear gives true && false, so
      // held_ goes back to false.
      held_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0 && on;
    }
    ::close(fd);
  }
  fs::path path_;
  // This initializer runs before the constructor body, so the result that set(true) stores is not
  // overwritten.
  bool held_ = false;
};

// Each test gets its own instance, and with it a fresh folder, library and event sink. Tests that
// loop over many cases build a further library per case and use this one's folder and sink.
class RunTest : public ::testing::Test {
 protected:
  // library_ is built from dir_'s path, so dir_ has to be declared, and thereby constructed,
  // first.
  RunTest() : library_(dir_.path() / "Library.sqlite") {}

  // Writes the file and adds a record naming it, returning the record's id. Empty content skips
  // the write, so the record names a path with nothing behind it. Calling it twice with one path
  // gives two records of the same file.
  std::int64_t add(const fs::path& file, const std::string& content = testing::audio_text("audio")) {
    if (!content.empty()) write_text(file, content);
    return library_.add(file.string());
  }
  // Returns a handle separate from the one rows() reads with. A failed open is reported with
  // EXPECT because the ASSERT macros return without a value and do not compile in a function that
  // has to return one.
  sources::Database open() {
    auto opened = sources::open_source(library_.url(), false);
    EXPECT_TRUE(opened);
    return std::move(*opened);
  }
  // Counts over a new read-only connection, so it sees what the run committed to the original
  // library file, even after a run has moved its own handle to a safety copy. The condition is
  // pasted into the SQL as it stands, and the default "1" is true for every row. The two
  // dereferences unwrap the query's result and then the value in it.
  std::int64_t rows(const std::string& where = "1") {
    auto db = sqlite::Connection::open(library_.file(), {.read_only = true});
    return **db->query_int("SELECT COUNT(*) FROM justinmetadata WHERE " + where);
  }
  // Every call reports into the same sink_, so a test that runs more than once sees the lines of
  // all its runs together unless it clears the sink in between.
  Result<RemoveRecordsResult> run(sources::Database& database, const RemoveRecordsArgs& args) {
    RunContext context{sink_, nullptr};
    return run_remove_records(database, args, context);
  }

  // Declaration order matters: members are destroyed in reverse, so the library goes before the
  // folder its file lives in.
  test_support::TempDir dir_;
  SoundminerDatabase library_;
  test_support::RecordingEventSink sink_;
};

// Pins the chunk size through the progress lines. Chunks hold 12321 records, so they start at 0,
// 12321 and 24642, and the last one takes the remaining 5358. The percentage is the start over the
// total, cut to a whole number: 12321 / 30000 is 41.07 and shows as 41, 24642 / 30000 is 82.14 and
// shows as 82. Each line gives the count before its chunk, so there is no 30000/30000 line.
TEST_F(RunTest, RemovesRecordsInChunksAndSendsTheLinesInOrder) {
  library_.begin();
  // The recursion stops once i reaches 30001, which yields the ids 1 to 30001, one more than the
  // run is asked to remove. The extra row shows that the last, partly filled chunk does not reach
  // past the requested ids.
  library_.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30001) "
      "INSERT INTO justinmetadata (recid, FilePath) SELECT i, '/nowhere/' || i || '.wav' FROM n");
  library_.commit();
  std::vector<std::uint64_t> ids;
  for (std::uint64_t i = 1; i <= 30'000; ++i) ids.push_back(i);
  auto database = open();
  auto result = run(database, {.records = ids, .erase = rewrite::KeepFile{}});
  ASSERT_TRUE(result) << result.error().message;
  // Record 30001 is the one left.
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(result->db, library_.url());
  EXPECT_EQ(
      sink_.status_lines("search-status"),
      (std::vector<std::string>{
          "Record Removal 30 Removing Records from Database...",
          "Record Removal 0 Removing Records... 0/30000", "Record Removal 41 Removing Records... 12321/30000",
          "Record Removal 82 Removing Records... 24642/30000",
          "Final Checks 100 Records successfully removed", "Record Removal 100 Records Removed Successfully",
          "Audio File Management 70 Cleaning up....", "Final Checks 100 Success!"}));
  // Just the first and last detail lines are pinned here; what comes between them is left open.
  EXPECT_EQ(sink_.status_lines("search-sub-status").front(), "Starting 0 Nothing to report here...");
  EXPECT_EQ(sink_.status_lines("search-sub-status").back(), "Final Checks 100  Removal is complete");
}

// Five records are added and four removed, over two files that each have a second hard-linked
// name. For gone.wav every record goes, so it is trashed. For shared.wav one record stays, so
// neither of its names may be touched, though both are in the list of files to act on.
TEST_F(RunTest, TrashesRemovedFilesButNeverOneAStayingRecordUses) {
  const fs::path sounds = dir_.path() / "Sounds";
  const auto gone = add(sounds / "gone.wav");
  const auto shared_removed = add(sounds / "shared.wav");
  add(sounds / "shared.wav");  // a second record of the same file stays
  fs::create_directories(sounds / "link");
  // Hard links need an existing file, so they follow the add() that wrote it. Their records go in
  // through library_.add, which is given the path alone, rather than through add(), which would
  // write the content again.
  fs::create_hard_link(sounds / "gone.wav", sounds / "link" / "alias.wav");
  const auto alias_removed = library_.add((sounds / "link" / "alias.wav").string());
  fs::create_hard_link(sounds / "shared.wav", sounds / "link" / "shared.wav");
  const auto hard_linked = library_.add((sounds / "link" / "shared.wav").string());
  auto database = open();
  RemoveRecordsArgs args{
      .records = {static_cast<std::uint64_t>(gone), static_cast<std::uint64_t>(shared_removed),
                  static_cast<std::uint64_t>(alias_removed), static_cast<std::uint64_t>(hard_linked)},
      .erase = rewrite::TrashFile{},
      .files = {(sounds / "gone.wav").string(), (sounds / "shared.wav").string(),
                (sounds / "link" / "alias.wav").string(), (sounds / "link" / "shared.wav").string()}};
  auto result = run(database, args);
  ASSERT_TRUE(result) << result.error().message;
  // The survivor is the second record of shared.wav.
  EXPECT_EQ(rows(), 1);
  // gone.wav and alias.wav are two names of one file. The first one listed is moved to the trash
  // and the second is recognized as the same file and left in place.
  EXPECT_FALSE(fs::exists(sounds / "gone.wav"));
  EXPECT_TRUE(fs::exists(sounds / "link" / "alias.wav")) << "the same file is trashed once";
  EXPECT_EQ(read_text(sounds / "shared.wav"), testing::audio_text("audio"));
  EXPECT_TRUE(fs::exists(sounds / "link" / "shared.wav")) << "the same file as a staying record's";
  EXPECT_EQ(read_text(testing::trash_files() / "gone.wav"), testing::audio_text("audio"));
}

// The removed record's file, reached by a staying record through every spelling a path can take,
// under every action: the staying record's bytes never change.
TEST_F(RunTest, AFileAStayingRecordReachesByAnySpellingIsNeverTouched) {
  using Make = std::function<fs::path(const fs::path& cell, const fs::path& file)>;
  // Each function creates one more way to reach the file inside the cell and returns the path the
  // staying record will carry. They run after the file and the Keep folder exist, which the hard
  // link and the links placed in Keep need.
  const std::pair<const char*, Make> spellings[] = {
      {"absolute link",
       [](const fs::path& cell, const fs::path& file) {
         fs::create_symlink(file, cell / "Keep" / "alias.wav");
         return cell / "Keep" / "alias.wav";
       }},
      {"relative link",
       [](const fs::path& cell, const fs::path&) {
         // A relative link is resolved from the folder that holds it, here Keep, so
         // "../Gone/take.wav" leads to the cell's Gone folder and not to one relative to the
         // working directory.
         fs::create_symlink("../Gone/take.wav", cell / "Keep" / "alias.wav");
         return cell / "Keep" / "alias.wav";
       }},
      {"link to a link",
       [](const fs::path& cell, const fs::path& file) {
         fs::create_symlink(file, cell / "Keep" / "first.wav");
         // Two hops: second.wav leads to first.wav beside it, which leads to the file. Resolving a
         // single level would stop at first.wav and miss the match.
         fs::create_symlink("first.wav", cell / "Keep" / "second.wav");
         return cell / "Keep" / "second.wav";
       }},
      {"dot-dot, dot and doubled separators",
       [](const fs::path& cell, const fs::path&) {
         // Joined as plain text so that the dots and the doubled separator reach the database
         // unchanged. The path opens because Keep exists; the system has to enter it before "..".
         return fs::path(cell.string() + "/Keep/..//Gone/./take.wav");
       }},
      {"hard link",
       [](const fs::path& cell, const fs::path& file) {
         fs::create_hard_link(file, cell / "Keep" / "other.wav");
         return cell / "Keep" / "other.wav";
       }},
      {"symlinked folder",
       [](const fs::path& cell, const fs::path&) {
         // Here the link is a folder in the middle of the path and take.wav itself is no link, so
         // checking the last component alone would not find it.
         fs::create_directory_symlink("Gone", cell / "Linked");
         return cell / "Linked" / "take.wav";
       }},
  };
  // Six spellings times four actions gives 24 cells. KeepFile is among them, so the run's outcome
  // for the staying record is checked even where no file action is asked for.
  const std::pair<const char*, FileAction> actions[] = {
      {"Keep", rewrite::KeepFile{}},
      {"Trash", rewrite::TrashFile{}},
      {"Archive", rewrite::ArchiveFile{dir_.path() / "Archive"}},
      {"Delete", rewrite::DeleteFile{}}};
  int cells = 0;
  for (const auto& [spelling, make] : spellings) {
    for (const auto& [action_name, action] : actions) {
      const std::string where = std::string(spelling) + " x " + action_name;
      // A folder and library per cell keep the links and files of one case from being found by the
      // next. The archive folder is shared by the cells.
      const fs::path cell = dir_.path() / ("cell " + std::to_string(cells++));
      fs::create_directories(cell / "Keep");
      const fs::path file = cell / "Gone" / "take.wav";
      write_text(file, testing::audio_text("the keeper's audio"));
      SoundminerDatabase library(cell / "Library.sqlite");
      const auto removed = library.add(file.string());
      const fs::path keeper = make(cell, file);
      library.add(keeper.string());
      auto database = sources::open_source(library.url(), false);
      ASSERT_TRUE(database);
      auto result =
          run(*database,
              {.records = {static_cast<std::uint64_t>(removed)}, .erase = action, .files = {file.string()}});
      ASSERT_TRUE(result) << where << ": " << result.error().message;
      // Reads through the staying record's own path, so for the symbolic links this fails both
      // when the link is gone and when its target was moved or deleted.
      EXPECT_EQ(read_text(keeper), testing::audio_text("the keeper's audio")) << where;
      auto db = sqlite::Connection::open(library.file(), {.read_only = true});
      EXPECT_EQ(**db->query_int("SELECT COUNT(*) FROM justinmetadata"), 1) << where;
    }
  }
}

// Soundminer writes NFC, a Mac copy carries NFD: whichever spelling each record has, a file that a
// staying record names is kept, and a removed record's file is the one the disk holds.
TEST_F(RunTest, RecordsSpelledInEitherUnicodeFormReachTheSameFile) {
  // The accents here are separate combining marks: the final e with its accent is the bytes 65 CC
  // 81, against C3 A9 in the composed spelling. Both the folder and the file name differ, so a
  // byte comparison fails at each level of the path.
  const std::string decomposed = "Cre\u0300me/Cafe\u0301.wav";  // as the disk holds it
  const std::string composed = "Cr\u00e8me/Caf\u00e9.wav";
  struct Case {
    const char* name;
    std::string removed;                // the removed record's text
    std::optional<std::string> keeper;  // a staying record's text, if any
  };
  // In the third case the two records agree with each other but not with the name on disk. In the
  // fourth nobody stays, so the run has to find the file through a spelling the disk does not hold
  // and then really act on it; without that case, a run that found nothing would pass too.
  const std::vector<Case> cases = {
      {"NFC keeper, NFD removed", decomposed, composed},
      {"NFD keeper, NFC removed", composed, decomposed},
      {"one NFC text for both", composed, composed},
      {"NFC removed, nobody stays", composed, std::nullopt},
  };
  const std::pair<const char*, FileAction> actions[] = {{"Trash", rewrite::TrashFile{}},
                                                        {"Delete", rewrite::DeleteFile{}}};
  int cells = 0;
  for (const Case& c : cases) {
    for (const auto& [action_name, action] : actions) {
      const std::string where = std::string(c.name) + " x " + action_name;
      const fs::path cell = dir_.path() / ("spelled " + std::to_string(cells++));
      // The file is created under the decomposed name in every case; the cases vary just the texts
      // of the records.
      const fs::path file = cell / decomposed;
      write_text(file, testing::audio_text("the keeper's audio"));
      SoundminerDatabase library(cell / "Library.sqlite");
      const auto removed = library.add((cell / c.removed).string());
      if (c.keeper) library.add((cell / *c.keeper).string());
      auto database = sources::open_source(library.url(), false);
      ASSERT_TRUE(database);
      auto result = run(*database, {.records = {static_cast<std::uint64_t>(removed)},
                                    .erase = action,
                                    .files = {(cell / c.removed).string()}});
      ASSERT_TRUE(result) << where << ": " << result.error().message;
      // One check covers both directions: the file must exist when there is a keeper and must be
      // gone when there is none.
      EXPECT_EQ(fs::exists(file), c.keeper.has_value()) << where;
      if (c.keeper) {
        EXPECT_EQ(read_text(file), testing::audio_text("the keeper's audio")) << where;
      }
      auto db = sqlite::Connection::open(library.file(), {.read_only = true});
      EXPECT_EQ(**db->query_int("SELECT COUNT(*) FROM justinmetadata"), c.keeper ? 1 : 0) << where;
      // The staying record keeps the text it had.
      if (c.keeper) {
        // SQLite's "=" does no Unicode normalization, so a record rewritten into the other form
        // would not match and the count would be 0.
        const std::string sql =
            "SELECT COUNT(*) FROM justinmetadata WHERE FilePath = '" + (cell / *c.keeper).string() + "'";
        EXPECT_EQ(**db->query_int(sql), 1) << where;
      }
    }
  }
}

// The staying records of a large library are read in ranges of recids at once: a keeper on
// either side of every quarter of the span, and at both ends, still keeps its file.
TEST_F(RunTest, KeepersAnywhereInAWideRecidSpanKeepTheirFiles) {
  const fs::path gone = dir_.path() / "Gone";
  // The keepers name their files through this link, so their texts differ from the removed
  // records' paths and the match has to come from resolving the path.
  fs::create_directory_symlink("Gone", dir_.path() / "Linked");
  // The ids run from 1 to 400001, a distance of 400000 that divides evenly into quarters of
  // 100000.
  constexpr std::int64_t kLast = 400'001;
  std::vector<std::int64_t> keeper_ids = {1, kLast};
  for (std::int64_t quarter = 1; quarter < 4; ++quarter) {
    // Eleven ids around each inner boundary, so a range that is off by a few at either edge loses
    // a keeper. For the first quarter the middle is 1 + 400000 / 4 = 100001 and the ids run from
    // 99996 to 100006. Three boundaries and the two ends make 35 keepers.
    for (std::int64_t near = -5; near <= 5; ++near)
      keeper_ids.push_back(1 + quarter * (kLast - 1) / 4 + near);
  }
  std::vector<std::uint64_t> removed;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < keeper_ids.size(); ++i) {
    const std::string name = "take " + std::to_string(i) + ".wav";
    write_text(gone / name, testing::audio_text("kept"));
    test_support::SoundminerRow row;
    // The removed records take the ids 1000 to 1034, which lie between the first keeper at 1 and
    // the next at 99996, so no id is used twice.
    row.recid = 1'000 + static_cast<std::int64_t>(i);
    row.filepath = (gone / name).string();
    removed.push_back(static_cast<std::uint64_t>(library_.add(row)));
    files.push_back((gone / name).string());
    // The same row object is reused for the keeper, with its own id and the path through Linked.
    row.recid = keeper_ids[i];
    row.filepath = (dir_.path() / "Linked" / name).string();
    library_.add(row);
  }
  auto database = open();
  // Deletion is the strictest choice here: one missed keeper means a file that cannot be read back
  // below.
  auto result = run(database, {.records = removed, .erase = rewrite::DeleteFile{}, .files = files});
  ASSERT_TRUE(result) << result.error().message;
  for (std::size_t i = 0; i < keeper_ids.size(); ++i)
    EXPECT_EQ(read_text(gone / ("take " + std::to_string(i) + ".wav")), testing::audio_text("kept"))
        << "keeper at " << keeper_ids[i];
  EXPECT_EQ(rows(), static_cast<std::int64_t>(keeper_ids.size()));
}

// The opposite of the spelling test: here the removed record holds the link and no record names
// the target. The action applies to the link itself, because following it would take a file that
// nobody asked to remove.
TEST_F(RunTest, ARemovedRecordThatNamesALinkNeverTouchesItsTarget) {
  const std::pair<const char*, FileAction> actions[] = {
      {"Trash", rewrite::TrashFile{}},
      {"Archive", rewrite::ArchiveFile{dir_.path() / "Archive"}},
      {"Delete", rewrite::DeleteFile{}}};
  int cells = 0;
  for (const auto& [action_name, action] : actions) {
    const fs::path cell = dir_.path() / ("cell " + std::to_string(cells++));
    const fs::path target = cell / "Sounds" / "take.wav";
    write_text(target, testing::audio_text("audio nobody removed"));
    fs::create_directories(cell / "Links");
    const fs::path link = cell / "Links" / "alias.wav";
    fs::create_symlink(target, link);
    SoundminerDatabase library(cell / "Library.sqlite");
    const auto removed = library.add(link.string());
    auto database = sources::open_source(library.url(), false);
    ASSERT_TRUE(database);
    auto result =
        run(*database,
            {.records = {static_cast<std::uint64_t>(removed)}, .erase = action, .files = {link.string()}});
    ASSERT_TRUE(result) << action_name << ": " << result.error().message;
    EXPECT_EQ(read_text(target), testing::audio_text("audio nobody removed")) << action_name;
    // symlink_status does not follow links, so this also fails if the target had been replaced by
    // a link to somewhere else.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target))) << action_name;
    // exists() on the link's path would follow it and answer for the target, so the link's own
    // status is asked. For the archive action this test checks the target alone.
    if (!std::holds_alternative<rewrite::ArchiveFile>(action)) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << action_name << ": the link itself goes";
    }
  }
}

// A folder-named record (FilePath ".../TRIM/00/", no Filename, sent as ".../TRIM/00"), a named
// pipe and a link to a device: each is left as it is with a text saying what it is, and its
// record still goes; a missing file is only logged, and a regular file beside them is acted on.
// Folders, pipes, devices, files whose bytes no decoder knows, the open database with its journal
// and the application's own files are left as they are, each with one line; their records go.
TEST_F(RunTest, OnlyAudioFilesAreActedOn) {
  const std::pair<const char*, FileAction> actions[] = {
      {"Trash", rewrite::TrashFile{}},
      {"Archive", rewrite::ArchiveFile{dir_.path() / "Archive"}},
      {"Delete", rewrite::DeleteFile{}}};
  int cells = 0;
  for (const auto& [action_name, action] : actions) {
    const fs::path cell = dir_.path() / ("cell " + std::to_string(cells++));
    const fs::path trim = cell / "TRIM" / "00";
    fs::create_directories(trim);
    SoundminerDatabase library(cell / "Library.sqlite");
    for (int i = 0; i < 6; ++i) {
      write_text(trim / ("take " + std::to_string(i) + ".wav"), testing::audio_text("audio"));
      // These six records are not in the removal list. They are the rows still counted at the end,
      // and their files show that naming the folder does not act on what is inside it.
      library.add((trim / ("take " + std::to_string(i) + ".wav")).string());
    }
    const fs::path pipe = cell / "pipe.wav";
    // Opening a pipe for reading waits until a writer appears, so a run that tried to look at its
    // bytes in the ordinary way would hang here.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    const fs::path null_link = cell / "null.wav";
    fs::create_symlink("/dev/null", null_link);
    const fs::path notes = cell / "notes.wav";
    write_text(notes, "a text file named like audio");
    // The database's shared-memory file: SQLite leaves it alone in the library's rollback mode.
    const fs::path journal = library.file().string() + "-shm";
    // The content reads like audio on purpose: the file has to be spared for belonging to the open
    // database and not because its bytes were refused. The file in the application's folder below
    // is set up the same way.
    write_text(journal, testing::audio_text("a side file that reads like audio"));
    const fs::path own = platform::app_data_dir() / "kept.wav";
    write_text(own, testing::audio_text("the application's own"));
    const fs::path plain = cell / "plain.wav";
    write_text(plain, testing::audio_text("audio"));
    const fs::path missing = cell / "missing.wav";
    const fs::path loop = cell / "loop.wav";
    // A link to itself, which cannot be resolved at all. The dangling link below resolves to a
    // path where nothing exists. Both are reported as links that reach no file.
    fs::create_symlink(loop, loop);
    const fs::path dangling = cell / "dangling.wav";
    fs::create_symlink(missing, dangling);
    // The order counts: the kept files, the detail lines and the log warnings are all compared as
    // ordered lists that follow this one.
    const std::vector<std::string> files = {trim.string(),  pipe.string(),           null_link.string(),
                                            notes.string(), library.file().string(), journal.string(),
                                            own.string(),   plain.string(),          missing.string(),
                                            loop.string(),  dangling.string()};
    std::vector<std::uint64_t> records;
    for (const std::string& path : files) records.push_back(static_cast<std::uint64_t>(library.add(path)));
    auto database = sources::open_source(library.url(), false);
    ASSERT_TRUE(database);
    // The sink is shared by the three actions, so the lines of the previous round are dropped
    // before this run.
    sink_.clear();
    test_support::LogCapture log;
    auto result = run(*database, {.records = records, .erase = action, .files = files});
    ASSERT_TRUE(result) << action_name << ": " << result.error().message;
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(read_text(trim / ("take " + std::to_string(i) + ".wav")), testing::audio_text("audio"))
          << action_name;
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe))) << action_name;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(null_link))) << action_name;
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_EQ(read_text(notes), "a text file named like audio") << action_name;
    EXPECT_EQ(read_text(journal), testing::audio_text("a side file that reads like audio")) << action_name;
    EXPECT_EQ(read_text(own), testing::audio_text("the application's own")) << action_name;
    EXPECT_FALSE(fs::exists(plain)) << action_name;
    auto db = sqlite::Connection::open(library.file(), {.read_only = true});
    // Six take records plus eleven listed ones, minus the eleven removed. A record goes even when
    // its file is left where it is.
    EXPECT_EQ(**db->query_int("SELECT COUNT(*) FROM justinmetadata"), 6) << action_name;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(loop))) << action_name;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dangling))) << action_name;
    // The reply names every file left in place, one wording per reason.
    const std::string own_file = "the open database, the store or a file of the application";
    // Of the eleven paths nine are listed. plain.wav is absent because it was acted on, and
    // missing.wav because there is no file that could have been left in place.
    EXPECT_EQ(result->kept, (std::vector<KeptFile>{{trim.string(), "not a regular file"},
                                                   {pipe.string(), "not a regular file"},
                                                   {null_link.string(), "not a regular file"},
                                                   {notes.string(), "not an audio file"},
                                                   {library.file().string(), own_file},
                                                   {journal.string(), own_file},
                                                   {own.string(), own_file},
                                                   {loop.string(), "a link that reaches no file"},
                                                   {dangling.string(), "a link that reaches no file"}}))
        << action_name;
    // The two counters measure different things: removed counts all eleven records, files_acted
    // just plain.wav.
    EXPECT_EQ(result->removed, files.size()) << action_name;
    EXPECT_EQ(result->files_acted, 1u) << action_name;

    // The listed files without plain.wav, in the same order. Unlike the reply's kept list, this
    // one includes the missing file, which still gets a log warning.
    const std::vector<fs::path> refused = {trim,    pipe, null_link, notes, library.file(),
                                           journal, own,  missing,   loop,  dangling};
    std::vector<std::string> expected_details;
    std::vector<std::string> expected_warnings;
    for (const auto& path : refused) {
      // A missing file is logged but sends no line to the user, so it adds to one expected list
      // and not to the other.
      if (path == missing) {
        expected_warnings.push_back("File does not exist: " + missing.string());
        continue;
      }
      // The line for the user carries the file name alone, while the log has the whole path. For
      // the folder the name is its last part, giving "Removing Files 0 00 is not an audio file; it
      // was left as it is".
      expected_details.push_back("Removing Files 0 " + path.filename().string() +
                                 " is not an audio file; it was left as it is");
      expected_warnings.push_back(path.string() + " is not an audio file; it was left as it is");
    }
    const auto lines = sink_.status_lines("search-sub-status");
    std::vector<std::string> details;
    for (const auto& line : lines)
      if (line.find("not an audio file") != std::string::npos) details.push_back(line);
    EXPECT_EQ(details, expected_details) << action_name;
    // The count is taken after the refusals, so eleven requested paths leave one valid file.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Removing Files 10 Processing 1 valid files"),
              lines.end())
        << action_name;
    std::vector<std::string> warnings;
    // Other levels and log targets are filtered out, so the exact comparison below covers this
    // library's warnings and nothing else.
    for (const auto& entry : log.entries())
      if (entry.level == spdlog::level::warn && entry.target == "velmara_lib")
        warnings.push_back(entry.message);
    EXPECT_EQ(warnings, expected_warnings) << action_name;
    fs::remove(journal);
  }
}

// Door.R.wav has no record and is not in the request. It is taken along because the registered
// split set ties it to Door.L.wav, and no staying record names it.
TEST_F(RunTest, RemovedSplitChannelTakesItsPartnersAndArchivesUnderTheFolder) {
  const fs::path sounds = dir_.path() / "Split";
  const auto left = add(sounds / "Door.L.wav");
  write_text(sounds / "Door.R.wav", testing::audio_text("audio"));
  // The set is registered through a free function and not through the fixture, so it has to be
  // taken back by hand after the run.
  split::split_mono_set_add((sounds / "Door.L.wav").string());
  const fs::path archive = dir_.path() / "Archive";
  // Puts an older file exactly where Door.R.wav will be archived, so the run has to resolve a name
  // collision.
  write_text(platform::join_without_drive(archive, (sounds / "Door.R.wav").string()),
             testing::audio_text("older archive"));
  auto database = open();
  auto result = run(database, {.records = {static_cast<std::uint64_t>(left)},
                               .erase = rewrite::ArchiveFile{archive},
                               .files = {(sounds / "Door.L.wav").string()}});
  // Done before the first ASSERT, which would leave the test early and keep the set registered for
  // later tests in the same process.
  split::split_mono_set_remove((sounds / "Door.L.wav").string());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(fs::exists(sounds / "Door.L.wav"));
  EXPECT_FALSE(fs::exists(sounds / "Door.R.wav"));
  // The archive repeats the full source folder below its root, so files of the same name from
  // different folders do not meet.
  const fs::path archived = platform::join_without_drive(archive, sounds.string());
  EXPECT_EQ(read_text(archived / "Door.L.wav"), testing::audio_text("audio"));
  // The older archive keeps its name and content, and the newcomer takes the numbered name "Door.R
  // (2).wav". Door.L.wav had no collision and keeps its plain name.
  EXPECT_EQ(read_text(archived / "Door.R.wav"), testing::audio_text("older archive"));
  EXPECT_EQ(read_text(archived / "Door.R (2).wav"), testing::audio_text("audio"));
}

// The counterpart of the previous test: Door.R.wav now has a record that stays, and that protects
// both channels. The removed record still goes, but Door.L.wav is kept as well, since deleting it
// would leave half a set.
TEST_F(RunTest, ASplitSetOneOfWhoseChannelsAStayingRecordNamesStaysWhole) {
  const fs::path sounds = dir_.path() / "Split";
  const auto left = add(sounds / "Door.L.wav");
  add(sounds / "Door.R.wav");  // stays
  split::split_mono_set_add((sounds / "Door.L.wav").string());
  auto database = open();
  auto result = run(database, {.records = {static_cast<std::uint64_t>(left)},
                               .erase = rewrite::DeleteFile{},
                               .files = {(sounds / "Door.L.wav").string()}});
  split::split_mono_set_remove((sounds / "Door.L.wav").string());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(read_text(sounds / "Door.L.wav"), testing::audio_text("audio"));
  EXPECT_EQ(read_text(sounds / "Door.R.wav"), testing::audio_text("audio"));
}

// With clone set, the run first copies the library to a file named after it plus the tag, then
// moves the caller's database handle to that copy, so every later step changes the copy. The
// original keeps both rows and the copy has one.
TEST_F(RunTest, SafetyCopyTakesTheChangesAndTheOriginalStays) {
  const auto id = add(dir_.path() / "a.wav", "");
  add(dir_.path() / "b.wav", "");
  auto database = open();
  auto result =
      run(database, {.clone = true, .clone_tag = "thinned", .records = {static_cast<std::uint64_t>(id)}});
  ASSERT_TRUE(result) << result.error().message;
  const std::string copy = (dir_.path() / "Library_thinned.sqlite").string();
  EXPECT_EQ(result->db, "sqlite://" + copy);
  EXPECT_EQ(database.url, result->db);
  EXPECT_EQ(rows(), 2);
  auto db = sqlite::Connection::open(copy, {.read_only = true});
  EXPECT_EQ(**db->query_int("SELECT COUNT(*) FROM justinmetadata"), 1);

  // The handle now points at the copy, so a second run clones the clone and adds the tag once
  // more. An empty record list is accepted.
  auto again = run(database, {.clone = true, .clone_tag = "thinned", .records = {}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->db, "sqlite://" + (dir_.path() / "Library_thinned_thinned.sqlite").string());
  // A new handle on the original asks for the same copy name as the first run. The existing file
  // is not overwritten, the run ends with an error, and the handle stays on the original.
  auto original = open();
  auto refused = run(original, {.clone = true, .clone_tag = "thinned", .records = {}});
  EXPECT_EQ(refused.error().message,
            "Failed to create database clone: Target database already exists: " + copy);
  EXPECT_EQ(original.url, library_.url());
}

// Two ways for the removal step to fail: with no connection at all, and with one that may not
// write. The second gets the PERMISSION_ERROR prefix at the very start of the message, ahead of
// the step's own text, so a caller can recognize it by its beginning.
TEST_F(RunTest, FailuresThatEndTheRun) {
  // A folder search has a label in place of a database address and no pool. Asking it to remove a
  // record is therefore an error, which is returned and also sent as the last status line.
  sources::Database folder;
  folder.url = "Folder Search";
  auto no_pool = run(folder, {.records = {1}});
  EXPECT_EQ(no_pool.error().message,
            "Failed to remove records: error with configuration: No database connection available");
  EXPECT_EQ(sink_.status_lines("search-status").back(),
            "Record Removal 100 Failed to remove records: error with configuration: No database connection "
            "available");

  sources::Database read_only;
  read_only.url = library_.url();
  // The Database is put together by hand to pair the real library's address with a pool that was
  // opened read-only.
  read_only.pool = *sources::open_source_pool(library_.file().string(), true);
  auto refused = run(read_only, {.records = {1}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("PERMISSION_ERROR: Failed to remove records: "))
      << refused.error().message;
}

TEST_F(RunTest, SafetyCopyIntoARefusingFolderCarriesThePermissionPrefix) {
  const auto id = add(dir_.path() / "a.wav", "");
  auto database = open();
  // The record and the database handle come first, because an immutable folder accepts no new
  // entries. The copy is a new file in this folder, so creating it is what gets refused.
  Immutable folder(dir_.path());
  if (!folder.held()) GTEST_SKIP() << "this file system has no immutable flag";
  auto refused =
      run(database, {.clone = true, .clone_tag = "thinned", .records = {static_cast<std::uint64_t>(id)}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with(
      "PERMISSION_ERROR: Failed to create database clone: Cannot write to target directory "))
      << refused.error().message;
  // Just the line announcing the copy was sent. Failures of other kinds do send a closing status
  // line, as the missing connection in the test above shows.
  EXPECT_EQ(sink_.status_lines("search-status"),
            (std::vector<std::string>{"Database Cloning 20 Creating Safety Copy of Current Database..."}))
      << "no status line for an access-rights failure";
  // The handle moves to the copy after the copy succeeds, so a failed one leaves it on the
  // original.
  EXPECT_EQ(database.url, library_.url());
  EXPECT_EQ(rows(), 1) << "nothing after the copy ran";
}

// The file that can be trashed stands between two that cannot, which shows both that the run goes
// on after a failure and that it returns the first error and not the last. The records are removed
// before the files are tried, and a file failure does not bring them back.
TEST_F(RunTest, TrashRefusedByTheFileSystemCarriesThePermissionPrefix) {
  const fs::path sounds = dir_.path() / "Sounds";
  const auto first = add(sounds / "first.wav");
  const auto free = add(sounds / "free.wav");
  const auto second = add(sounds / "second.wav");
  auto database = open();
  // The flag refuses moving or deleting the file itself, while the folder stays writable, so
  // free.wav can still leave it.
  Immutable held_first(sounds / "first.wav");
  Immutable held_second(sounds / "second.wav");
  if (!held_first.held() || !held_second.held()) GTEST_SKIP() << "this file system has no immutable flag";
  test_support::LogCapture log;
  auto refused =
      run(database, {.records = {static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(free),
                                 static_cast<std::uint64_t>(second)},
                     .erase = rewrite::TrashFile{},
                     .files = {(sounds / "first.wav").string(), (sounds / "free.wav").string(),
                               (sounds / "second.wav").string()}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("PERMISSION_ERROR: Failed to delete files: "))
      << refused.error().message;
  EXPECT_NE(refused.error().message.find("first.wav"), std::string::npos) << "the first failure is returned";
  EXPECT_EQ(rows(), 0) << "the removal before the file step stays done";
  EXPECT_EQ(read_text(sounds / "first.wav"), testing::audio_text("audio"));
  EXPECT_EQ(read_text(sounds / "second.wav"), testing::audio_text("audio"));
  EXPECT_FALSE(fs::exists(sounds / "free.wav")) << "every path is tried";
  std::vector<std::string> logged;
  for (const auto& entry : log.entries())
    if (entry.message.starts_with("Failed to move files to trash: ")) logged.push_back(entry.message);
  // Checked with ASSERT because the next line reads the second entry.
  ASSERT_EQ(logged.size(), 2u) << "each failure is logged";
  EXPECT_NE(logged[1].find("second.wav"), std::string::npos) << logged[1];
  const auto status = sink_.status_lines("search-status");
  // The success line must be missing: the run ended with an error, though one of the three files
  // did go to the trash.
  EXPECT_EQ(std::find(status.begin(), status.end(), "Final Checks 100 Success!"), status.end());
}

// The database has no pool, so this passes just when the run, told files_only, converts and trims
// without reaching for a connection. The dual-mono originals get no action of their own here and
// land in the trash, while the trim originals are set to be deleted.
TEST_F(RunTest, FolderSearchConvertsFilesWithoutTouchingAnyDatabase) {
  const fs::path wav = dir_.path() / "Folder" / "Stereo.wav";
  fs::create_directories(wav.parent_path());
  test_support::write_file(wav, testing::dual_mono_wav(48000));
  const fs::path tight = dir_.path() / "Folder" / "Tone.wav";
  test_support::write_file(tight, testing::padded_tone_wav(24000));
  sources::Database folder;
  folder.url = "Folder Search";
  // Two ids name the same file. It is converted once, and both ids are reported as converted.
  auto result = run(folder, {.dual_mono = {{11, wav.string()}, {12, wav.string()}},
                             .strip_dual_mono = true,
                             .files_only = true,
                             .trims = {{13, tight.string()}},
                             .trim_originals = rewrite::DeleteFile{}});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->converted, (std::vector<std::uint64_t>{11, 12}));
  ASSERT_EQ(result->trimmed.size(), 1u);
  EXPECT_EQ(result->trimmed[0].id, 13u);
  EXPECT_LT(result->trimmed[0].seconds, 2.0);
  // The streamed part is evaluated when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(result->failed.empty()) << result->failed.front();
  EXPECT_EQ(result->db, "Folder Search");
  auto mono = test_support::read_file(wav);
  // Byte 22 is the low byte of the channel count in a plain WAV header: 12 bytes of RIFF header, 8
  // of chunk header and 2 of format tag come before it.
  EXPECT_EQ(mono[22], 1) << "one channel now";
  // The original in the trash still has its full two-channel size, so it was moved there before or
  // apart from the rewrite.
  EXPECT_EQ(read_text(testing::trash_files() / "Stereo.wav").size(), testing::dual_mono_wav(48000).size());
}

// One file qualifies and the other does not. The refusal does not end the run: it becomes an entry
// in failed that begins with the file's path, and the first file's record is still updated.
TEST_F(RunTest, ConversionsUpdateTheirRecordsAndMarkThemDirty) {
  const fs::path wav = dir_.path() / "Sounds" / "Stereo.wav";
  fs::create_directories(wav.parent_path());
  test_support::write_file(wav, testing::dual_mono_wav(4800));
  const auto converted = library_.add(wav.string());
  const fs::path other = dir_.path() / "Sounds" / "Other.wav";
  test_support::write_file(other, test_support::stereo_wav(4800));
  const auto refused = library_.add(other.string());
  auto database = open();
  auto result = run(database, {.dual_mono = {{static_cast<std::uint64_t>(converted), wav.string()},
                                             {static_cast<std::uint64_t>(refused), other.string()}},
                               .strip_dual_mono = true,
                               .dual_mono_originals = rewrite::DeleteFile{}});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->converted, (std::vector<std::uint64_t>{static_cast<std::uint64_t>(converted)}));
  ASSERT_EQ(result->failed.size(), 1u);
  EXPECT_TRUE(result->failed[0].starts_with(other.string() + ": ")) << result->failed[0];
  // The converted record now has one channel and is marked dirty. The refused one keeps its two
  // channels and stays unmarked, so a failure leaves no trace in the database.
  EXPECT_EQ(rows("Channels = 1 AND _Dirty = 1"), 1);
  EXPECT_EQ(rows("Channels = 2 AND _Dirty = 0"), 1);
  auto status = sink_.status_lines("search-status");
  // The count covers converted records alone, 1 of the 2 requested.
  EXPECT_NE(std::find(status.begin(), status.end(), "Stripping Multi-Mono 100 Updated 1 records to mono"),
            status.end());
}

// Many records may name one file: the file is converted in a single job and then each record is
// updated.
TEST_F(RunTest, RecordsOfOneConvertedFileUpdateInChunksOfAThousand) {
  const fs::path wav = dir_.path() / "Sounds" / "Stereo.wav";
  fs::create_directories(wav.parent_path());
  test_support::write_file(wav, testing::dual_mono_wav(4800));
  std::vector<rewrite::DualMono> entries;
  // A single transaction around the 2500 inserts; otherwise SQLite would commit every row by
  // itself, which is far slower.
  library_.begin();
  for (int i = 0; i < 2500; ++i)
    entries.push_back({static_cast<std::uint64_t>(library_.add(wav.string())), wav.string()});
  library_.commit();
  auto database = open();
  auto result =
      run(database,
          {.dual_mono = entries, .strip_dual_mono = true, .dual_mono_originals = rewrite::DeleteFile{}});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->converted.size(), 2500u) << "one job, its ids reported together";
  EXPECT_EQ(rows("Channels = 1 AND _Dirty = 1"), 2500);
  std::vector<std::string> updates;
  // Keeps the update lines and the closing line, so other progress text of the conversion does not
  // disturb the exact comparison.
  for (const auto& line : sink_.status_lines("search-status"))
    if (line.starts_with("Updating Channel Metadata") || line.starts_with("Stripping Multi-Mono 100"))
      updates.push_back(line);
  // Chunks of 1000, 1000 and 500. The count is given after each chunk, so the first line reads
  // 1000 of 2500, or 40 percent, and the last reaches 100. The removal lines differ in this: they
  // count from the start of a chunk and begin at 0.
  EXPECT_EQ(updates,
            (std::vector<std::string>{"Updating Channel Metadata 40 Updating Channel Metadata: 1000/2500",
                                      "Updating Channel Metadata 80 Updating Channel Metadata: 2000/2500",
                                      "Updating Channel Metadata 100 Updating Channel Metadata: 2500/2500",
                                      "Stripping Multi-Mono 100 Updated 2500 records to mono"}));
}

// Both channels have content that could be converted, so the refusal comes from the records:
// Rain.R.wav belongs to a record outside the request. Converting one channel would leave the set
// uneven, so the whole set is refused and reported as one failure, and the run itself still
// succeeds.
TEST_F(RunTest, SplitSetWhosePartnerStaysIsLeftAlone) {
  const fs::path sounds = dir_.path() / "Split";
  fs::create_directories(sounds);
  test_support::write_file(sounds / "Rain.L.wav", testing::dual_mono_wav(4800));
  test_support::write_file(sounds / "Rain.R.wav", testing::dual_mono_wav(4800));
  const auto left = library_.add((sounds / "Rain.L.wav").string());
  library_.add((sounds / "Rain.R.wav").string());
  split::split_mono_set_add((sounds / "Rain.L.wav").string());
  auto database = open();
  auto result =
      run(database, {.dual_mono = {{static_cast<std::uint64_t>(left), (sounds / "Rain.L.wav").string()}},
                     .strip_dual_mono = true,
                     .dual_mono_originals = rewrite::DeleteFile{}});
  split::split_mono_set_remove((sounds / "Rain.L.wav").string());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->converted.empty());
  ASSERT_EQ(result->failed.size(), 1u);
  EXPECT_NE(result->failed[0].find("its split partner " + (sounds / "Rain.R.wav").string() +
                                   " belongs to a record that stays (split set left as it was)"),
            std::string::npos)
      << result->failed[0];
  // Whole files are compared, so even a rewritten header would be noticed in either channel.
  EXPECT_EQ(test_support::read_file(sounds / "Rain.L.wav"), testing::dual_mono_wav(4800));
  EXPECT_EQ(test_support::read_file(sounds / "Rain.R.wav"), testing::dual_mono_wav(4800));
  // Neither record was updated or marked dirty, including the one whose conversion was requested.
  EXPECT_EQ(rows("Channels = 2 AND _Dirty = 0"), 2);
}

}  // namespace
}  // namespace velmara::process
