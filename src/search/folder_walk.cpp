// The walk lists one folder at a time (its descriptor closed before the next one opens), so it
// holds one open folder however deep the tree; the listing order is kept by pushing each
// folder's entries on the work stack in reverse.
#include "search/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "audio/split/split_mono.h"
#include "sources/record_builder.h"
#include "logging/log.h"

namespace velmara::search {
namespace {

namespace fs = std::filesystem;

struct Pending {
  fs::path path;
  bool folder = false;
};

bool is_dot_name(std::string_view name) {
  return !name.empty() && name.front() == '.';
}

bool in_safe_folder(std::string_view path, const std::vector<std::string>& safe_folders) {
  for (const std::string& entry : safe_folders) {
    if (sources::path_starts_with(path, entry)) return true;
  }
  return false;
}

// The entries of the open folder `fd` worth walking; closes `fd`.
std::vector<Pending> list_folder(int fd, const fs::path& path, const std::vector<std::string>& safe_folders) {
  std::vector<Pending> entries;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return entries;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (is_dot_name(name)) continue;  // also "." and ".."
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISREG(info.st_mode) ? DT_REG : S_ISDIR(info.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    if (type != DT_REG && type != DT_DIR) continue;  // links, devices, pipes and sockets
    fs::path child = path / name;
    if (type == DT_REG && !safe_folders.empty() && in_safe_folder(child.native(), safe_folders)) continue;
    entries.push_back({std::move(child), type == DT_DIR});
  }
  ::closedir(dir);
  return entries;
}

struct Discovery {
  std::vector<std::string> leaders;
  std::unordered_map<std::size_t, std::vector<fs::path>> members;  // by scan position
  std::vector<bool> partner;                                       // by scan position
};

// Leaders: files whose suffix is L (in any case) and whose folder, as scanned, holds another
// member. The scanned names with a channel suffix are grouped by folder, base and extension,
// and each channel's member is the spelling of lowest rank in the group, as monoset_siblings
// would choose it from the folder.
Discovery discover_sets(const std::vector<fs::path>& scanned) {
  Discovery found;
  found.partner.assign(scanned.size(), false);
  struct Named {
    split::ChannelName name;
    std::size_t at = 0;
  };
  std::unordered_map<std::string, std::vector<Named>> groups;
  std::vector<std::string> order;  // group keys in scan order of their first name
  for (std::size_t i = 0; i < scanned.size(); ++i) {
    const std::string& path = scanned[i].native();
    auto name = split::parse_channel_suffix(path);
    if (!name) continue;
    std::string key = path.substr(0, path.rfind('/') + 1);
    key.append(name->base).push_back('/');
    key.append(name->ext);
    auto [group, added] = groups.try_emplace(key);
    if (added) order.push_back(std::move(key));
    group->second.push_back({std::move(*name), i});
  }
  std::vector<std::pair<std::size_t, std::vector<fs::path>>> leaders;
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
        const auto rank = [&](const Named* n) {
          return split::spelling_rank(lead.name.written, n->name.suffix, n->name.written);
        };
        if (best[channel] == nullptr || rank(&other) < rank(best[channel])) best[channel] = &other;
      }
      std::vector<fs::path> members;
      for (const Named* member : best) {
        if (member != nullptr) members.push_back(scanned[member->at]);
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
    found.leaders.push_back(scanned[at].native());
    found.members.emplace(at, std::move(members));
  }
  return found;
}

}  // namespace

std::vector<fs::path> walk_folder_files(const fs::path& folder, const std::vector<std::string>& safe_folders,
                                        EnteredFolders& entered) {
  std::vector<fs::path> files;
  const std::string own_name = folder.filename().empty() ? folder.native() : folder.filename().native();
  if (is_dot_name(own_name)) return files;
  std::vector<Pending> stack{{folder, true}};
  bool chosen = true;
  while (!stack.empty()) {
    Pending next = std::move(stack.back());
    stack.pop_back();
    if (!next.folder) {
      files.push_back(std::move(next.path));
      continue;
    }
    if (!safe_folders.empty() && in_safe_folder(next.path.native(), safe_folders)) continue;
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (chosen ? 0 : O_NOFOLLOW);
    chosen = false;
    const int fd = ::open(next.path.c_str(), flags);
    if (fd < 0) continue;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !entered.emplace(info.st_dev, info.st_ino).second) {
      ::close(fd);
      continue;
    }
    std::vector<Pending> entries = list_folder(fd, next.path, safe_folders);
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) stack.push_back(std::move(*entry));
  }
  return files;
}

std::vector<FoundFile> collect_folder_files(const std::vector<std::string>& folders,
                                            const std::vector<std::string>& safe_folders) {
  std::vector<fs::path> scanned;
  EnteredFolders entered;
  for (const std::string& folder : folders) {
    std::vector<fs::path> files = walk_folder_files(folder, safe_folders, entered);
    if (scanned.empty()) {
      scanned = std::move(files);
    } else {
      scanned.insert(scanned.end(), std::make_move_iterator(files.begin()),
                     std::make_move_iterator(files.end()));
    }
  }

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
  std::vector<std::optional<FoundFile>> measured(kept.size());
  const std::vector<fs::path> alone;
  tbb::parallel_for(std::size_t{0}, kept.size(), [&](std::size_t k) {
    const std::size_t i = kept[k];
    const auto set = sets.members.find(i);
    const std::vector<fs::path>& members = set == sets.members.end() ? alone : set->second;
    auto identity = sources::set_size_and_mtime(scanned[i], members);
    if (!identity) return;
    measured[k] =
        FoundFile{std::move(scanned[i]), std::move(*identity), static_cast<std::uint32_t>(members.size())};
  });
  std::vector<FoundFile> found;
  found.reserve(measured.size());
  for (auto& file : measured) {
    if (file) found.push_back(std::move(*file));
  }
  return found;
}

}  // namespace velmara::search
