// The looks at a path: lstat and stat of its own text, and a stat under the spelling the disk
// holds when its own text names nothing.
#include "process/path_facts.h"

#include <sys/stat.h>

#include <cerrno>

namespace velmara::process {

PathFacts look_at(const std::string& path) {
  PathFacts out;
  struct stat facts {};
  if (::lstat(path.c_str(), &facts) != 0) {
    out.error = errno;
    return out;
  }
  out.entry = Inode{facts.st_dev, facts.st_ino};
  if (S_ISLNK(facts.st_mode) && ::stat(path.c_str(), &facts) != 0) {
    out.error = errno;
    return out;
  }
  out.reached = Inode{facts.st_dev, facts.st_ino};
  out.mode = facts.st_mode;
  return out;
}

bool names_nothing(int error) {
  return error == ENOENT || error == ENOTDIR;
}

bool reaches_nothing(int error) {
  return names_nothing(error) || error == ELOOP || error == ENAMETOOLONG;
}

Reached reached_inode(const std::string& path, platform::DiskSpellings& spellings) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) == 0) return {Inode{facts.st_dev, facts.st_ino}, 0};
  const int error = errno;
  if (!names_nothing(error)) return {std::nullopt, error};  // a loop or a name too long in any spelling
  const auto found = spellings.find(path);
  if (found.found == platform::DiskSpellings::Found::unknown) return {std::nullopt, EIO};
  if (found.found == platform::DiskSpellings::Found::yes) {
    if (::stat(found.path.c_str(), &facts) == 0) return {Inode{facts.st_dev, facts.st_ino}, 0};
    return {std::nullopt, errno};
  }
  return {std::nullopt, error};
}

}  // namespace velmara::process
