// Move, export, import and reset of the store in use: what they refuse, what they leave in the
// slot and on disk, and what a failure leaves behind.
#include "store/store_transfers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "store/store_files.h"
#include "store/store_open.h"
#include "store_fixture.h"
#include "support/log_capture.h"

namespace velmara::store::testing {
namespace {

namespace fs = std::filesystem;

// Runs move, export, import and reset against a real store that starts each test with 300 rows. A
// test looks at the returned value or message, at the path in the slot, and at rows counted
// through a separate connection to that path. Refused and failed operations must leave the old
// store in use with its rows, so the same few checks return after them. Two tests repeat an
// operation with a fault plan whose number rises until no fault fires, and one compares the logged
// states with the expected sequence.
class StoreTransfersTest : public StoreTest {
 protected:
  void SetUp() override {
    // Opening comes first because it creates the tables that add_rows inserts into.
    open_default_store();
    add_rows(default_store(), 300);
  }
  std::int64_t open_store_rows() {
    auto path = state.path();
    // A function that returns a value cannot use ASSERT_TRUE, so an empty slot is reported here
    // and -1 then fails the caller's comparison as well.
    EXPECT_TRUE(path);
    return path ? row_count(*path) : -1;
  }
};

TEST_F(StoreTransfersTest, MoveCarriesTheRowsAndLeavesNothingBehind) {
  fs::path target = make_folder("elsewhere");
  // With both flags off the target must not hold a store yet. Later tests set the first flag to
  // switch to an existing store and the second to replace it; an empty folder value means the
  // default folder.
  auto moved = move_saved_data(context, MoveRequest{target, false, false});
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->path, (target / "velmara.sqlite").string());
  EXPECT_FALSE(moved->is_default);
  EXPECT_EQ(state.path(), target / "velmara.sqlite");
  EXPECT_EQ(open_store_rows(), 300);
  // The lock file and SQLite's own side files have to go along with the database, or the old
  // folder would still look used.
  for (const char* suffix : {"", "-wal", "-shm", "-migrate"}) {
    EXPECT_FALSE(fs::exists(side_file(default_store(), suffix))) << suffix;
  }
  EXPECT_EQ(read_location_file(context), target);

