// The file writer: every failure leaves the original byte for byte and no staged file; unsafe
// targets are refused; modes, no-replace, verification, moves across volumes and stale staging.
#include "platform/file_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "support/audio_files.h"
#include "support/temp_dir.h"

namespace velmara::platform {
namespace {

namespace fs = std::filesystem;
using test_support::Bytes;
using test_support::read_file;

// Names that begin with a dot are listed too, so a staged file left behind shows up in a
// comparison. The set makes the order of the directory listing irrelevant.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Reads the mode of a link itself rather than its target, and drops the file type bits. If the
// call fails, the zeroed struct gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat facts {};
  ::lstat(path.c_str(), &facts);
  return facts.st_mode & 07777;
}

// Old and new contents differ in length as well as in bytes, 3000 against 5000, so a truncated or
// half-replaced file equals neither.
const Bytes kOld(3000, 'o');
// The cast wraps at 256: byte 36 is 252 and byte 37 is 3. The pattern repeats only every 256
// bytes, so a 1000-byte piece written in another piece's place would show.
const Bytes kNew = [] {
  Bytes bytes(5000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  return bytes;
}();

// Writes in small pieces and patches an early byte, so one write has several write calls.
Result<void> produce_new(FileSink& out) {
  // Five appends of 1000 bytes cover kNew exactly. Its size has to stay a multiple of 1000, or the
  // last piece would read past the end.
  for (size_t at = 0; at < kNew.size(); at += 1000)
    if (auto done = out.append({kNew.data() + at, 1000}); !done) return done;
  // Rewrites bytes 10 to 14 with the values they already hold, so the finished file still equals
  // kNew.
  return out.overwrite(10, {kNew.data() + 10, 5});
}

// Raises N from 1 until the plan no longer fires. A failed trial leaves the folder as it was
// (same names, same bytes); one that failed only at the folder sync, or none, has the new bytes.
TEST(FileWriterFaults, EveryFailedCallLeavesTheOriginalsAndNoStrayFile) {
  // One way of changing a folder, run again from a fresh folder for each fault number. Paths in it
  // are relative to that folder.
  struct Operation {
    const char* name;
    std::function<WriteResult<void>(const fs::path& dir, FaultPlan&)> run;
    fs::path changed;     // the file that holds kNew afterwards
    const char* removed;  // a name that is gone afterwards (a moved source), or nullptr
  };
  const std::vector<Operation> operations = {
      {"replace",
       [](const fs::path& dir, FaultPlan& plan) {
         return platform::write_file(dir / "target", produce_new, {.faults = &plan});
       },
       "target", nullptr},
      {"create without replacing",
       [](const fs::path& dir, FaultPlan& plan) {
         // No file named fresh exists beforehand, so forbidding replacement must not stop this
         // write when no fault fires.
         return platform::write_file(dir / "fresh", produce_new,
                                     {.replace = Replace::never, .faults = &plan});
       },
       "fresh", nullptr},
      {"copy over",
       [](const fs::path& dir, FaultPlan& plan) {
         return platform::copy_file(dir / "source", dir / "target", {.faults = &plan});
       },
       "target", nullptr},
      {"move",
       [](const fs::path& dir, FaultPlan& plan) {
         return platform::move_file(dir / "source", dir / "sub" / "target", {.faults = &plan});
       },
       "sub/target", "source"},
      {"move to another volume",
       [](const fs::path& dir, FaultPlan& plan) {
         // Source and target both lie in one temporary folder; the flag makes the move behave as
         // if they were on different volumes.
         plan.other_volume = true;
         return platform::move_file(dir / "source", dir / "sub" / "target", {.faults = &plan});
       },
       "sub/target", "source"},
      {"link",
       [](const fs::path& dir, FaultPlan& plan) {
         return platform::link_file(dir / "source", dir / "sub" / "fresh", &plan);
       },
       "sub/fresh", nullptr},
  };
  for (const Operation& operation : operations) {
    SCOPED_TRACE(operation.name);
    // Starts as true only to enter the loop. The loop ends after the first trial in which the plan
    // did not fire, and that trial must succeed.
    bool fired = true;
    std::uint64_t n = 1;
    for (; fired; ++n) {
      SCOPED_TRACE(n);
      // Every trial needs new files, since one that fails only at the folder sync has already
      // changed them.
      test_support::TempDir dir;
      fs::create_directory(dir.path() / "sub");
      test_support::write_file(dir.path() / "target", kOld);
      test_support::write_file(dir.path() / "sub" / "target", kOld);
      test_support::write_file(dir.path() / "source", kNew);
      const auto before = names_in(dir.path());
      const auto before_sub = names_in(dir.path() / "sub");
      FaultPlan plan(n);
      auto result = operation.run(dir.path(), plan);
      fired = plan.fired();
      // Success and a fired fault exclude each other: an injected failure may not be swallowed,
      // and nothing may fail without one.
      EXPECT_EQ(result.has_value(), !fired);
      // When the folder sync fails, the new name is already in place, so an error from that step
      // is checked like a success. At any earlier step, both folders must look untouched.
      if (!result && result.error().step != WriteStep::sync_folder) {
        EXPECT_EQ(names_in(dir.path()), before);
        EXPECT_EQ(names_in(dir.path() / "sub"), before_sub);
        EXPECT_EQ(read_file(dir.path() / "target"), kOld);
        EXPECT_EQ(read_file(dir.path() / "sub" / "target"), kOld);
        EXPECT_EQ(read_file(dir.path() / "source"), kNew);
        // The injected error number has to reach the caller unchanged, not be overwritten by the
        // cleanup that follows a failure.
        EXPECT_EQ(result.error().os_error, EIO);
      } else {
        EXPECT_EQ(read_file(dir.path() / operation.changed), kNew);
        if (operation.removed) {
          EXPECT_FALSE(fs::exists(dir.path() / operation.removed));
        }
        // Only the top folder is listed here, so a result inside sub adds no name. A move turns
        // source, sub, target into sub, target; creating fresh adds one name.
        auto expected = before;
        if (operation.removed) expected.erase(operation.removed);
        if (operation.changed == "fresh") expected.insert("fresh");
        EXPECT_EQ(names_in(dir.path()), expected);
      }
    }
    // n is raised once more after the trial that did not fire, so a value of 4 means trial 3 was
    // the first without a fault and trials 1 and 2 each hit a call.
    EXPECT_GT(n, 3u) << "the plan reached writes, syncs and renames";
  }
}

TEST(FileWriter, RefusesTargetsThatAreNotRegularFilesAndFollowsNoLink) {
  test_support::TempDir dir;
  test_support::write_file(dir.path() / "linked", kOld);
  fs::create_symlink(dir.path() / "linked", dir.path() / "link");
  fs::create_directory(dir.path() / "folder");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // The text must match exactly, so each kind of target is refused for its own reason.
  struct Case {
    fs::path target;
    const char* text;
  };
  for (const Case& c :
       {Case{dir.path() / "link", "Is a symbolic link"}, Case{dir.path() / "folder", "Is a directory"},
        Case{dir.path() / "fifo", "Not a regular file"}, Case{"/dev/null", "Not a regular file"},
        // The system would see only "linked": a NUL never reaches a system call.
        Case{(dir.path() / "linked").string() + std::string(1, '\0') + ".new",
             "The path holds a NUL character"}}) {
    SCOPED_TRACE(c.target);
    // All three calls run before the first result is checked, each against the same target. The
    // copy and the move use the file linked as their source, and it must survive the refused move.
    for (auto result :
         {platform::write_file(c.target, kNew), platform::copy_file(dir.path() / "linked", c.target),
          platform::move_file(dir.path() / "linked", c.target)}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().step, WriteStep::refused);
      EXPECT_EQ(result.error().error.message, c.text);
    }
  }
  struct stat facts {};
  // A staged file renamed over the device would leave a regular file here, so the test confirms
  // that it is still a character device.
  ASSERT_EQ(::lstat("/dev/null", &facts), 0);
  EXPECT_TRUE(S_ISCHR(facts.st_mode));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(read_file(dir.path() / "linked"), kOld);
  // The exact list shows that no refused call left a staged file and that no source was moved
  // away.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"fifo", "folder", "link", "linked"}));

  // A source reached through a link is not followed either.
  auto moved = platform::move_file(dir.path() / "link", dir.path() / "moved");
  ASSERT_FALSE(moved);
  // A link as the source is reported under the step source, not refused, so a caller can tell
  // which of the two paths was at fault.
  EXPECT_EQ(moved.error().step, WriteStep::source);
  EXPECT_FALSE(fs::exists(dir.path() / "moved"));
}

TEST(FileWriter, ModesNoReplaceAndVerification) {
  test_support::TempDir dir;
  const fs::path target = dir.path() / "target";
  test_support::write_file(target, kOld);
  ::chmod(target.c_str(), 0640);
  // The mode 0640 set above differs from the 0600 that a new file gets below, so a replacement
  // that took the default mode would be noticed.
  ASSERT_TRUE(platform::write_file(target, kNew));
  EXPECT_EQ(read_file(target), kNew);
  EXPECT_EQ(mode_of(target), 0640u) << "a replaced file's mode is kept";
  ASSERT_TRUE(platform::write_file(dir.path() / "new", kNew));
  EXPECT_EQ(mode_of(dir.path() / "new"), 0600u);
  ::chmod((dir.path() / "new").c_str(), 0604);
  // 0604 is neither the default nor the mode of target, so it can only have come from the source.
  ASSERT_TRUE(platform::copy_file(dir.path() / "new", dir.path() / "copy"));
  EXPECT_EQ(mode_of(dir.path() / "copy"), 0604u) << "a new copy takes the source's mode";

  // With replacement forbidden, an existing target is reported at the rename step as EEXIST, and
  // its bytes stay as they were.
  auto kept = platform::write_file(target, kOld, {.replace = Replace::never});
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().step, WriteStep::rename);
  EXPECT_EQ(kept.error().os_error, EEXIST);
  EXPECT_EQ(read_file(target), kNew);

