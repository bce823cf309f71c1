// The launch page is written through the one file writer (new files are 0600); the folder is
// created 0700 and refused when it is a link or another user's.
#include "desktop/browser_launch.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_writer.h"

namespace velmara::desktop {

namespace fs = std::filesystem;

// Creates or reuses a private folder, then writes a page into it that redirects at once to the
// launch URL. The folder is checked before the URL touches the disk, and a failure there leaves no
// page behind. The port is part of the file name, so instances on different ports keep separate
// pages.
Result<fs::path> write_launch_page(const fs::path& folder, std::uint16_t port, std::string_view launch_url) {
  std::error_code error;
  // The error is dropped because mkdir fails in turn, and reports it, if the parent is still
  // missing.
  fs::create_directories(folder.parent_path(), error);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("Could not create {}: {}", folder.string(), std::strerror(errno));
  struct stat info {};
  // An existing folder passes mkdir, so its state is tested here. lstat looks at a link itself,
  // not its target, and any group or other permission bit refuses the folder: 0750 leaves 0050
  // under the mask.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 0077) != 0)
    return fail("{} is not a private folder of this user", folder.string());
  const std::string page = fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
      "<meta http-equiv=\"refresh\" content=\"0;url={}\"><title>Velmara</title></head><body></body></html>\n",
      launch_url);
  const fs::path target = folder / fmt::format("launch-{}.html", port);
  auto written = platform::write_file(
      target, std::span(reinterpret_cast<const std::uint8_t*>(page.data()), page.size()));
  // A failure at the folder sync alone still returns the path.
  if (!written && written.error().step != platform::WriteStep::sync_folder)
    return fail("Could not write {}: {}", target.string(), written.error().error.message);
  return target;
}

}  // namespace velmara::desktop