  // And back to the default folder: the location file goes away.
  moved = move_saved_data(context, MoveRequest{std::nullopt, false, false});
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_TRUE(moved->is_default);
  EXPECT_FALSE(fs::exists(app_dir() / "velmara-location.txt"));
  EXPECT_EQ(open_store_rows(), 300);
}

TEST_F(StoreTransfersTest, MoveRefusals) {
  fs::path occupied = make_folder("occupied");
  // Opening the stream creates the file, and its presence is enough for the folder to count as
  // taken.
  std::ofstream(occupied / "velmara.sqlite") << "";
  std::ofstream(root_ / "plain-file") << "";
  // The first two cases also name the occupied folder but expect the message about the running
  // work, which fixes the order: flags are checked before the folder.
  struct Case {
    MoveRequest request;
    bool search;
    bool transfer;
    std::string error;
  } cases[] = {
      {{occupied, false, false},
       true,
       false,
       "A search is running. Move the saved audio data once it has finished."},
      {{occupied, false, false},
       false,
       true,
       "An import or export is running. Move the saved audio data once it has finished."},
      {{root_ / "plain-file", false, false},
       false,
       false,
       (root_ / "plain-file").string() + " is not a folder"},
      {{root_ / "nowhere", false, false}, false, false, (root_ / "nowhere").string() + " is not a folder"},
      {{occupied, false, false}, false, false, occupied.string() + " already has saved audio data"},
      {{root_ / "bad\xFFname", false, false},
       false,
       false,
       "The folder name " + (root_ / "bad\xFFname").string() +
           " isn't valid UTF-8 text; choose or rename the folder"},
  };
  for (const auto& c : cases) {
    // Both flags are set afresh for each case, so none carries over to the next.
    search_running = c.search;
    transfer_running = c.transfer;
    auto moved = move_saved_data(context, c.request);
    ASSERT_FALSE(moved) << c.error;
    EXPECT_EQ(moved.error().message, c.error);
    EXPECT_EQ(state.path(), default_store());
    EXPECT_EQ(open_store_rows(), 300);
  }
}

TEST_F(StoreTransfersTest, MoveSwitchesToAnExistingStoreOrReplacesIt) {
  fs::path other = make_folder("other");
  {
    // Opening and migrating gives the file its tables; the pool is closed again so that the move
    // finds a store nobody is using.
    auto made = open_pool_and_migrate(other / "velmara.sqlite");
    ASSERT_TRUE(made);
    close_and_wait(made->pool);
  }
  // Starting at 1000 keeps these paths apart from the fixture's 0 to 299, and the count of 5 tells
  // which store is open.
  add_rows(other / "velmara.sqlite", 5, 1000);
  auto moved = move_saved_data(context, MoveRequest{other, true, false});
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(open_store_rows(), 5);
  EXPECT_EQ(row_count(default_store()), 300) << "the old file stays where it was";

  // Back home, replacing the file there: it goes to the Trash and the open store moves over.
  moved = move_saved_data(context, MoveRequest{std::nullopt, false, true});
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(state.path(), default_store());
  EXPECT_EQ(open_store_rows(), 5);
  ASSERT_FALSE(trashed.empty());
  // The file replaced is the 300-row store left in the default folder by the first move.
  EXPECT_EQ(trashed.front(), default_store());
}

TEST_F(StoreTransfersTest, MoveThatCannotStoreTheLocationKeepsTheOldStore) {
  fs::path target = make_folder("target");
  // The location file cannot be written: a folder stands in its way.
  fs::create_directories(app_dir() / "velmara-location.txt" / "blocker");
  auto moved = move_saved_data(context, MoveRequest{target, false, false});
  ASSERT_FALSE(moved);
  EXPECT_EQ(state.path(), default_store());
  EXPECT_EQ(open_store_rows(), 300);
  // The move has to take back what it had already put in the target, or a later move there would
  // be refused as occupied.
  EXPECT_FALSE(fs::exists(target / "velmara.sqlite"));
}

TEST_F(StoreTransfersTest, ExportWritesACompleteCopyAndReopensTheStore) {
  fs::path destination = root_ / "backup.sqlite";
  // The old content is not a database, so the row count below can only come from a full
  // replacement.
  std::ofstream(destination) << "previous";
  auto size = export_saved_data(context, destination);
  ASSERT_TRUE(size) << size.error().message;
  EXPECT_EQ(*size, fs::file_size(destination));
  EXPECT_EQ(row_count(destination), 300);
  // SQLite answers "ok" only when it finds no damage, so this covers the structure of the copy
  // beyond its row count.
  EXPECT_EQ(query_text(destination, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(open_store_rows(), 300);
  EXPECT_FALSE(transfer_running);
  EXPECT_EQ(sink.events.front().done, 0u);
  EXPECT_EQ(sink.events.back().done, sink.events.back().total);
}

// The states the log names: the store is taken out only to be copied or merged, and put back in
// use on every way out, a cancelled or failed one too.
TEST_F(StoreTransfersTest, ATransferPassesItsStatesInOrderOnEveryWayOut) {
  fs::path other = root_ / "other.sqlite";
  {
    auto made = open_pool_and_migrate(other);
    ASSERT_TRUE(made);
    close_and_wait(made->pool);
  }
  // A block of one letter lacks the SQLite file header, so the import fails on the content and not
  // on a missing file.
  std::ofstream(root_ / "not-a-db.sqlite") << std::string(4096, 'z');
  struct Case {
    std::string name;
    std::function<bool()> transfer;
    std::vector<std::string> states;
  };
  // The failed import still passes "taken out" and "merging", so its error arises after the store
  // has left the slot and the way back is exercised. The refused export goes straight to "idle":
  // its destination is rejected before the store is touched.
  const std::vector<Case> cases = {
      {"export",
       [&] { return export_saved_data(context, root_ / "backup.sqlite").has_value(); },
       {"running", "taken out", "copying", "back in use", "idle"}},
      {"import",
       [&] { return import_saved_data(context, other).has_value(); },
       {"running", "taken out", "merging", "back in use", "idle"}},
      {"failed import",
       [&] { return import_saved_data(context, root_ / "not-a-db.sqlite").has_value(); },
       {"running", "taken out", "merging", "back in use", "idle"}},
      {"refused export",
       [&] { return export_saved_data(context, default_store()).has_value(); },
       {"running", "idle"}},
  };
  for (const Case& c : cases) {
    // Each case gets its own capture, so the states of one transfer do not run into the next.
    test_support::LogCapture log;
    // The name carries the expected result: one word such as "import" must succeed, while a name
    // with a space such as "failed import" must fail.
    EXPECT_EQ(c.transfer(), c.name.find(' ') == std::string::npos) << c.name;
    std::vector<std::string> states;
    // The prefix "transfer: " is 10 characters long, so "transfer: copying" is recorded as
    // "copying".
    for (const auto& entry : log.entries())
      if (entry.message.starts_with("transfer: ")) states.push_back(entry.message.substr(10));
    EXPECT_EQ(states, c.states) << c.name;
    // The successful import adds nothing because the other store was migrated but never filled, so
    // 300 holds for all cases.
    EXPECT_EQ(open_store_rows(), 300) << c.name;
  }
}

TEST_F(StoreTransfersTest, ExportRefusesTheStoreAndItsSideFiles) {
  // The link has a different path but leads to the same file, so comparing path text alone would
  // let the export overwrite the store.
  fs::create_symlink(default_store(), root_ / "alias.sqlite");
  for (const fs::path& destination :
       {default_store(), fs::path(root_ / "alias.sqlite"), side_file(default_store(), "-wal"),
        side_file(default_store(), "-shm"), side_file(default_store(), "-migrate"),
        side_file(default_store(), "-journal")}) {
    auto exported = export_saved_data(context, destination);
    ASSERT_FALSE(exported) << destination;
    EXPECT_EQ(exported.error().message, "That's the saved audio data itself. Choose another name or folder.");
    EXPECT_FALSE(transfer_running);
  }
  EXPECT_EQ(open_store_rows(), 300);
}

TEST_F(StoreTransfersTest, CancelledOrFailedExportKeepsThePreviousFile) {
  fs::path destination = root_ / "backup.sqlite";
  std::ofstream(destination) << "previous";
  // A cancel set while the copy runs: the guard clears stale cancels, so set it from the sink.
  struct CancellingSink : RecordingSink {
    // The sink holds a pointer to the fixture's flag, which must be set before the sink is put
    // into the context.
    std::atomic<bool>* flag;
    void emit(std::string_view event, const Json& payload) override {
      // The base call still records the event; the cancel is raised from inside the export's own
      // progress report, hence while it is running.
      RecordingSink::emit(event, payload);
      *flag = true;
    }
  } cancelling;
  cancelling.flag = &transfer_cancelled;
  context.events = &cancelling;
  auto exported = export_saved_data(context, destination);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().message, "Cancelled");
  std::ifstream in(destination);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "previous");
  // The two entries are "appdata" and "backup.sqlite"; the media folder is never created, and the
  // Trash folder appears only when something is trashed.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 2)
      << "no staging file is left behind";
  EXPECT_EQ(open_store_rows(), 300);
  EXPECT_FALSE(transfer_running);

  // With the plain sink back, no event raises the cancel flag, so the next failure comes from the
  // missing folder.
  context.events = &sink;
  exported = export_saved_data(context, root_ / "no-such-folder" / "backup.sqlite");
  ASSERT_FALSE(exported);
  // rfind with position 0 tests for a prefix; the system's reason after it is left open.
  EXPECT_EQ(exported.error().message.rfind(
                "couldn't export to " + (root_ / "no-such-folder" / "backup.sqlite").string(), 0),
            0u);
}

TEST_F(StoreTransfersTest, ExportWithoutAStore) {
  // This does the destructor's work early; the destructor then finds an empty slot and skips the
  // close.
  if (auto store = state.replace(std::nullopt)) close_and_wait(store->pool);
  auto exported = export_saved_data(context, root_ / "x.sqlite");
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().message, "Saved audio data isn't available");
  EXPECT_FALSE(transfer_running);
}

