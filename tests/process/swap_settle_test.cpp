// Settling the swaps a run left unfinished, from each moment a run can stop at, and the clean-up
// of leftover staging files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/file_writer.h"
#include "platform/trash.h"
#include "platform/volume_paths.h"
#include "process/process_fixture.h"
#include "process/swap.h"
#include "sqlite/connection.h"
#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace velmara::process {
namespace {

namespace fs = std::filesystem;
using test_support::Bytes;

// Puts files, a database record and a journal into a state that a stopped run could leave, calls
// settle_swaps and checks what stands afterwards in the sound folder, the record, the Trash and
// the archive. Stopped builds that state, and its journal() writes the intent and lets go of the
// file before anything is settled. The old version has two channels and the new one made here has
// one, so the record's channel count tells which version it describes. Further tests cover a
// journal that cannot be written, leftovers named after process ids, and a journal folder that is
// a link.
Bytes mono_wav(std::uint32_t frames) {
  std::vector<int16_t> samples(frames, 1000);
  return test_support::riff_image(
      {{"fmt ", test_support::wav_fmt(1, 1, 48000, 16)}, {"data", test_support::pcm16(samples)}});
}

// Uses lstat, so a link would be described itself and not its target. A rename within a volume
// keeps the device and inode, which lets a moved file be matched to its recorded identity. If the
// call fails, the expectation fails and the zeroed facts are returned.
FileIdentity identity(const fs::path& path) {
  struct stat facts {};
  EXPECT_EQ(::lstat(path.c_str(), &facts), 0) << path;
  return {static_cast<std::uint64_t>(facts.st_dev), static_cast<std::uint64_t>(facts.st_ino),
          static_cast<std::uint64_t>(facts.st_size), static_cast<std::uint32_t>(facts.st_mode)};
}

// One original with its record and a whole staged mono version, journalled by a run that stopped.
struct Stopped {
  // Must stay the first member: the paths below are initialised from it in declaration order, and
  // it is destroyed after them.
  test_support::TempDir dir;
  fs::path sounds = dir.path() / "Sounds";
  fs::path journals = dir.path() / "Journals";
  fs::path archive = dir.path() / "Archive";
  fs::path library = dir.path() / "Library.sqlite";
  Bytes old_bytes = testing::dual_mono_wav(4800);
  Bytes new_bytes = mono_wav(4800);
  SwapIntent intent;

