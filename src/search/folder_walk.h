// The folder walk of a folder search: every regular file below the chosen folders, depth first
// in the order the file system lists entries, with split-mono sets folded into their leading
// file. Leaves out names that begin with "." (and all below such a folder, the chosen folder
// itself included), files in Always Safe folders and everything it cannot read. Follows no
// symbolic link below a chosen folder (a chosen folder that is a link is followed) and enters
// each folder, by device and inode, at most once, so a bind mount cannot make it loop. Never
// fails and never looks at a cancel flag.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sources/file_identity.h"

namespace velmara::search {

struct FoundFile {
  std::string path;                // the chosen folder joined with the names below it
  sources::FileIdentity identity;  // a split-mono leader's covers its whole set
  std::uint32_t set_members = 0;   // members of the set it leads, 0 for an ordinary file
};

// The (device, inode) of every folder a walk has entered.
using EnteredFolders = std::set<std::pair<std::uint64_t, std::uint64_t>>;

// The chosen folders as the disk spells them: a folder typed or kept in another Unicode form of
// its names is walked as the folder it reaches; one that reaches no folder is named apart.
struct ChosenFolders {
  std::vector<std::string> reached;    // in the given order
  std::vector<std::string> unreached;  // as given
};
ChosenFolders reach_chosen_folders(const std::vector<std::string>& folders);

// The whole walk: every folder in the given order, listed on the data-parallel pool with each
// file measured as it is listed, the split-mono leaders entered in the process-wide set (their
// partners left out of the list); a file whose identity cannot be read is dropped.
std::vector<FoundFile> collect_folder_files(const std::vector<std::string>& folders,
                                            const std::vector<std::string>& safe_folders);

}  // namespace velmara::search