TEST_F(StoreTransfersTest, ExportRefusesADeviceAFifoALinkOrAFolderAndKeepsThem) {
  // Run as root, an export to /dev/null used to replace the device node with a regular file.
  std::ofstream(root_ / "linked") << "someone else's";
  fs::create_symlink(root_ / "linked", root_ / "link.sqlite");
  // Opening a FIFO for writing can block until a reader appears, so an export that opened it
  // directly could hang here.
  ASSERT_EQ(::mkfifo((root_ / "fifo.sqlite").c_str(), 0600), 0);
  fs::create_directory(root_ / "folder.sqlite");
  struct Case {
    fs::path destination;
    std::string cause;
  };
  for (const Case& c :
       {Case{"/dev/null", "Not a regular file"}, Case{root_ / "fifo.sqlite", "Not a regular file"},
        Case{root_ / "link.sqlite", "Is a symbolic link"}, Case{root_ / "folder.sqlite", "Is a directory"}}) {
    auto exported = export_saved_data(context, c.destination);
    ASSERT_FALSE(exported) << c.destination;
    EXPECT_EQ(exported.error().message, "couldn't replace " + c.destination.string() + ": " + c.cause);
    EXPECT_FALSE(transfer_running);
  }
  struct stat facts {};
  // lstat describes the node itself without following a link, so a link put in place of the device
  // would show up too.
  ASSERT_EQ(::lstat("/dev/null", &facts), 0);
  EXPECT_TRUE(S_ISCHR(facts.st_mode));
  EXPECT_TRUE(fs::is_symlink(root_ / "link.sqlite"));
  std::ifstream linked(root_ / "linked");
  // The link's target is checked as well, since writing through the link would have kept the link
  // but changed this file.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(linked), {}), "someone else's");
  // The five entries are "appdata", "linked", "link.sqlite", "fifo.sqlite" and "folder.sqlite".
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 5)
      << "no staged copy left";
  EXPECT_EQ(open_store_rows(), 300);
}

