/*
 * Checks how paths written on another system become local ones. The first test mounts fake
 * volumes, puts real files on them and only then asks volumes_path_to_drive, since a mapped path
 * has to exist. The second needs no files: join_without_drive works on the text alone.
 */
#include "platform/volume_paths.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/fake_volumes.h"

namespace velmara::platform {
namespace {

using test_support::FakeVolumes;

void touch(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

TEST(VolumesPathToDrive, MapsByLabelMountFolderOrFolderOnVolume) {
  FakeVolumes fake;
  auto labelled = fake.mount(fake.mnt() / "disk1", "/dev/fake-1");
  // The device name ties the label to the mount. The folder is called disk1, so a match on "SFX
  // Library" can come only from the label.
  fake.label("SFX Library", "/dev/fake-1");
  auto named = fake.mount(fake.media() / "sam/FIELD", "/dev/fake-2");
  // Has no label, and no case names it, so /Volumes/Archive can be found only through the Archive
  // folder on it.
  auto big = fake.mount(fake.mnt() / "big", "/dev/fake-3");
  touch(labelled / "Explosions/boom.wav");
  touch(named / "a.wav");
  touch(big / "Archive/x.wav");
  platform::DriveLayer drives(fake.environment());

  struct Case {
    std::string path;
    std::optional<std::string> mapped;
  };
  const Case cases[] = {
      {"/Volumes/sfx library/Explosions/boom.wav", (labelled / "Explosions/boom.wav").string()},
      {"//Volumes/SFX Library/Explosions/boom.wav", (labelled / "Explosions/boom.wav").string()},
      {"/volumes/SFX LIBRARY", labelled.string()},
      {"/Volumes/field/a.wav", (named / "a.wav").string()},
      {"/Volumes/Archive/x.wav", (big / "Archive/x.wav").string()},   // keeps the volume folder
      {"/Volumes/SFX Library/Explosions/missing.wav", std::nullopt},  // mapped path must exist
      {"/Volumes/Nowhere/a.wav", std::nullopt},
      {"/VOLUMES/SFX Library/Explosions/boom.wav", std::nullopt},
      {"/Users/me/a.wav", std::nullopt},
      {"C:\\Sounds\\a.wav", std::nullopt},
      {"/Volumes//a.wav", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(volumes_path_to_drive(c.path, drives), c.mapped) << c.path;
}

TEST(JoinWithoutDrive, KeepsFoldersBelowBase) {
  // A drive prefix or leading slashes must go, or the path would count as absolute and replace the
  // base when joined. Backslashes further in stay as part of a name.
  const std::pair<std::string, std::string> cases[] = {
      {"/sfx/Rain/take 1.wav", "/archive/sfx/Rain/take 1.wav"},
      {"D:/SFX/Boom.wav", "/archive/SFX/Boom.wav"},
      {"//server/share/a.wav", "/archive/server/share/a.wav"},
      {"\\\\server\\share", "/archive/server\\share"},
      {"a:", "/archive/a:"},  // too short to carry a drive prefix
  };
  for (const auto& [path, joined] : cases)
    EXPECT_EQ(join_without_drive("/archive", path).string(), joined) << path;
}

}  // namespace
}  // namespace velmara::platform
