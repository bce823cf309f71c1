// Locating and opening the store: the location file, folder problems, the slot updates of
// open_saved_data, the start-up open, and the lock that makes a second process wait.
#include "store/store_open.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "store/store_files.h"
#include "store_fixture.h"

namespace velmara::store::testing {
namespace {

namespace fs = std::filesystem;

// Checks which folder the location file selects and what opening then does to the slot and the
// disk. Most tests write a location, call open_saved_data and compare the error message, the pool
// in the slot and the folders left behind. The last test goes below that level: a forked child
// locks the "-migrate" side file while the parent calls open_pool_and_migrate, and two pipes show
// which of them finished first.
class StoreOpenTest : public StoreTest {
 protected:
  void write_location(const std::string& text) {
    fs::create_directories(app_dir());
    // Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
    // statement, so the text is on disk before anything reads it.
    std::ofstream(app_dir() / "velmara-location.txt", std::ios::binary) << text;
  }
};

TEST_F(StoreOpenTest, DefaultFolderIsCreatedAndStartupReportsSchema12) {
  auto opened = open_saved_data_at_startup(context);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->schema_version, 12);
  EXPECT_EQ(opened->store.path, default_store());
  EXPECT_TRUE(fs::exists(default_store()));
  // The fixture closes only what the slot holds, so the test closes the returned pool itself.
  close_and_wait(opened->store.pool);
}

TEST_F(StoreOpenTest, LocationFileIsTrimmedAndBlankOrInvalidMeansDefault) {
  fs::path chosen = make_folder("chosen");
  // The second case starts with an em space in UTF-8, so trimming must cover more than ASCII
  // blanks; the last one cannot be UTF-8, since no character contains the byte FF.
  struct Case {
    std::string content;
    fs::path folder;
  } cases[] = {
      {chosen.string() + "\r\n", chosen},
      {"\xE2\x80\x83 " + chosen.string() + " \t", chosen},
      {" \n\t ", app_dir()},
      {"\xFF\xFE/x", app_dir()},
  };
  for (const auto& c : cases) {
    write_location(c.content);
    EXPECT_EQ(read_location_file(context), c.folder) << c.content;
  }
  fs::remove(app_dir() / "velmara-location.txt");
  EXPECT_EQ(read_location_file(context), app_dir());
}

TEST_F(StoreOpenTest, FolderProblemsCreateNothing) {
  // Two levels are missing, so the check on "gone" shows that not even the parent was created.
  fs::path missing = root_ / "gone" / "store";
  write_location(missing.string());
  auto opened = open_saved_data(context);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "Saved audio data folder not found: " + missing.string());
  EXPECT_FALSE(fs::exists(root_ / "gone"));

  write_location((media() / "Field Recordings" / "saved").string());
  opened = open_saved_data(context);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message,
            "Saved audio data is on \u201cField Recordings\u201d, which isn't connected");
  EXPECT_FALSE(state.pool());
}

TEST_F(StoreOpenTest, OpenSavedDataKeepsAnOpenStoreAndDropsOneWhoseFolderIsGone) {
  fs::path chosen = make_folder("chosen");
  write_location(chosen.string());
  open_default_store();
  PoolHandle first = state.pool();
  ASSERT_TRUE(first);
  ASSERT_TRUE(open_saved_data(context));
  // The same handle means that the second call kept the pool instead of opening another.
  EXPECT_EQ(state.pool(), first);

  fs::remove_all(chosen);
  auto opened = open_saved_data(context);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "Saved audio data folder not found: " + chosen.string());
  EXPECT_FALSE(state.pool());
  // The test's own handle outlives the slot's, which is how it can see that the pool was closed
  // and not just dropped.
  EXPECT_TRUE(first->is_closed());
}

TEST_F(StoreOpenTest, RefusesDuringATransferOnlyWhenNoStoreIsOpen) {
  transfer_running = true;
  auto opened = open_saved_data(context);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "Saved audio data is being imported or exported");
  transfer_running = false;
  open_default_store();
  transfer_running = true;
  EXPECT_TRUE(open_saved_data(context));
}

// The child holds the migrate lock for a while and says so before it lets go; the open must not
// get through before that.
TEST_F(StoreOpenTest, SecondProcessWaitsForTheMigrateLock) {
  fs::create_directories(app_dir());
  // The child reports on "ready" once it has the lock and on "releasing" just before it lets go.
  // The second pipe is non-blocking so that an open that got through too early finds it empty at
  // once, instead of waiting for the byte and hiding the error.
  int ready[2], releasing[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe2(releasing, O_NONBLOCK), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(side_file(default_store(), "-migrate").c_str(), O_RDWR | O_CREAT, 0644);
    // Zero start and length lock the whole file, and F_OFD_SETLK requires the zero l_pid that the
    // braces give.
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    // _exit skips destructors and the test framework's exit work; otherwise the child could delete
    // the directory the parent is using.
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &request) != 0) ::_exit(1);
    char byte = 1;
    (void)::write(ready[1], &byte, 1);
    ::usleep(300'000);  // long enough for the parent to be waiting on the lock
    (void)::write(releasing[1], &byte, 1);
    ::close(fd);
    ::_exit(0);
  }
  char byte = 0;
  // Without this wait the parent could reach the lock before the child and the test would prove
  // nothing.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  auto opened = open_pool_and_migrate(default_store());
  // This must come before waitpid: once the child has ended, its byte is there whatever the order
  // was.
  const bool released_first = ::read(releasing[0], &byte, 1) == 1;
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], releasing[0], releasing[1]}) ::close(fd);
  // The assertions wait until the child is reaped and the pipes are closed, so a failed open
  // leaves neither behind.
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(released_first) << "the store opened while another process held the migrate lock";
  close_and_wait(opened->pool);
}

}  // namespace
}  // namespace velmara::store::testing