TEST_F(StoreTransfersTest, EveryFailedWriteOfAnExportKeepsThePreviousFile) {
  fs::path destination = root_ / "backup.sqlite";
  // A staged copy that an interrupted export left beside the destination goes at the next one.
  std::ofstream(root_ / ".backup.sqlite.export-a1B2c3") << "stale";
  // This name looks like a staged copy but belongs to no export to "backup.sqlite", so clean-up
  // must go by the destination's name and not by ".export-" alone.
  std::ofstream(root_ / ".notes.export-kept") << "a user's file";
  // Starting at true lets the first trial run. Each trial uses the next n, and the loop ends after
  // the first plan that did not fire, which is the trial without a fault.
  bool fired = true;
  std::uint64_t n = 1;
  for (; fired; ++n) {
    SCOPED_TRACE(n);
    // Each trial starts from the old content again, because an earlier one may have replaced it
    // with an exported store.
    std::ofstream(destination, std::ios::trunc) << "previous";
    platform::FaultPlan plan(n);
    context.write_faults = &plan;
    auto exported = export_saved_data(context, destination);
    // The plan lives only for this pass of the loop, so the context must not keep pointing to it.
    context.write_faults = nullptr;
    fired = plan.fired();
    // The stale copy exists only before the first trial, so it has to be gone after that one even
    // if its export failed.
    EXPECT_FALSE(fs::exists(root_ / ".backup.sqlite.export-a1B2c3"));
    EXPECT_TRUE(fs::exists(root_ / ".notes.export-kept"));
    // The three entries are "appdata", "backup.sqlite" and the user's ".notes.export-kept"; a
    // fourth would be a staged copy left by the failed write.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 3);
    EXPECT_EQ(open_store_rows(), 300);
    EXPECT_FALSE(transfer_running);
    // Success is accepted even when a fault fired, provided that the destination is the complete
    // copy; otherwise it must still hold the old content.
    if (exported) {
      EXPECT_EQ(row_count(destination), 300);
      continue;
    }
    EXPECT_EQ(exported.error().message.rfind("couldn't ", 0), 0u) << exported.error().message;
    std::ifstream in(destination);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "previous");
  }
  // n rises once more after the last trial, so a plan that never fires would end at 2. More than 3
  // means that at least two trials had a fault.
  EXPECT_GT(n, 3u);
}