  Stopped(OriginalsAction action, const std::string& name) {
    fs::create_directories(sounds);
    intent.original = (sounds / name).string();
    // The staged file sits beside the original, hidden by a leading dot, with a process id and a
    // counter in its name: "Away.wav" gives ".Away.wav.quillon-1-0.wav".
    intent.staged = sounds / ("." + name + ".quillon-1-0.wav");
    test_support::write_file(intent.original, old_bytes);
    test_support::write_file(intent.staged, new_bytes);
    test_support::SoundminerDatabase db(library);
    test_support::SoundminerRow row;
    row.filepath = intent.original;
    // The new row's id goes into the intent, which is how the settling knows which record to
    // update.
    intent.records = {static_cast<std::uint64_t>(db.add(row))};
    intent.database = library;
    intent.action = action;
    intent.kind = SwapKind::mono;
    // Taken only after both files are written, because size and inode have to describe the files
    // as the run left them.
    intent.original_file = identity(intent.original);
    intent.staged_file = identity(intent.staged);
    // Only an archived original has a target; it repeats the original's whole path below the
    // archive folder.
    if (action == OriginalsAction::archive)
      intent.target = platform::join_without_drive(archive, intent.original);
  }
  // Writes the intent as entry 1, followed by any step lines given. The file object is local, so
  // the journal is no longer held on return; a journal still held would not be taken for settling.
  void journal(const std::string& steps = {}) {
    auto file = JournalFile::create(journals);
    ASSERT_TRUE(file) << file.error().message;
    ASSERT_TRUE(file->append(intent_line(1, intent) + steps));
  }
  // Opens a new read-only connection for each call, so it reads what has been written to the file.
  // The two dereferences rely on the query working and finding a row.
  std::int64_t channels() {
    auto db = sqlite::Connection::open(library, {.read_only = true});
    return **db->query_int("SELECT Channels FROM justinmetadata");
  }
};

TEST(SwapSettleTest, EachStoppingPointEndsWithOneWholeFileAndItsRecord) {
  enum class Stands { new_version, old_version };
  struct Case {
    const char* what;
    OriginalsAction action;
    std::function<void(Stopped&)> stop;
    Stands stands;
    std::int64_t channels;
    int trash_change = 0;  // files the settle put in the Trash (or took out of it)
  };
  // The staged file decides the direction. While it is whole, or already in place, the swap is
  // completed and the record goes to 1 channel; once it is torn or gone, the old version is
  // restored or left and the record stays at 2.
  const Case cases[] = {
      {"Trash, intent only", OriginalsAction::trash, [](Stopped&) {}, Stands::new_version, 1, 1},
      {"Archive, intent only", OriginalsAction::archive, [](Stopped&) {}, Stands::new_version, 1},
      {"Delete, intent only", OriginalsAction::erase, [](Stopped&) {}, Stands::new_version, 1},
      {"Trash, original in the Trash", OriginalsAction::trash,
       [](Stopped& s) { ASSERT_TRUE(platform::move_to_trash(s.intent.original)); }, Stands::new_version, 1},
      {"Trash, original in the Trash and the staged file torn", OriginalsAction::trash,
       [](Stopped& s) {
         ASSERT_TRUE(platform::move_to_trash(s.intent.original));
         // At 100 bytes the staged file no longer has the size recorded in its identity.
         fs::resize_file(s.intent.staged, 100);
       },
       Stands::old_version, 2, -1},
      {"Archive, linked but the step not written", OriginalsAction::archive,
       [](Stopped& s) {
         fs::create_directories(s.intent.target.parent_path());
         // The original now stands under both names with no step written, as if the run had
         // stopped right after linking. Settling must recognise this copy and not archive a second
         // one.
         ASSERT_TRUE(platform::link_file(s.intent.original, s.intent.target));
       },
       Stands::new_version, 1},
      {"Archive, linked and the staged file gone", OriginalsAction::archive,
       [](Stopped& s) {
         fs::create_directories(s.intent.target.parent_path());
         ASSERT_TRUE(platform::link_file(s.intent.original, s.intent.target));
         fs::remove(s.intent.staged);
       },
       Stands::old_version, 2},
      {"Delete, placed but the record not updated", OriginalsAction::erase,
       [](Stopped& s) { fs::rename(s.intent.staged, s.intent.original); }, Stands::new_version, 1},
  };
  // The directory iterators below throw if the folder does not exist.
  fs::create_directories(testing::trash_files());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes five letters of the description and the case's index, giving "Trash0.wav" or
    // "Archi1.wav". The Trash folder is shared by all cases, so the names must not collide there.
    Stopped stopped(c.action, std::string(c.what).substr(0, 5) + std::to_string(&c - cases) + ".wav");
    stopped.journal();
    c.stop(stopped);
    // Counted after the stop, so an original the stop already moved to the Trash is part of the
    // starting count. That is why completing such a swap expects 0 and taking the original back
    // out expects -1.
    const std::size_t trashed = std::distance(fs::directory_iterator(testing::trash_files()), {});
    settle_swaps(stopped.journals, {});

    const bool is_new = c.stands == Stands::new_version;
    EXPECT_EQ(test_support::read_file(stopped.intent.original),
              is_new ? stopped.new_bytes : stopped.old_bytes);
    EXPECT_FALSE(fs::exists(stopped.intent.staged));
    EXPECT_TRUE(fs::is_empty(stopped.journals)) << "the settled journal goes";
    EXPECT_EQ(stopped.channels(), c.channels);
    if (c.action == OriginalsAction::archive) {
      EXPECT_EQ(fs::exists(stopped.intent.target), is_new);
      if (is_new) {
        EXPECT_EQ(test_support::read_file(stopped.intent.target), stopped.old_bytes);
      }
      // Counts every file in the target's folder, so a second copy under a numbered name would
      // show up. When the old version stands, the link made in the archive has to be gone again.
      EXPECT_EQ(std::distance(fs::directory_iterator(stopped.intent.target.parent_path()), {}),
                is_new ? 1 : 0)
          << "one archived copy at most";
    }
    // Compared as signed numbers, since the change can be negative.
    EXPECT_EQ(std::distance(fs::directory_iterator(testing::trash_files()), {}),
              static_cast<std::ptrdiff_t>(trashed) + c.trash_change);
  }
}