  // The callback copies the staged bytes out because the staged file is gone once write_file
  // returns. Its failure must then stop the write before target is touched.
  Bytes seen;
  auto refused = platform::write_file(target, kOld, {.verify = [&](const fs::path& staged) -> Result<void> {
                                        seen = read_file(staged);
                                        return fail_text("does not decode");
                                      }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, WriteStep::verify);
  EXPECT_EQ(refused.error().error.message, "does not decode");
  EXPECT_EQ(seen, kOld) << "verification sees the complete staged file";
  EXPECT_EQ(read_file(target), kNew);

  // A producer that fails before giving any byte ends the write, and its own text reaches the
  // caller.
  auto failed = platform::write_file(target, [](FileSink&) { return fail_text("no bytes"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error.message, "no bytes");
  {
    // The staged write leaves this block without being finished, so its destructor has to delete
    // the staged file. The listing after the block proves that for this case and for the three
    // failed writes before it.
    auto abandoned = StagedWrite::begin(target);
    ASSERT_TRUE(abandoned);
    ASSERT_TRUE(abandoned->append(kOld));
    EXPECT_TRUE(fs::exists(abandoned->staged_path()));
  }
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"copy", "new", "target"}));
  EXPECT_EQ(read_file(target), kNew);

  // Source and target are one file, which is refused outright rather than copied onto itself.
  auto same = platform::copy_file(target, target);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().step, WriteStep::refused);
}