TEST_F(StoreTransfersTest, MoveWithReplaceToTheCurrentFolderThroughALinkKeepsTheLiveStore) {
  // The folder is the store's own, reached by another name: it used to be trashed as "another" store.
  fs::create_directory_symlink(app_dir(), root_ / "via-link");
  // Replace is on, so a check by path text would see an occupied folder and trash the store that
  // is in use.
  auto moved = move_saved_data(context, MoveRequest{root_ / "via-link", false, true});
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_TRUE(trashed.empty());
  // The slot keeps the original spelling of the path, not the one through the link.
  EXPECT_EQ(state.path(), default_store());
  EXPECT_EQ(open_store_rows(), 300);
  EXPECT_EQ(row_count(default_store()), 300);
}

TEST_F(StoreTransfersTest, EveryFailedWriteOfAMoveAcrossVolumesKeepsTheOldStore) {
  fs::path target = make_folder("elsewhere");
  bool fired = true;
  std::uint64_t n = 1;
  for (; fired; ++n) {
    SCOPED_TRACE(n);
    // The leftover is put back for each trial, so its removal is checked for every position of the
    // fault.
    std::ofstream(target / "velmara.sqlite-moving") << "left by an interrupted move";
    platform::FaultPlan plan(n);
    // Both folders lie under the same root, so the plan has to ask for the route across volumes.
    plan.other_volume = true;
    context.write_faults = &plan;
    auto moved = move_saved_data(context, MoveRequest{target, false, false});
    context.write_faults = nullptr;
    fired = plan.fired();
    EXPECT_FALSE(fs::exists(target / "velmara.sqlite-moving"));
    if (moved) {
      // Done (a failed sync of a folder after the rename does not undo it); move back for the next trial.
      EXPECT_EQ(state.path(), target / "velmara.sqlite");
      EXPECT_EQ(open_store_rows(), 300);
      EXPECT_FALSE(fs::exists(default_store()));
      // No fault plan is set at this point, so the way back runs undisturbed. It is asserted
      // because the next trial needs the store in the default folder again.
      ASSERT_TRUE(move_saved_data(context, MoveRequest{std::nullopt, false, false}));
      continue;
    }
    EXPECT_EQ(moved.error().message.rfind("could not move saved audio data to " + target.string(), 0), 0u)
        << moved.error().message;
    EXPECT_EQ(state.path(), default_store());
    EXPECT_EQ(open_store_rows(), 300);
    // Neither a half copy nor a side file may stay, since the next trial moves to this same
    // folder.
    EXPECT_TRUE(fs::is_empty(target));
  }
  EXPECT_GT(n, 3u);
}

TEST_F(StoreTransfersTest, ImportAddsTheRowsItLacksAndReportsTheFileCount) {
  fs::path other = root_ / "other.sqlite";
  {
    auto made = open_pool_and_migrate(other);
    ASSERT_TRUE(made);
    close_and_wait(made->pool);
  }
  add_rows(other, 50, 280);  // 20 shared, 30 new
  auto imported = import_saved_data(context, other);
  ASSERT_TRUE(imported) << imported.error().message;
  // This is the number of files in the imported store, not the number added. Indexes 280 to 329
  // meet the fixture's 0 to 299, so 20 are known already and 300 + 30 gives 330.
  EXPECT_EQ(imported->files, 50u);
  EXPECT_EQ(open_store_rows(), 330);
  EXPECT_EQ(sink.events.back().done, 1000u);
  EXPECT_EQ(sink.events.back().total, 1000u);
  // WAL mode is recorded in the database file, so a separate connection can tell that the merge
  // did not leave another mode behind.
  EXPECT_EQ(query_text(default_store(), "PRAGMA journal_mode"), "wal");
  EXPECT_FALSE(transfer_running);
}

