// Putting staged files in place for each action, the outcome order, archive names.
#include "process/swap.h"

#include <gtest/gtest.h>

#include "platform/volume_paths.h"
#include "process/process_fixture.h"
#include "support/temp_dir.h"

namespace velmara::process {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Hands swap_staged_files a list of results, one for each record, and checks the outcomes it
// appends and where the old and new contents end up. make() writes "old" or "new" plus the file's
// name as the content, so reading a path tells which version stands there. The journal lives in
// the same temporary folder, so dir has to be declared before it. texts() then turns the outcomes
// into strings, so that their order and wording can be compared together.
struct Files {
  test_support::TempDir dir;
  SwapJournal journal{dir.path() / "journal"};
  // An original holding "old <name>" and its staged file holding "new <name>".
  rewrite::StagedFile make(const std::string& name) {
    const fs::path original = dir.path() / "Sounds" / name;
    write_text(original, "old " + name);
    const fs::path staged = dir.path() / "Sounds" / ("." + name + ".staged");
    write_text(staged, "new " + name);
    return {original.string(), staged};
  }
};

// A finished record becomes its id in decimal and a failed one its message, so both kinds can be
// compared in a single list.
std::vector<std::string> texts(const std::vector<RecordOutcome>& outcomes) {
  std::vector<std::string> out;
  for (const auto& outcome : outcomes) {
    if (auto* id = std::get_if<std::uint64_t>(&outcome))
      out.push_back(std::to_string(*id));
    else
      out.push_back(std::get<std::string>(outcome));
  }
  return out;
}

TEST(SwapTest, EachActionPlacesTheNewVersionAndKeepsTheOldWhereItSays) {
  for (int action_index = 0; action_index < 4; ++action_index) {
    // Each action starts with its own folder and journal, so nothing from the round before can
    // satisfy a check.
    Files files;
    const fs::path archive = files.dir.path() / "Archive";
    rewrite::FileAction actions[] = {rewrite::KeepFile{}, rewrite::TrashFile{}, rewrite::DeleteFile{},
                                     rewrite::ArchiveFile{archive}};
    const auto& action = actions[action_index];
    auto a = files.make("a.wav");
    auto b = files.make("b.wav");
    const std::string trashed = "a-" + std::to_string(action_index) + ".wav";
    // The Trash is shared with other tests, so this round uses a name with the action's index,
    // "a-1.wav", which can be looked up there without meeting another "a.wav".
    if (action_index == 1) {
      a = files.make(trashed);
    }
    std::vector<Result<rewrite::RewriteOutcome>> results;
    results.push_back(rewrite::RewriteOutcome{1, {a}});
    results.push_back(fail_text("c.wav: not dual mono"));
    results.push_back(rewrite::RewriteOutcome{2, {b}});
    results.push_back(rewrite::RewriteOutcome{3, {}});
    std::vector<RecordOutcome> outcomes;
    swap_staged_files(std::move(results), action, outcomes, files.journal);
    // Results that need no swap come first in their given order: the failure, then record 3, which
    // has no files. Records 1 and 2 follow once their files are in place.
    EXPECT_EQ(texts(outcomes), (std::vector<std::string>{"c.wav: not dual mono", "3", "1", "2"}))
        << action_index;
    EXPECT_EQ(read_text(a.path), "new " + fs::path(a.path).filename().string());
    EXPECT_EQ(read_text(b.path), "new b.wav");
    EXPECT_FALSE(fs::exists(a.staged));
    if (action_index == 1) {
      EXPECT_EQ(read_text(testing::trash_files() / trashed), "old " + trashed);
    }
    if (action_index == 3) {
      const fs::path kept = platform::join_without_drive(archive, b.path);
      EXPECT_EQ(read_text(kept), "old b.wav");
    }
  }
}

TEST(SwapTest, FailuresComeAfterTheDoneRecordsAndNameWhereTheFilesAre) {
  Files files;
  const fs::path archive = files.dir.path() / "Archive";
  auto left = files.make("L.wav");
  auto centre = files.make("C.wav");
  auto right = files.make("R.wav");
  auto other = files.make("other.wav");
  // The original can still be archived, so the swap fails at its second half, after the original
  // has left its place.
  fs::remove(centre.staged);  // vanished before it could be placed
  std::vector<Result<rewrite::RewriteOutcome>> results;
  results.push_back(rewrite::RewriteOutcome{7, {left, centre, right}});
  results.push_back(rewrite::RewriteOutcome{8, {other}});
  std::vector<RecordOutcome> outcomes;
  swap_staged_files(std::move(results), rewrite::ArchiveFile{archive}, outcomes, files.journal);
  auto got = texts(outcomes);
  // Record 7 has three files but yields one outcome, a failure, because one file went wrong.
  // Record 8 was given later and still comes first, since it was done.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "8");
  EXPECT_TRUE(got[1].starts_with(centre.path +
                                 ": the original was moved away but the new version couldn't be put in "
                                 "its place ("));
  EXPECT_TRUE(got[1].ends_with("); it's at " + centre.staged.string()));
  // The archived original is back under its own name. The failure neither undoes the file before
  // it nor stops the one after it.
  EXPECT_EQ(read_text(centre.path), "old C.wav");
  EXPECT_EQ(read_text(left.path), "new L.wav");
  EXPECT_EQ(read_text(right.path), "new R.wav");
}

TEST(SwapTest, NothingReplacesAnArchivedFile) {
  Files files;
  const fs::path archive = files.dir.path() / "Archive";
  auto first = files.make("take.wav");
  // Worked out before the swap so that the name the original would get in the archive can be
  // occupied first.
  const fs::path wanted = platform::join_without_drive(archive, first.path);
  write_text(wanted, "already archived");
  // With "take.wav" and "take (2).wav" both taken, the first free name is "take (3).wav".
  write_text(wanted.parent_path() / "take (2).wav", "also taken");
  std::vector<Result<rewrite::RewriteOutcome>> results;
  results.push_back(rewrite::RewriteOutcome{1, {first}});
  std::vector<RecordOutcome> outcomes;
  swap_staged_files(std::move(results), rewrite::ArchiveFile{archive}, outcomes, files.journal);
  EXPECT_EQ(texts(outcomes), std::vector<std::string>{"1"});
  EXPECT_EQ(read_text(wanted), "already archived");
  EXPECT_EQ(read_text(wanted.parent_path() / "take (3).wav"), "old take.wav");

  // Calls the move directly on a newly written "take.wav". The archive now also holds "take
  // (3).wav" from the swap above, so the next free number is 4.
  auto moved = archive_move(archive, files.make("take.wav").path);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->filename(), "take (4).wav");
}

TEST(SwapTest, AnOriginalThatCannotBeArchivedStaysAndItsStagedFileGoes) {
  Files files;
  const fs::path blocker = files.dir.path() / "Archive";
  // A plain file at the archive's path means that no folder can be created below it, so archiving
  // fails before the original has moved.
  write_text(blocker, "a file where the archive folder should be");
  auto a = files.make("a.wav");
  std::vector<Result<rewrite::RewriteOutcome>> results;
  results.push_back(rewrite::RewriteOutcome{1, {a}});
  std::vector<RecordOutcome> outcomes;
  swap_staged_files(std::move(results), rewrite::ArchiveFile{blocker}, outcomes, files.journal);
  auto got = texts(outcomes);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(
      got[0].starts_with(a.path + ": couldn't archive the original, so the file was left as it was ("));
  EXPECT_EQ(read_text(a.path), "old a.wav");
  // The new version is given up along with the swap, so the folder is left with just the original.
  EXPECT_FALSE(fs::exists(a.staged));
}

}  // namespace
}  // namespace velmara::process
