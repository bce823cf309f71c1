// Opening named files: hostile names are refused at once (a FIFO without a writer would block a
// plain open for ever), each with its own text and kind; regular files and folders open.
#include "platform/file_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.h"

namespace velmara::platform {
namespace {

namespace fs = std::filesystem;

TEST(FileOpenTest, RefusesWhatWasNotAskedFor) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "take.wav";
  std::ofstream(file) << "RIFF";
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.wav").c_str(), 0600), 0);
  // gone.wav is never created, so this link dangles, while loop points at itself and can never be
  // resolved.
  fs::create_symlink(dir.path() / "gone.wav", dir.path() / "dangling.wav");
  fs::create_symlink(file, dir.path() / "link.wav");
  fs::create_symlink(dir.path() / "loop", dir.path() / "loop");
  struct Case {
    fs::path path;
    OpenRequest request;
    // Rows that give a message but no kind expect a refusal; the others name the kind that goes
    // with the system's own error.
    const char* message;  // nullptr: opens
    ErrorKind kind = ErrorKind::refused;
  };
  const OpenRequest folder{.kind = FileKind::folder};
  for (const Case& c : {
           // An empty request asks for a regular file and follows a final link, so link.wav opens.
           // In the last row the path is take.wav, a NUL, then more text: a system call would stop
           // at the NUL and open the existing take.wav, so the path has to be refused before that.
           Case{file, {}, nullptr},
           Case{dir.path() / "link.wav", {}, nullptr},
           Case{dir.path(), folder, nullptr},
           Case{dir.path() / "fifo.wav", {}, "Not a regular file"},
           Case{"/dev/null", {}, "Not a regular file"},
           Case{dir.path() / "fifo.wav", folder, "Not a directory", ErrorKind::unreadable},
           Case{file, folder, "Not a directory", ErrorKind::unreadable},
           Case{dir.path(), {}, "Is a directory", ErrorKind::unreadable},
           Case{dir.path() / "dangling.wav", {}, "Broken symbolic link"},
           Case{dir.path() / "link.wav", {.follow_link = false}, "Is a symbolic link"},
           Case{dir.path() / "loop", {}, "Too many levels of symbolic links", ErrorKind::unreadable},
           Case{dir.path() / "missing.wav", {}, "No such file or directory", ErrorKind::not_found},
           Case{file.string() + std::string(1, '\0') + "/../x", {}, "The path holds a NUL character"},
       }) {
    auto opened = open_for_reading(c.path, c.request);
    if (c.message == nullptr) {
      ASSERT_TRUE(opened) << c.path << ": " << opened.error().error.message;
      EXPECT_GE(opened->fd(), 0);
      continue;
    }
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.error().error.message, c.message) << c.path;
    EXPECT_EQ(opened.error().error.kind, c.kind) << c.path;
    // Compares two truths: os_error is 0 exactly when the kind is refused. The loop row, for
    // example, is unreadable and so must carry a system error number.
    EXPECT_EQ(opened.error().os_error == 0, c.kind == ErrorKind::refused) << c.path;
  }
  auto opened = open_for_reading(file);
  ASSERT_TRUE(opened);
  // The four bytes of RIFF written at the start.
  EXPECT_EQ(opened->size(), 4u);
}

}  // namespace
}  // namespace velmara::platform