TEST_F(StoreTransfersTest, ImportRefusals) {
  auto imported = import_saved_data(context, root_ / "missing.sqlite");
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().message,
            "couldn't read " + (root_ / "missing.sqlite").string() + ": No such file or directory");
  EXPECT_EQ(open_store_rows(), 300);

  // The extra "." makes the text differ from the slot's path while the file is the same.
  imported = import_saved_data(context, app_dir() / "." / "velmara.sqlite");
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().message, "That's the saved audio data Velmara is using now.");

  std::ofstream(root_ / "not-a-db.sqlite") << std::string(4096, 'z');
  imported = import_saved_data(context, root_ / "not-a-db.sqlite");
  ASSERT_FALSE(imported);
  // A file that turns out not to be a database must not cost the store its rows or its place in
  // the slot.
  EXPECT_EQ(open_store_rows(), 300);
  EXPECT_FALSE(transfer_running);
}

TEST_F(StoreTransfersTest, LargeImportClearsTheOldImportCopyButNeverTheChosenFile) {
  // The chosen file has the name of the "-import" copy an earlier version left behind; it is
  // a real store grown (sparsely) past the large-file size, with a stale "-shm" beside it.
  fs::path chosen = side_file(default_store(), "-import");
  {
    auto made = open_pool_and_migrate(chosen);
    ASSERT_TRUE(made);
    close_and_wait(made->pool);
  }
  add_rows(chosen, 50, 280);
  // The checkpoint moves all rows from the WAL into the main file. It has to precede the removal
  // of the side files, which could otherwise take the 50 rows with them.
  exec_sql(chosen, "PRAGMA wal_checkpoint(TRUNCATE)");
  remove_side_files(chosen, [&](const fs::path& name) { return name == chosen; });
  fs::resize_file(chosen, 1'500'000'000);
  std::ofstream(side_file(chosen, "-shm")) << "stale";

  auto imported = import_saved_data(context, chosen);
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_EQ(imported->files, 50u);
  EXPECT_EQ(open_store_rows(), 330);
  EXPECT_TRUE(fs::exists(chosen));
  // An unchanged size shows that the import neither rewrote nor shortened the user's file.
  EXPECT_EQ(fs::file_size(chosen), 1'500'000'000u);
  EXPECT_FALSE(fs::exists(side_file(chosen, "-shm")));
}

TEST_F(StoreTransfersTest, ResetTrashesTheStoreAndStartsEmpty) {
  auto reset = reset_saved_data(context);
  ASSERT_TRUE(reset) << reset.error().message;
  EXPECT_EQ(open_store_rows(), 0);
  // A reset opens a new store with all 12 migrations applied, not just an empty file.
  EXPECT_EQ(query_int(default_store(), "SELECT COUNT(*) FROM _sqlx_migrations"), 12);
  // The old rows remain readable in the trashed file, so a user could still get them back.
  EXPECT_EQ(row_count(root_ / "Trash" / "velmara.sqlite"), 300);
}

TEST_F(StoreTransfersTest, ResetThatCannotTrashReopensTheOldStore) {
  trash_fails = true;
  auto reset = reset_saved_data(context);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message,
            "Couldn't move " + default_store().string() + " to the Trash: the Trash is not available");
  // By the time the Trash fails the store has been closed, so the reset must open it again.
  EXPECT_EQ(open_store_rows(), 300);
  EXPECT_TRUE(fs::exists(side_file(default_store(), "-migrate")));

  search_running = true;
  reset = reset_saved_data(context);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message, "A search is using saved audio data: wait for it, or cancel it first");
  // The search flag is cleared before the transfer flag is set, so each message has one cause. The
  // Trash still fails, so a reset that slipped past a check would show that error instead.
  search_running = false;
  transfer_running = true;
  reset = reset_saved_data(context);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message,
            "An import or export is using saved audio data: wait for it, or cancel it first");
  EXPECT_EQ(open_store_rows(), 300);
  transfer_running = false;
  // With both flags off again, the empty slot is the only reason left to refuse.
  if (auto store = state.replace(std::nullopt)) close_and_wait(store->pool);
  reset = reset_saved_data(context);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message, "Saved audio data isn't open");
}

}  // namespace
}  // namespace velmara::store::testing