TEST(FileWriter, WritesAndCopiesToNamesThatFillNameMax) {
  test_support::TempDir dir;
  // 253 bytes of two-byte characters and ".w": the staged name must cut the name, not a character.
  std::string name;
  while (name.size() + 2 < 254) name += "\xC3\xA9";
  // The loop stops at 252 bytes, which is 126 two-byte characters, so the full name has 254. Only
  // one more byte would fit, and a staged name that just added a suffix would be too long.
  name += ".w";
  ASSERT_LE(name.size(), 255u);
  const fs::path target = dir.path() / name;
  ASSERT_TRUE(platform::write_file(target, kNew));
  EXPECT_EQ(read_file(target), kNew);
  // The first write created the file and this one replaces it, so both paths are tried with the
  // long name.
  ASSERT_TRUE(platform::write_file(target, kOld));
  EXPECT_EQ(read_file(target), kOld);
  // 250 letters and .wav also make 254 bytes, this time with one-byte characters at the place of
  // the cut.
  const fs::path copy = dir.path() / (std::string(250, 'c') + ".wav");
  ASSERT_TRUE(platform::copy_file(target, copy));
  EXPECT_EQ(read_file(copy), kOld);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{name, copy.filename().string()}));
}

TEST(FileWriter, SameFileByDeviceAndInode) {
  test_support::TempDir dir;
  test_support::write_file(dir.path() / "a", kOld);
  // Same bytes as a but a separate file, so comparing contents would wrongly call them equal.
  test_support::write_file(dir.path() / "b", kOld);
  fs::create_hard_link(dir.path() / "a", dir.path() / "hard");
  fs::create_directory_symlink(dir.path(), dir.path() / "here");
  EXPECT_TRUE(same_file(dir.path() / "a", dir.path() / "hard"));
  EXPECT_TRUE(same_file(dir.path() / "a", dir.path() / "here" / "a"));
  EXPECT_TRUE(same_file(dir.path() / "a", dir.path() / "." / "a"));
  EXPECT_FALSE(same_file(dir.path() / "a", dir.path() / "b"));
  // Equal paths are not enough: with no file there is no device and inode to compare, and the
  // answer is false.
  EXPECT_FALSE(same_file(dir.path() / "gone", dir.path() / "gone"));
}

