/*
 * Builds small folder trees with names in composed or decomposed Unicode form, asks for files by
 * either form and checks which path and presence come back. Each test creates its files before its
 * first lookup, so no expectation depends on a listing being refreshed. One DiskSpellings serves
 * all lookups of a test, and in the last test eight threads use it at once. Apart from present and
 * missing, the tests pin the answer where the disk cannot tell: a link loop, a folder without read
 * permission, a volume that is not mounted.
 */
#include "platform/disk_spellings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "support/fake_volumes.h"
#include "support/temp_dir.h"

namespace velmara::platform {
namespace {

namespace fs = std::filesystem;

// The two look the same but differ as bytes: in UTF-8 the first takes 5 bytes (the accented letter
// is C3 A9) and the second 6 (a plain e, then CC 81), so a byte comparison never matches them.
const std::string kComposed = "Caf\u00e9";     // NFC
const std::string kDecomposed = "Cafe\u0301";  // NFD

// Parent folders are made first because an ofstream does not create them. The stream is a
// temporary, so the bytes are written and the file closed when the statement ends.
void touch(const fs::path& path, const std::string& body = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << body;
}

// A file that cannot be opened reads as an empty string, which matches neither body used below.
std::string body_of(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DiskSpellings, StoredPathsFindTheFileUnderEitherSpelling) {
  test_support::TempDir temp;
  const std::string base = temp.path().string();
  // This folder name mixes the forms, a decomposed e-acute beside a composed e-grave, so
  // converting a stored path wholly to one form would not give the name on disk.
  touch(base + "/nfd/" + kDecomposed + " Cr\u00e8me/" + kDecomposed + ".wav");
  touch(base + "/nfc/" + kComposed + ".wav");
  touch(base + "/both/" + kComposed + ".wav", "composed");
  touch(base + "/both/" + kDecomposed + ".wav", "decomposed");
  fs::create_directory_symlink(base + "/loop", base + "/loop");  // stat(2) answers ELOOP
  // Twin folders of one NFC name: a folder spelled exactly as stored is the one walked into.
  touch(base + "/twin/" + kComposed + "/other.wav");
  // Only the decomposed twin holds this file; walking into the composed one would end in a missing
  // file.
  touch(base + "/twin/" + kDecomposed + "/Cre\u0300me.wav");
  struct Case {
    std::string stored;
    FilePresence presence;
    std::string opened;  // what the roads open
  };
  const std::string nfd_file = base + "/nfd/" + kDecomposed + " Cr\u00e8me/" + kDecomposed + ".wav";
  // Where the file is missing or unknown, the stored path is expected back unchanged. Cafe.wav
  // without an accent is a different name, not another spelling, so it must not find the accented
  // file.
  const std::vector<Case> cases = {
      {base + "/nfd/" + kComposed + " Cr\u00e8me/" + kComposed + ".wav", FilePresence::present, nfd_file},
      {base + "/nfd/" + kDecomposed + " Cre\u0300me/" + kComposed + ".wav", FilePresence::present, nfd_file},
      {nfd_file, FilePresence::present, nfd_file},
      {base + "/nfc/" + kDecomposed + ".wav", FilePresence::present, base + "/nfc/" + kComposed + ".wav"},
      {base + "/both/" + kComposed + ".wav", FilePresence::present, base + "/both/" + kComposed + ".wav"},
      {base + "/both/" + kDecomposed + ".wav", FilePresence::present, base + "/both/" + kDecomposed + ".wav"},
      {base + "/nfc/Cafe.wav", FilePresence::missing, base + "/nfc/Cafe.wav"},
      {base + "/gone/" + kComposed + ".wav", FilePresence::missing, base + "/gone/" + kComposed + ".wav"},
      {base + "/twin/" + kDecomposed + "/Cr\u00e8me.wav", FilePresence::present,
       base + "/twin/" + kDecomposed + "/Cre\u0300me.wav"},
      {base + "/loop/" + kComposed + ".wav", FilePresence::unknown, base + "/loop/" + kComposed + ".wav"},
  };
  DiskSpellings spellings;
  for (const Case& c : cases) {
    const StoredFile found = find_stored_file(c.stored, spellings);
    EXPECT_EQ(found.presence, c.presence) << c.stored;
    EXPECT_EQ(found.path, c.opened) << c.stored;
    // disk_path is given no DiskSpellings and returns only a path, yet it must agree with the
    // lookup above in every row.
    EXPECT_EQ(disk_path(c.stored), c.opened) << c.stored;
  }
  // Two distinct files of one NFC name: each stored spelling opens its own.
  EXPECT_EQ(body_of(disk_path(base + "/both/" + kComposed + ".wav")), "composed");
  EXPECT_EQ(body_of(disk_path(base + "/both/" + kDecomposed + ".wav")), "decomposed");
}

// Whether a path is the only one on disk of its NFC form: another spelling of the file's name,
// or of a folder's on the way, beside it makes two.
TEST(DiskSpellings, SoleSpellingOfAForm) {
  test_support::TempDir temp;
  const std::string base = temp.path().string();
  touch(base + "/one/" + kDecomposed + ".wav");
  touch(base + "/two/" + kComposed + ".wav");
  touch(base + "/two/" + kDecomposed + ".wav");
  // These two files share a plain name; only their parent folders differ in spelling, which is
  // enough to make neither path the sole one.
  touch(base + "/" + kComposed + "/a.wav");
  touch(base + "/" + kDecomposed + "/a.wav");
  DiskSpellings spellings;
  using Found = DiskSpellings::Found;
  EXPECT_EQ(spellings.sole_spelling(base + "/one/" + kDecomposed + ".wav"), Found::yes);
  EXPECT_EQ(spellings.sole_spelling(base + "/two/" + kComposed + ".wav"), Found::no);
  EXPECT_EQ(spellings.sole_spelling(base + "/two/" + kDecomposed + ".wav"), Found::no);
  EXPECT_EQ(spellings.sole_spelling(base + "/" + kComposed + "/a.wav"), Found::no);
  // plain.wav was never created: the answer is still yes, since nothing in the folder that was
  // listed has another spelling of it. A folder that does not exist gives unknown instead.
  EXPECT_EQ(spellings.sole_spelling(base + "/one/plain.wav"), Found::yes);
  EXPECT_EQ(spellings.sole_spelling(base + "/gone/" + kComposed + ".wav"), Found::unknown);
}

TEST(DiskSpellings, AFolderThatCannotBeListedIsUnknownNeverMissing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  test_support::TempDir temp;
  const fs::path locked = temp.path() / "locked";
  touch(locked / (kDecomposed + ".wav"));
  // Write and execute permission still allow reaching an entry by its exact name. The stored name
  // is composed and the one on disk decomposed, so only a listing could connect them.
  fs::permissions(locked, fs::perms::owner_write | fs::perms::owner_exec);  // no listing
  DiskSpellings spellings;
  const std::string stored = (locked / (kComposed + ".wav")).string();
  EXPECT_EQ(find_stored_file(stored, spellings).presence, FilePresence::unknown);
  // Permissions are put back before temp goes out of scope, because emptying a folder requires
  // listing it. The check above is an EXPECT, so a failure there still gets here.
  fs::permissions(locked, fs::perms::owner_all);
}

TEST(DiskSpellings, AVolumeFolderSpelledOtherwiseIsConnected) {
  test_support::FakeVolumes fake;
  const fs::path volume = fake.mount(fake.media() / "sam" / ("Sounds " + kDecomposed));
  touch(volume / "door.wav");
  DriveLayer drives(fake.environment());
  DiskSpellings spellings;
  // Only the volume folder is spelled differently from the disk; the rest of the path matches as
  // it stands.
  const std::string stored = (fake.media() / "sam" / ("Sounds " + kComposed) / "door.wav").string();
  const StoredFile found = find_stored_file(stored, spellings, drives);
  EXPECT_EQ(found.presence, FilePresence::present);
  EXPECT_EQ(found.path, (volume / "door.wav").string());
  // A volume that is not mounted under any spelling stays offline, never missing.
  const std::string away = (fake.media() / "sam" / ("Away " + kComposed) / "door.wav").string();
  EXPECT_EQ(find_stored_file(away, spellings, drives).presence, FilePresence::offline);
}

TEST(DiskSpellings, ThreadsShareOneListing) {
  test_support::TempDir temp;
  for (int i = 0; i < 50; ++i) touch(temp.path() / (kDecomposed + std::to_string(i) + ".wav"));
  DiskSpellings spellings;
  std::vector<std::thread> threads;
  std::vector<int> found(8, 0);
  for (int t = 0; t < 8; ++t) {
    // Each thread captures its own t by value and counts in its own element of found, so the
    // counters need no lock. All eight ask for the same 50 files by the spelling that is not on
    // disk, hence 50 hits each.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const auto lookup = spellings.find((temp.path() / (kComposed + std::to_string(i) + ".wav")).string());
        found[t] += lookup.found == DiskSpellings::Found::yes ? 1 : 0;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(found, std::vector<int>(8, 50));
}

}  // namespace
}  // namespace velmara::platform
