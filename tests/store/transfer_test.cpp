// The transfer guard, the same-file test and the chunked copy with its progress events.
#include "store/transfer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "store_fixture.h"

namespace velmara::store::testing {
namespace {

namespace fs = std::filesystem;

// Runs the copies on the base fixture's context, so a test sets the flags and reads the recorded
// events directly instead of passing them in.
class TransferTest : public StoreTest {
 protected:
  // The copy into a staged file of the writer, placed at `destination` when it succeeds.
  Result<void> copy_to(const fs::path& source, const fs::path& destination, CopyForm form) {
    // Staging and commit report a wrapped error, so the inner one is taken out to fit
    // Result<void>.
    auto staged = platform::StagedWrite::begin(destination);
    if (!staged) return tl::unexpected(staged.error().error);
    auto copied = copy_with_progress(context, source, *staged, form);
    // Leaving before the commit means a failed or cancelled copy is never placed at the
    // destination.
    if (!copied) return copied;
    if (auto placed = staged->commit(); !placed) return tl::unexpected(placed.error().error);
    return {};
  }
};

// Covers both refusals, by a running search and by a running transfer, with a successful start
// between them.
TEST_F(TransferTest, BeginTransferRefusesAndKeepsTheFlags) {
  search_running = true;
  // Set beforehand so that a refusal which cleared the flag would show in the checks below.
  transfer_cancelled = true;
  auto begun = begin_transfer(context);
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().message, "A search is running. Try again once it has finished.");
  EXPECT_FALSE(transfer_running);
  EXPECT_TRUE(transfer_cancelled);

  search_running = false;
  ASSERT_TRUE(begin_transfer(context));
  EXPECT_TRUE(transfer_running);
  EXPECT_FALSE(transfer_cancelled) << "a stale cancel must not stop the new transfer";
  // A successful start clears this flag, so finding it still set proves that the second call
  // changed nothing.
  transfer_cancelled = true;
  begun = begin_transfer(context);
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().message, "An import or export is already running.");
  EXPECT_TRUE(transfer_running);
  EXPECT_TRUE(transfer_cancelled);
}

TEST_F(TransferTest, SameFilePathSeesThroughLinksAndSpellings) {
  fs::path folder = make_folder("a");
  fs::path file = folder / "velmara.sqlite";
  std::ofstream(file) << "x";
  fs::create_symlink(file, root_ / "link.sqlite");
  fs::create_hard_link(file, root_ / "hard.sqlite");
  // The relative spelling below resolves against the working directory, which has to be root_ for
  // "a//velmara.sqlite" to reach the file.
  fs::current_path(root_);
  EXPECT_TRUE(same_file_path(file, root_ / "link.sqlite"));
  EXPECT_TRUE(same_file_path(file, root_ / "hard.sqlite"));
  EXPECT_TRUE(same_file_path(file, fs::path("a//velmara.sqlite")));
  EXPECT_TRUE(same_file_path(file, root_ / "a" / "." / "velmara.sqlite"));
  // other.sqlite does not exist, so a missing file must compare as different rather than as an
  // error.
  EXPECT_FALSE(same_file_path(file, folder / "other.sqlite"));
  // Neither side exists here, so there is no file identity to compare and the paths alone must
  // decide.
  EXPECT_TRUE(same_file_path(folder / "new.sqlite", folder / "new.sqlite"));
}

TEST_F(TransferTest, CopyReportsProgressFromZeroToTheEnd) {
  // An empty file, exactly 8 MiB, and 8 MiB with a rest of five bytes, which has to be copied and
  // counted too.
  struct Case {
    std::size_t bytes;
  } cases[] = {{0}, {8'388'608}, {8'388'608 + 5}};
  for (const auto& c : cases) {
    fs::path source = root_ / "source";
    std::ofstream(source, std::ios::binary | std::ios::trunc) << std::string(c.bytes, 'v');
    // The sink keeps events across rounds; without this, front() would be the first round's event.
    sink.events.clear();
    auto copied = copy_to(source, root_ / "copy", CopyForm::move_copy);
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ(fs::file_size(root_ / "copy"), c.bytes);
    // Even the empty file needs a start and an end event, both at 0 bytes.
    ASSERT_GE(sink.events.size(), 2u);
    EXPECT_EQ(sink.events.front().name, "velmara-move-progress");
    EXPECT_EQ(sink.events.front().done, 0u);
    EXPECT_EQ(sink.events.back().done, c.bytes);
    EXPECT_EQ(sink.events.back().total, c.bytes);
  }
}

TEST_F(TransferTest, ExportCopyStopsOnCancelButMoveCopyIgnoresIt) {
  fs::path source = root_ / "source";
  std::ofstream(source, std::ios::binary) << std::string(1000, 'v');
  // copy_to does not go through begin_transfer, which would clear this flag before the copy could
  // see it.
  transfer_cancelled = true;
  auto exported = copy_to(source, root_ / "copy", CopyForm::export_copy);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().message, "Cancelled");
  // The flag is still set from above, so only the form of the copy makes the difference.
  EXPECT_TRUE(copy_to(source, root_ / "copy", CopyForm::move_copy));
}

TEST_F(TransferTest, CopyErrorsNameTheFile) {
  auto copied = copy_to(root_ / "missing", root_ / "copy", CopyForm::move_copy);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message,
            "could not read " + (root_ / "missing").string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(root_ / "copy"));
  // A failed write of the destination ends the copy with the system's text.
  std::ofstream(root_ / "source") << "x";
  // ENOSPC is the source of the text expected below, which carries no file name, unlike the read
  // error above.
  platform::FaultPlan first_write(1, ENOSPC);
  // copy_to has no way to pass a fault plan, so the staging is done by hand.
  auto staged = platform::StagedWrite::begin(root_ / "copy", {.faults = &first_write});
  ASSERT_TRUE(staged);
  copied = copy_with_progress(context, root_ / "source", *staged, CopyForm::move_copy);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message, "No space left on device");
}

}  // namespace
}  // namespace velmara::store::testing