TEST(SwapSettleTest, AFileWhoseStateCannotBeReadKeepsItsEntryForLater) {
  Stopped stopped(OriginalsAction::trash, "Away.wav");
  stopped.journal();
  const fs::path away = stopped.dir.path() / "Unplugged";
  // Moving the whole folder hides the original and the staged file at once. That must not be read
  // as a lost staged file, or the entry would be closed without its swap.
  fs::rename(stopped.sounds, away);  // the volume went away
  settle_swaps(stopped.journals, {});
  EXPECT_FALSE(fs::is_empty(stopped.journals));
  EXPECT_EQ(stopped.channels(), 2);
  fs::rename(away, stopped.sounds);
  EXPECT_EQ(test_support::read_file(stopped.intent.original), stopped.old_bytes) << "nothing was touched";
  // The same journal is enough to complete the swap once the folder is back under its old name.
  settle_swaps(stopped.journals, {});
  EXPECT_TRUE(fs::is_empty(stopped.journals));
  EXPECT_EQ(test_support::read_file(stopped.intent.original), stopped.new_bytes);
  EXPECT_EQ(stopped.channels(), 1);
}

TEST(SwapSettleTest, SwapsAreRefusedWhenTheJournalCannotBeWritten) {
  Stopped stopped(OriginalsAction::erase, "Kept.wav");
  test_support::write_file(stopped.journals, {});  // a file where the folder should be
  SwapJournal journal(stopped.journals);
  std::vector<Result<rewrite::RewriteOutcome>> results;
  results.push_back(rewrite::RewriteOutcome{1, {{stopped.intent.original, stopped.intent.staged}}});
  std::vector<RecordOutcome> outcomes;
  swap_staged_files(std::move(results), rewrite::DeleteFile{}, outcomes, journal);
  ASSERT_EQ(outcomes.size(), 1u);
  // Only the start is compared, because the text after the bracket is the cause of the failure.
  EXPECT_TRUE(
      std::get<std::string>(outcomes[0])
          .starts_with(stopped.intent.original +
                       ": couldn't record the swap in the journal, so the file was left as it was ("));
  EXPECT_EQ(test_support::read_file(stopped.intent.original), stopped.old_bytes);
  // A refused swap also clears its staged file, so no leftover stays beside the untouched
  // original.
  EXPECT_FALSE(fs::exists(stopped.intent.staged));
}