TEST(FileWriter, StaleStagingFilesAreRemovedButLinksAndFoldersStay) {
  test_support::TempDir dir;
  test_support::write_file(dir.path() / ".backup.sqlite.export-Ab12Cd", kOld);
  test_support::write_file(dir.path() / "keep.sqlite", kOld);
  fs::create_directory(dir.path() / ".folder.export-xxxxxx");
  fs::create_symlink(dir.path() / "keep.sqlite", dir.path() / ".link.export-yyyyyy");
  // The caller decides by name alone, and three of the four entries match. The function itself
  // must then pass over the folder and the link, which leaves one removal.
  auto stale = [](std::string_view name) { return name.find(".export-") != std::string_view::npos; };
  EXPECT_EQ(remove_stale_staging(dir.path(), stale), 1u);
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{".folder.export-xxxxxx", ".link.export-yyyyyy", "keep.sqlite"}));
}

}  // namespace
}  // namespace velmara::platform

namespace velmara {
namespace {

// A rename keeps mode and times by itself, but a move between volumes has to copy the bytes and
// then carry both over.
TEST(FileWriter, NoReplaceMoveAcrossVolumesKeepsModeAndTimesAndNeverReplaces) {
  namespace fs = std::filesystem;
  test_support::TempDir dir;
  const fs::path source = dir.path() / "source";
  test_support::write_file(source, {1, 2, 3});
  ::chmod(source.c_str(), 0640);
  // The first entry is the access time, the second the modification time, each as seconds and
  // nanoseconds. The odd 7 ns would be lost if times were carried over in whole seconds or
  // microseconds.
  const timespec times[2] = {{1'000'000, 5}, {2'000'000, 7}};
  ::utimensat(AT_FDCWD, source.c_str(), times, 0);
  test_support::write_file(dir.path() / "taken", {9});

  // Fault number 1000 is far beyond the calls these two moves make, so nothing is injected and
  // only the volume flag has an effect.
  platform::FaultPlan plan(1000);
  plan.other_volume = true;
  auto taken = platform::move_file(source, dir.path() / "taken",
                                   {.replace = platform::Replace::never, .faults = &plan});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().os_error, EEXIST);
  EXPECT_EQ(test_support::read_file(dir.path() / "taken"), (test_support::Bytes{9}));
  // The source may be removed only after the target name has been won, so a refused move leaves
  // both files in place.
  EXPECT_TRUE(fs::exists(source));

  auto moved = platform::move_file(source, dir.path() / "moved",
                                   {.replace = platform::Replace::never, .faults = &plan});
  ASSERT_TRUE(moved) << moved.error().error.message;
  EXPECT_FALSE(fs::exists(source));
  struct stat facts {};
  ASSERT_EQ(::stat((dir.path() / "moved").c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 07777, 0640u);
  EXPECT_EQ(facts.st_mtim.tv_sec, 2'000'000);
  EXPECT_EQ(facts.st_mtim.tv_nsec, 7);
  EXPECT_EQ(test_support::read_file(dir.path() / "moved"), (test_support::Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace velmara
