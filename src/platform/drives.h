// Drives on Linux: a path's drive root is the folder of the volume that holds it. For paths under
// a media root (/media/<user>/<vol>, /run/media/<user>/<vol>, /mnt/<vol>, /Volumes/<vol>) that is
// the volume folder even when nothing is mounted there now; for other paths it is the longest
// mount point of the mount table that contains the path. A root is offline when its folder is
// absent, is not a directory, is not a mount point (a leftover empty mount folder), or cannot be
// probed within the time-out (a hung network mount). The answer per root is cached for 5 seconds.
// A path written on Windows (a drive letter or a network share) has that root and is always
// offline here. A file on an offline root is never "missing".
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmara::platform {

struct MountPoint {
  std::string path;    // mount point, unescaped
  std::string source;  // device or share ("/dev/sdb1", "server:/export")
  std::string fstype;
};

// Parses /proc/<pid>/mountinfo text; lines that do not read are skipped.
std::vector<MountPoint> parse_mountinfo(std::string_view text);

struct MediaRoot {
  std::string base;  // "/media"
  int depth = 1;     // components below base that name the volume ("/media/<user>/<vol>" is 2)
};

// Where the drive layer looks. Tests point every field at a temporary folder.
struct DriveEnvironment {
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  std::vector<MediaRoot> media_roots = {{"/media", 2}, {"/run/media", 2}, {"/mnt", 1}, {"/Volumes", 1}};
  std::filesystem::path labels_dir = "/dev/disk/by-label";
  std::chrono::milliseconds probe_timeout{2000};
  // Asks the file system whether the root is a folder; may block (a hung mount) up to forever.
  std::function<bool(const std::string& root)> root_is_folder = [](const std::string& root) {
    struct stat info {};
    return ::stat(root.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  };
  std::function<std::chrono::steady_clock::time_point()> clock = [] {
    return std::chrono::steady_clock::now();
  };
};

// What is known about a file, for telling a missing file from one that cannot be reached.
enum class FilePresence {
  present,  // its metadata was read
  missing,  // "not found" or "not a directory" on a connected volume
  offline,  // its volume is not connected
  unknown,  // permission, I/O or other errors: treat like offline, never as missing
};

// A mounted volume that a Mac "/Volumes/<name>" path may refer to.
struct Volume {
  std::string mount_point;
  std::optional<std::string> label;  // from the labels folder, when the device has one
};

class DriveLayer {
 public:
  explicit DriveLayer(DriveEnvironment environment = {});
  ~DriveLayer();
  DriveLayer(const DriveLayer&) = delete;
  DriveLayer& operator=(const DriveLayer&) = delete;

  // The volume folder holding an absolute path, the Windows root of a Windows path; none for a
  // relative path.
  std::optional<std::string> drive_root(std::string_view path);
  // True when the path's root cannot be reached; a path without a root is never offline.
  bool drive_offline(std::string_view path);
  FilePresence file_presence(std::string_view path);
  // Mounted volumes in mount-point order.
  std::vector<Volume> mounted_volumes();
  // The volume folders mounted now under a media root, for `user` below the roots of depth 2
  // (/media/<user>/<vol>, /run/media/<user>/<vol>, /mnt/<vol>, /Volumes/<vol>), in mount-point
  // order: the drives besides the system's own. The root file system is never one.
  std::vector<std::string> connected_drives(std::string_view user);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;  // shared with probe threads that may outlive a time-out
};

// The process's drive layer over the real system.
DriveLayer& system_drives();

inline std::optional<std::string> drive_root(std::string_view path) {
  return system_drives().drive_root(path);
}
inline bool drive_offline(std::string_view path) {
  return system_drives().drive_offline(path);
}
inline FilePresence file_presence(std::string_view path) {
  return system_drives().file_presence(path);
}

}  // namespace velmara::platform
