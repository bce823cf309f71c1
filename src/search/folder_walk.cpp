// The walk lists the folders of a chosen folder in parallel into a tree, each file measured with
// fstatat on its folder's descriptor as it is listed; the files are then taken from the tree in
// depth-first listing order, which also decides which of two ways into one folder (a bind mount)
// counts: the first. A listing task holds one open folder, and a folder that is one of its own
// ancestors is not listed, so no mount can make the walk loop. Paths are plain strings: a path
// object parses its components on every join, which cost more than the listing itself.
#include "search/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "audio/split/split_mono.h"
#include "logging/log.h"
#include "platform/disk_spellings.h"
#include "platform/path_compare.h"
#include "sources/record_builder.h"
#include "text/utf8.h"

namespace velmara::search {
namespace {

namespace fs = std::filesystem;

using FolderId = std::pair<std::uint64_t, std::uint64_t>;
using sources::SizeAndTime;

struct WalkedFile {
  std::string path;
  std::optional<SizeAndTime> measured;  // none: it could not be measured, or was written before 1970
};

struct FolderNode;

// One listed name: a file, or a folder (then `folder` is set).
struct FolderEntry {
  WalkedFile file;
  std::unique_ptr<FolderNode> folder;
};

struct FolderNode {
  std::string path;
  const FolderNode* parent = nullptr;
  bool listed = false;  // false: not opened, an ancestor of itself or entered before the walk
  FolderId id{};
  std::vector<FolderEntry> entries;  // in listing order
};

bool is_dot_name(std::string_view name) {
  return !name.empty() && name.front() == '.';
}

bool in_safe_folder(std::string_view path, const std::vector<std::string>& safe_folders) {
  for (const std::string& entry : safe_folders) {
    if (platform::path_starts_with(path, entry)) return true;
  }
  return false;
}

std::string joined_path(std::string_view folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path.append(folder);
  if (!folder.empty() && folder.back() != '/') path.push_back('/');  // as std::filesystem::path joins
  path.append(name);
  return path;
}

bool is_own_ancestor(const FolderNode& node) {
  for (const FolderNode* up = node.parent; up != nullptr; up = up->parent) {
    if (up->id == node.id) return true;
  }
  return false;
}

struct WalkSettings {
  const std::vector<std::string>& safe_folders;
  const EnteredFolders& entered_before;  // by the chosen folders walked earlier
};

// Lists `node` and starts a task for each folder in it.
void list_tree(FolderNode& node, bool chosen, const WalkSettings& walk, tbb::task_group& tasks) {
  if (!walk.safe_folders.empty() && in_safe_folder(node.path, walk.safe_folders)) return;
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (chosen ? 0 : O_NOFOLLOW);
  const int fd = ::open(node.path.c_str(), flags);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return;
  }
  node.id = {info.st_dev, info.st_ino};
  if (walk.entered_before.contains(node.id) || is_own_ancestor(node)) {
    ::close(fd);
    return;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  node.listed = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (is_dot_name(name)) continue;  // also "." and ".."
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat facts {};
      if (::fstatat(::dirfd(dir), entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISREG(facts.st_mode) ? DT_REG : S_ISDIR(facts.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    if (type != DT_REG && type != DT_DIR) continue;  // links, devices, pipes and sockets
    std::string child = joined_path(node.path, name);
    if (type == DT_DIR) {
      auto folder = std::make_unique<FolderNode>();
      folder->path = std::move(child);
      folder->parent = &node;
      node.entries.push_back({{}, std::move(folder)});
      continue;
    }
    if (!walk.safe_folders.empty() && in_safe_folder(child, walk.safe_folders)) continue;
    struct stat facts {};
    std::optional<SizeAndTime> measured;
    if (::fstatat(::dirfd(dir), entry->d_name, &facts, 0) == 0) measured = sources::size_and_time_of(facts);
    node.entries.push_back({{std::move(child), measured}, nullptr});
  }
  ::closedir(dir);
  for (FolderEntry& entry : node.entries) {
    if (entry.folder)
      tasks.run([folder = entry.folder.get(), &walk, &tasks] { list_tree(*folder, false, walk, tasks); });
  }
}

// Appends the files of the tree in depth-first listing order, entering each folder at most once.
void take_files(FolderNode& root, EnteredFolders& entered, std::vector<WalkedFile>& files) {
  struct Visit {
    FolderNode* node;
    std::size_t next = 0;  // the entry to take next
  };
  std::vector<Visit> stack;
  if (root.listed && entered.insert(root.id).second) stack.push_back({&root});
  while (!stack.empty()) {
    Visit& visit = stack.back();
    if (visit.next == visit.node->entries.size()) {
      stack.pop_back();
      continue;
    }
    FolderEntry& entry = visit.node->entries[visit.next++];
    if (!entry.folder) {
      files.push_back(std::move(entry.file));
    } else if (entry.folder->listed && entered.insert(entry.folder->id).second) {
      stack.push_back({entry.folder.get()});  // `visit` is not used past this point
    }
  }
}

// Frees a tree of any depth without recursing.
void free_tree(std::unique_ptr<FolderNode> root) {
  std::vector<std::unique_ptr<FolderNode>> pending;
  pending.push_back(std::move(root));
  while (!pending.empty()) {
    std::unique_ptr<FolderNode> node = std::move(pending.back());
    pending.pop_back();
    for (FolderEntry& entry : node->entries) {
      if (entry.folder) pending.push_back(std::move(entry.folder));
    }
  }
}

// Appends the files below `folder` to `files`; folders already in `entered` are not entered
// again, and those entered are added to it.
void walk_folder(const std::string& folder, const std::vector<std::string>& safe_folders,
                 EnteredFolders& entered, std::vector<WalkedFile>& files) {
  const fs::path chosen(folder);
  const std::string own_name = chosen.filename().empty() ? folder : chosen.filename().native();
  if (is_dot_name(own_name)) return;
  auto root = std::make_unique<FolderNode>();
  root->path = folder;
  const WalkSettings walk{safe_folders, entered};
  tbb::task_group tasks;
  tasks.run_and_wait([&] { list_tree(*root, true, walk, tasks); });
  take_files(*root, entered, files);
  free_tree(std::move(root));
}

struct Discovery {
  std::vector<std::string> leaders;
  std::unordered_map<std::size_t, std::vector<std::size_t>> members;  // scan positions, by scan position
  std::vector<bool> partner;                                          // by scan position
};

// Leaders: files whose suffix is L (in any case) and whose folder, as scanned, holds another
// member. The scanned names with a channel suffix are grouped by folder, base and extension,
// and each channel's member is the spelling of lowest rank in the group, as monoset_siblings
// would choose it from the folder.
Discovery discover_sets(const std::vector<WalkedFile>& scanned) {
  Discovery found;
  found.partner.assign(scanned.size(), false);
  struct Named {
    split::ChannelName name;
    std::size_t at = 0;
  };
  std::unordered_map<std::string, std::vector<Named>> groups;
  std::vector<std::string> order;  // group keys in scan order of their first name
  for (std::size_t i = 0; i < scanned.size(); ++i) {
    const std::string& path = scanned[i].path;
    auto name = split::parse_channel_suffix(path);
    if (!name) continue;
    // Members whose names differ in Unicode form only belong to one group.
    std::string key = path.substr(0, path.rfind('/') + 1);
    key.append(text::nfc(name->base)).push_back('/');
    key.append(text::nfc(name->ext));
    auto [group, added] = groups.try_emplace(key);
    if (added) order.push_back(std::move(key));
    group->second.push_back({std::move(*name), i});
  }
  std::vector<std::pair<std::size_t, std::vector<std::size_t>>> leaders;
  for (const std::string& key : order) {
    const std::vector<Named>& group = groups[key];
    if (group.size() < 2) continue;
    for (const Named& lead : group) {
      if (lead.name.channel != 0) continue;
      std::array<const Named*, split::kChannelSuffixes.size()> best{};
      best[0] = &lead;
      for (const Named& other : group) {
        const std::size_t channel = other.name.channel;
        if (channel == 0) continue;
        // As monoset_siblings chooses: the lead's own spelling of base and extension first, then
        // the suffix's rank, then (between other forms) the name's bytes.
        const auto rank = [&](const Named* n) {
          const bool exact = n->name.base == lead.name.base && n->name.ext == lead.name.ext;
          return std::tuple(!exact, split::spelling_rank(lead.name.written, n->name.suffix, n->name.written),
                            exact ? std::string_view() : std::string_view(scanned[n->at].path));
        };
        if (best[channel] == nullptr || rank(&other) < rank(best[channel])) best[channel] = &other;
      }
      std::vector<std::size_t> members;
      for (const Named* member : best) {
        if (member != nullptr) members.push_back(member->at);
      }
      if (members.size() < 2) continue;
      for (const Named* member : best) {
        if (member != nullptr && member != &lead) found.partner[member->at] = true;
      }
      leaders.emplace_back(lead.at, std::move(members));
    }
  }
  std::sort(leaders.begin(), leaders.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [at, members] : leaders) {
    found.leaders.push_back(scanned[at].path);
    found.members.emplace(at, std::move(members));
  }
  return found;
}

}  // namespace

ChosenFolders reach_chosen_folders(const std::vector<std::string>& folders) {
  ChosenFolders chosen;
  platform::DiskSpellings spellings;
  for (const std::string& folder : folders) {
    const std::string on_disk = platform::disk_path(folder, spellings);
    struct stat info {};
    if (::stat(on_disk.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
      chosen.reached.push_back(on_disk);
    else
      chosen.unreached.push_back(folder);
  }
  return chosen;
}

std::vector<FoundFile> collect_folder_files(const std::vector<std::string>& folders,
                                            const std::vector<std::string>& safe_folders) {
  std::vector<WalkedFile> scanned;
  EnteredFolders entered;
  for (const std::string& folder : folders) walk_folder(folder, safe_folders, entered, scanned);

  Discovery sets = discover_sets(scanned);
  split::split_mono_set_add_all(sets.leaders);
  if (!sets.leaders.empty()) {
    const auto partners = std::count(sets.partner.begin(), sets.partner.end(), true);
    logging::logger("velmara_lib::audio::split")
        .info("Folder search: {} split sets ({} partner files read with them)", sets.leaders.size(),
              partners);
  }

  std::vector<std::size_t> kept;
  kept.reserve(scanned.size());
  for (std::size_t i = 0; i < scanned.size(); ++i) {
    if (!sets.partner[i]) kept.push_back(i);
  }
  // A leader's identity covers its set. Only a leader's own task moves its path; partners are only
  // read.
  std::vector<std::optional<FoundFile>> measured(kept.size());
  tbb::parallel_for(std::size_t{0}, kept.size(), [&](std::size_t k) {
    const std::size_t i = kept[k];
    std::optional<SizeAndTime> total = scanned[i].measured;
    std::uint32_t members = 0;
    if (const auto set = sets.members.find(i); set != sets.members.end()) {
      members = static_cast<std::uint32_t>(set->second.size());
      for (const std::size_t member : set->second) {
        if (member == i || !total) continue;
        const std::optional<SizeAndTime>& other = scanned[member].measured;
        if (other)
          *total = sources::with_member(*total, *other);
        else
          total.reset();
      }
    }
    if (!total) return;
    sources::FileIdentity identity{sources::normalize_path_text(scanned[i].path), total->size,
                                   total->mtime_ns};
    measured[k] = FoundFile{std::move(scanned[i].path), std::move(identity), members};
  });
  std::vector<FoundFile> found;
  found.reserve(measured.size());
  for (auto& file : measured) {
    if (file) found.push_back(std::move(*file));
  }
  return found;
}

}  // namespace velmara::search
