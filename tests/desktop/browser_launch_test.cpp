// The launch page of browser mode: private to the user, and it carries the URL only inside.
#include "desktop/browser_launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace velmara::desktop {
namespace {

namespace fs = std::filesystem;

mode_t permissions(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST(BrowserLaunch, ThePageIsPrivateAndMovesOnToTheLaunchUrl) {
  test_support::TempDir temp;
  const fs::path folder = temp.path() / "run" / "Velmara";
  const std::string url = "http://127.0.0.1:4321/?t=" + std::string(64, 'c');
  auto page = write_launch_page(folder, 4321, url);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(*page, folder / "launch-4321.html");
  EXPECT_EQ(permissions(folder), 0700u);
  EXPECT_EQ(permissions(*page), 0600u);
  std::stringstream text;
  text << std::ifstream(*page).rdbuf();
  EXPECT_NE(text.str().find("content=\"0;url=" + url + "\""), std::string::npos) << text.str();
}

TEST(BrowserLaunch, AFolderOthersCanReadOrALinkIsRefused) {
  test_support::TempDir temp;
  const fs::path open_folder = temp.path() / "open";
  fs::create_directory(open_folder);
  fs::permissions(open_folder, fs::perms(0755));
  const fs::path link = temp.path() / "link";
  fs::create_directory(temp.path() / "private");
  fs::permissions(temp.path() / "private", fs::perms(0700));
  fs::create_directory_symlink(temp.path() / "private", link);
  for (const fs::path& folder : {open_folder, link}) {
    auto page = write_launch_page(folder, 1, "http://127.0.0.1:1/?t=x");
    ASSERT_FALSE(page) << folder;
    EXPECT_EQ(page.error().message, folder.string() + " is not a private folder of this user");
    EXPECT_FALSE(fs::exists(folder / "launch-1.html"));
  }
}

}  // namespace
}  // namespace velmara::desktop
