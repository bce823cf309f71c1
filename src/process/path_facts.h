// One look at a path on disk: the directory entry it names and the file it reaches with links
// followed, or the errno of the look that failed; and which failures mean that nothing is there.
// Every check of the removed records' files reads these facts; nothing here changes a file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/disk_spellings.h"

namespace velmara::process {

using Inode = std::pair<dev_t, ino_t>;

// One look at a path: the directory entry it names (lstat) and, links followed, what it reaches.
struct PathFacts {
  std::optional<Inode> entry;
  std::optional<Inode> reached;
  mode_t mode = 0;  // of what it reaches
  int error = 0;    // errno of the look that failed; 0 when both answered
};

PathFacts look_at(const std::string& path);

// The look found nothing there: no such file, or a part of the path that is not a folder. Another
// spelling of the path may still name a file.
bool names_nothing(int error);

// The path reaches no file under any spelling: nothing there, a loop of links, or a name too long.
bool reaches_nothing(int error);

// The file a path reaches, links followed, under whichever spelling the disk holds, or the errno
// of a look that failed.
struct Reached {
  std::optional<Inode> inode;
  int error = 0;
};

Reached reached_inode(const std::string& path, platform::DiskSpellings& spellings);

}  // namespace velmara::process