TEST(SwapSettleTest, OnlyStagingFilesOfEndedProcessesGo) {
  test_support::TempDir dir;
  // A child that exits at once supplies the id of a process that has ended. It leaves through
  // _exit so that the test program's exit handlers do not run twice, and it has to be reaped
  // before its id is used, because an unreaped child still counts as a process.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const std::string gone = std::to_string(ended);
  const std::string mine = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  // A name goes only if it is hidden, has the full marker with a numeric process id and counter,
  // and that process has ended. Process 1 runs for as long as the system does, so its file stays.
  const Case cases[] = {
      {".Rain.quillon-" + gone + "-0.wav", true},
      {"..Rain.quillon-" + gone + "-0.quillon-" + gone + "-1.wav", true},
      {".Rain.quillon-" + gone + "-7", true},
      {".Named.quillon-" + gone + "-2.wav", false},  // an unfinished entry names it
      {".Rain.quillon-" + mine + "-0.wav", false},   // this process made it
      {".Rain.quillon-1-0.wav", false},              // a running process's
      {"Rain.quillon-" + gone + "-0.wav", false},    // not hidden: a user's file
      {".Rain.quillon-" + gone + "-x.wav", false},
      {".hidden.wav", false},
      {".Library_thinned.sqlite." + gone + "-0.copy", true},  // a safety copy a killed run began
      {".Library_thinned.sqlite." + gone + "-0.copy-journal", true},
      {".Library_thinned.sqlite." + mine + "-1.copy", false},
      {".Library_thinned.sqlite.copy", false},
      {"Library_thinned.sqlite." + gone + "-0.copy", false},
  };
  for (const auto& c : cases) test_support::write_file(dir.path() / c.name, {1, 2, 3});
  // A folder with a matching name must be neither removed nor counted. The 5 below are the three
  // staging files and the two safety copies marked as removed.
  fs::create_directory(dir.path() / (".Folder.quillon-" + gone + "-0.wav"));
  EXPECT_EQ(remove_stale_staging_files(dir.path(), {dir.path() / (".Named.quillon-" + gone + "-2.wav")}), 5u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path() / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir.path() / (".Folder.quillon-" + gone + "-0.wav")));
}

TEST(SwapSettleTest, AStartClearsTheFoldersThatAStoppedRunNamed) {
  test_support::TempDir dir;
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const fs::path journals = dir.path() / "Journals";
  const fs::path sounds = dir.path() / "Sounds";
  const fs::path other = dir.path() / "Other";
  fs::create_directories(journals);
  fs::create_directories(sounds);
  fs::create_directories(other);
  const std::string staged = ".Rain.quillon-" + std::to_string(ended) + "-0.wav";
  const std::string copy = ".Library_thinned.sqlite." + std::to_string(ended) + "-0.copy";
  // Both folders get the same leftovers, so only the folder line in the journal can explain a
  // difference between them.
  for (const auto& where : {sounds, other}) {
    test_support::write_file(where / staged, {1});
    test_support::write_file(where / copy, {1});
  }
  {
    // A run that named its folder and was stopped before it swapped anything.
    auto file = JournalFile::create(journals);
    ASSERT_TRUE(file) << file.error().message;
    // The journal holds a folder line and no intent, so the clean-up cannot depend on there being
    // a swap to settle.
    ASSERT_TRUE(file->append(folder_line(sounds)));
  }
  settle_swaps(journals, {});
  EXPECT_FALSE(fs::exists(sounds / staged));
  EXPECT_FALSE(fs::exists(sounds / copy));
  EXPECT_TRUE(fs::exists(other / staged)) << "a folder no run named is not looked at";
  EXPECT_TRUE(fs::exists(other / copy));
  EXPECT_TRUE(fs::is_empty(journals));
}

TEST(SwapSettleTest, AJournalFolderThatIsALinkIsNeitherSettledNorWritten) {
  Stopped stopped(OriginalsAction::erase, "Linked.wav");
  stopped.journal();
  const fs::path linked = stopped.dir.path() / "Linked";
  // The journal behind the link is a real one with an open erase entry. Following the link would
  // replace the original, so the old bytes show that it was not followed.
  fs::create_directory_symlink(stopped.journals, linked);
  settle_swaps(linked, {});
  EXPECT_EQ(test_support::read_file(stopped.intent.original), stopped.old_bytes);
  EXPECT_FALSE(fs::is_empty(stopped.journals)) << "the journal behind the link is not taken";
  EXPECT_FALSE(JournalFile::create(linked));
}

}  // namespace
}  // namespace velmara::process
