/*
 * Imitates the system's view of mounted drives inside a temporary folder: a mountinfo file, media
 * and mnt roots, and a folder of label links. Mounts collect in one text that is written out anew
 * after each change, and environment() hands the paths and a hand-held clock to the drive code.
 */
#include "support/fake_volumes.h"

#include <fstream>

namespace velmara::test_support {
namespace {

// Mountinfo separates its fields by spaces, so "My Disk" is written as "My\040Disk". The backslash
// is escaped as well, or a name that contains one could be read as an escape.
std::string escape_mount_path(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ')
      out += "\\040";
    else if (c == '\\')
      out += "\\134";
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace

FakeVolumes::FakeVolumes()
    : root_(temp_.path()),
      mountinfo_text_("1 0 8:1 / / rw,relatime - ext4 /dev/root rw\n"),
      now_(std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now())) {
  std::filesystem::create_directories(media());
  std::filesystem::create_directories(mnt());
  std::filesystem::create_directories(root_ / "by-label");
  write_mountinfo();
}

// With `create` false the mount is listed but its folder is not made.
std::filesystem::path FakeVolumes::mount(const std::filesystem::path& mount_point, const std::string& source,
                                         bool create) {
  if (create) std::filesystem::create_directories(mount_point);
  mountinfo_text_ += std::to_string(next_id_++) + " 1 8:9 / " + escape_mount_path(mount_point.string()) +
                     " rw,relatime shared:1 - ext4 " + source + " rw\n";
  write_mountinfo();
  return mount_point;
}

// The link's name carries a space as \x20, and its target need not exist. Giving the same label
// twice throws.
void FakeVolumes::label(const std::string& label, const std::string& device) {
  std::string escaped;
  for (char c : label) escaped += c == ' ' ? std::string("\\x20") : std::string(1, c);
  std::filesystem::create_symlink(device, root_ / "by-label" / escaped);
}

void FakeVolumes::write_mountinfo() {
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the caller goes on.
  std::ofstream(root_ / "mountinfo") << mountinfo_text_;
}

platform::DriveEnvironment FakeVolumes::environment() const {
  platform::DriveEnvironment environment;
  environment.mountinfo = root_ / "mountinfo";
  environment.media_roots = {{media().string(), 2}, {mnt().string(), 1}};
  environment.labels_dir = root_ / "by-label";
  environment.probe_timeout = std::chrono::milliseconds(2000);
  // The lambda shares the time point instead of copying its value, so environments already handed
  // out see a later change to it. Time stands still otherwise.
  environment.clock = [now = now_] { return *now; };
  return environment;
}

}  // namespace velmara::test_support
