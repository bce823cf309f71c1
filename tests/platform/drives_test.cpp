#include "platform/drives.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/fake_volumes.h"

namespace velmara::platform {
namespace {

using namespace std::chrono_literals;
using test_support::FakeVolumes;

TEST(Mountinfo, ParsesFieldsAndUnescapesPaths) {
  auto mounts = parse_mountinfo(
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "40 22 0:35 / /media/sam/My\\040Drive rw,nosuid shared:3 master:1 - vfat /dev/sdb1 rw\n"
      "garbage line\n"
      "41 22 0:36 / /mnt/share rw - nfs4 nas:/export rw\n");
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[1].path, "/media/sam/My Drive");
  EXPECT_EQ(mounts[1].source, "/dev/sdb1");
  EXPECT_EQ(mounts[1].fstype, "vfat");
  EXPECT_EQ(mounts[2].source, "nas:/export");
}

TEST(Drives, RootsFromMediaFoldersAndMountTable) {
  FakeVolumes fake;
  auto data = fake.mount(fake.root() / "data");
  DriveLayer drives(fake.environment());
  const auto media = fake.media().string();
  struct Case {
    std::string path;
    std::optional<std::string> root;
  };
  const Case cases[] = {
      {"Sounds/a.wav", std::nullopt},
      {"", std::nullopt},
      {media + "/sam/SFX/Rain/a.wav", media + "/sam/SFX"},  // not mounted: still its own root
      {media + "/sam//SFX/./a.wav", media + "/sam/SFX"},
      {media + "/sam/Other/../SFX/a.wav", media + "/sam/SFX"},
      {media + "/sam/SFX/", media + "/sam/SFX"},
      {media + "/sam", "/"},  // too shallow for a volume
      {fake.mnt().string() + "/Archive/x.wav", fake.mnt().string() + "/Archive"},
      {(data / "deep/x.wav").string(), data.string()},  // longest mount point wins
      {data.string() + "-other/x.wav", "/"},            // a prefix of the text is not a parent
      {"/usr/share/a.wav", "/"},
      {"E:\\SFX\\a.wav", "E:\\"},
      {"c:/SFX/a.wav", "c:\\"},
      {"\\\\nas\\sfx\\a.wav", "\\\\nas\\sfx\\"},
      {"\\\\nas", std::nullopt},  // a server without a share
      {"C:", std::nullopt},
      {"\\Sounds\\a.wav", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(drives.drive_root(c.path), c.root) << c.path;
}

TEST(Drives, OfflineMeansAbsentUnmountedOrNotAFolder) {
  FakeVolumes fake;
  auto mounted = fake.mount(fake.media() / "sam/SFX");
  std::filesystem::create_directories(fake.media() / "sam/Leftover");  // empty mount folder, nothing mounted
  std::ofstream(fake.mnt() / "file") << "x";
  fake.mount(fake.mnt() / "file", "/dev/fake", false);  // listed, but a file
  DriveLayer drives(fake.environment());
  EXPECT_FALSE(drives.drive_offline((mounted / "a.wav").string()));
  EXPECT_TRUE(drives.drive_offline((fake.media() / "sam/Gone/a.wav").string()));
  EXPECT_TRUE(drives.drive_offline((fake.media() / "sam/Leftover/a.wav").string()));
  EXPECT_TRUE(drives.drive_offline((fake.mnt() / "file/a.wav").string()));
  EXPECT_FALSE(drives.drive_offline("/no/such/folder/a.wav"));  // the root file system is never offline
  EXPECT_FALSE(drives.drive_offline("relative/a.wav"));
  EXPECT_FALSE(drives.drive_offline("\\Sounds\\a.wav"));  // rooted, but without a drive
  EXPECT_TRUE(drives.drive_offline("D:\\SFX\\a.wav"));    // written on Windows: never reachable here
  EXPECT_EQ(drives.file_presence("\\\\nas\\sfx\\a.wav"), FilePresence::offline);
}

TEST(Drives, AnswerIsReusedForFiveWholeSeconds) {
  FakeVolumes fake;
  auto volume = fake.mount(fake.media() / "sam/SFX");
  DriveLayer drives(fake.environment());
  std::string file = (volume / "a.wav").string();
  EXPECT_FALSE(drives.drive_offline(file));
  std::filesystem::remove_all(volume);  // unplugged
  fake.advance(4999ms);
  EXPECT_FALSE(drives.drive_offline(file)) << "cached answer within 5 s";
  fake.advance(1ms);
  EXPECT_TRUE(drives.drive_offline(file)) << "measured again at 5 s";
  std::filesystem::create_directories(volume);
  fake.advance(1s);
  EXPECT_TRUE(drives.drive_offline(file)) << "the new answer was cached";
}

TEST(Drives, FilePresenceTellsMissingFromOfflineAndUnknown) {
  FakeVolumes fake;
  auto volume = fake.mount(fake.media() / "sam/SFX");
  std::ofstream(volume / "here.wav") << "x";
  std::filesystem::create_symlink("loop", volume / "loop");  // stat gives ELOOP, not "not found"
  DriveLayer drives(fake.environment());
  EXPECT_EQ(drives.file_presence((volume / "here.wav").string()), FilePresence::present);
  EXPECT_EQ(drives.file_presence((volume / "gone.wav").string()), FilePresence::missing);
  EXPECT_EQ(drives.file_presence((volume / "here.wav/below.wav").string()),
            FilePresence::missing);  // ENOTDIR
  EXPECT_EQ(drives.file_presence((volume / "loop").string()), FilePresence::unknown);
  EXPECT_EQ(drives.file_presence((fake.media() / "sam/Unplugged/a.wav").string()), FilePresence::offline);
}

TEST(Drives, MountedVolumesCarryLabelsInMountPointOrder) {
  FakeVolumes fake;
  fake.mount(fake.mnt() / "b", "/dev/fake-b");
  fake.mount(fake.mnt() / "a", "/dev/fake-a");
  fake.label("SFX Library", "/dev/fake-b");
  DriveLayer drives(fake.environment());
  auto volumes = drives.mounted_volumes();
  ASSERT_EQ(volumes.size(), 3u);  // the fake root file system, a, b
  EXPECT_EQ(volumes[0].mount_point, "/");
  EXPECT_EQ(volumes[1].mount_point, (fake.mnt() / "a").string());
  EXPECT_EQ(volumes[1].label, std::nullopt);
  EXPECT_EQ(volumes[2].label, "SFX Library");
}

TEST(Drives, HungProbeCostsOneTimeOutAndIsNotRepeatedWhileStuck) {
  FakeVolumes fake;
  auto volume = fake.mount(fake.media() / "sam/NAS");
  auto environment = fake.environment();
  environment.probe_timeout = 50ms;
  std::mutex mutex;
  std::condition_variable released;
  bool hung = true;
  std::atomic<int> probes{0};
  environment.root_is_folder = [&](const std::string&) {
    probes.fetch_add(1);
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return !hung; });
    return true;
  };
  DriveLayer drives(environment);
  std::string file = (volume / "a.wav").string();

  // The probe stays stuck until released below, so only the time-out can end this call.
  EXPECT_TRUE(drives.drive_offline(file)) << "a probe that does not answer counts as offline";
  fake.advance(5s);
  EXPECT_TRUE(drives.drive_offline(file));
  EXPECT_EQ(probes.load(), 1) << "the stuck probe is waited on, not started again";

  {
    std::lock_guard lock(mutex);
    hung = false;
  }
  released.notify_all();
  // The stuck probe answers and unregisters; until it has, a call still sees it. Each call waits
  // on a probe's answer, so this ends as soon as a fresh probe has answered.
  bool fresh_probe_online = false;
  while (!fresh_probe_online) {
    fake.advance(5s);
    const bool offline = drives.drive_offline(file);
    fresh_probe_online = probes.load() > 1 && !offline;
    if (probes.load() == 1) std::this_thread::yield();
  }
}

}  // namespace
}  // namespace velmara::platform
