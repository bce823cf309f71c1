// Mount table, drive roots and the cached, time-limited drive probe. Probes run on a helper thread
// so that a stat() stuck in a hung network mount costs the caller at most the time-out; while such
// a probe is still stuck, later measurements of the same root wait on it instead of starting
// another thread. No lock is held while the file system is asked.
#include "platform/drives.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/signal_stack.h"

namespace velmara::platform {
namespace {

using Clock = std::chrono::steady_clock;
// One lifetime serves both the mount table and the per-root answers, and the two ages can add up,
// because a probe may judge a root against a table that is itself almost this old.
constexpr auto kCacheLife = std::chrono::seconds(5);

// mountinfo escapes space, tab, newline and backslash as three octal digits.
std::string unescape_octal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound leaves room for all three digits, and a backslash without three octal digits after
    // it is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::all_of(text.begin() + i + 1, text.begin() + i + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      // For "\040" this gives 0 * 64 + 4 * 8 + 0 = 32, a space.
      out.push_back(
          static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// udev writes unsafe label characters as \xHH.
std::string unescape_hex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits are checked here, so std::stoi below cannot throw; "\x20" becomes character 32,
    // and anything else stays as written.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The folder itself counts as below. The separator test keeps "/mnt/ab" from passing as part of
// "/mnt/a", and "/" needs its own case because no second separator follows it.
bool is_below(std::string_view path, std::string_view folder) {
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path == folder ||
         (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

// The volume folder a media root gives a path: the root's base and the `depth` names below it;
// none when the path does not reach that deep below the base.
std::optional<std::string_view> media_volume(std::string_view path, const MediaRoot& media) {
  // With base "/media" and depth 2, "/media/u1/disk/a.wav" moves `end` from 6 to 9 to 14 and gives
  // "/media/u1/disk", while "/media/u1" runs out of text on the second round and gives none. The
  // result is a view into `path` and must not outlive it.
  if (!is_below(path, media.base) || path.size() == media.base.size()) return std::nullopt;
  std::size_t end = media.base.size();
  for (int found = 0; found < media.depth; ++found) {
    if (end >= path.size()) return std::nullopt;
    std::size_t next = path.find('/', end + 1);
    end = next == std::string_view::npos ? path.size() : next;
  }
  return path.substr(0, end);
}

// An absolute path that lexical normalisation leaves as it is: no empty, "." or ".." component
// and no trailing separator.
bool is_normal_absolute(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  // The bound is <= so that a trailing separator is seen as an empty last part: in "/mnt/",
  // `start` reaches 5, the size, and the path is rejected.
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string normal_text(std::string_view path) {
  if (is_normal_absolute(path)) return std::string(path);
  // This works on the text alone, so symbolic links are not resolved and a hung mount cannot block
  // it. It keeps a trailing separator, which the loop then drops: "/mnt/a/../b/" becomes "/mnt/b/"
  // and then "/mnt/b".
  std::string text = std::filesystem::path(path).lexically_normal().generic_string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Resolves symbolic links, so that a label's target and a mount's source compare equal when they
// name one device by different paths. If the file system gives an error, the text is only
// normalised.
std::string canonical_text(const std::filesystem::path& path) {
  std::error_code error;
  auto canonical = std::filesystem::weakly_canonical(path, error);
  return error ? path.lexically_normal().string() : canonical.string();
}

// Such mounts often have a source like "server:/export" instead of a /dev/ node, so
// `mounted_volumes` needs the type to keep those outside the media roots.
bool is_network_fs(std::string_view fstype) {
  return fstype == "nfs" || fstype == "nfs4" || fstype == "cifs" || fstype == "smb3" || fstype == "smbfs" ||
         fstype == "9p" || fstype == "fuse.sshfs" || fstype == "afpfs" || fstype == "fuse.rclone";
}

using MountTable = std::shared_ptr<const std::vector<MountPoint>>;

// The root of a path written on Windows ("X:\\..." gives "X:\\", "\\\\server\\share\\..." gives
// "\\\\server\\share\\"): such a volume can never be reached from here.
std::optional<std::string> windows_root(std::string_view path) {
  auto is_separator = [](char c) { return c == '\\' || c == '/'; };
  // The separator is required, so "C:" and "C:a.wav" have no root here; "C:/a.wav" is accepted and
  // gives "C:\".
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      is_separator(path[2])) {
    return std::string(path.substr(0, 2)) + "\\";
  }
  if (path.size() > 2 && path[0] == '\\' && path[1] == '\\') {
    std::size_t server_end = path.find('\\', 2);
    if (server_end == std::string_view::npos || server_end == 2) return std::nullopt;
    std::size_t share_end = path.find('\\', server_end + 1);
    if (share_end == server_end + 1) return std::nullopt;
    // For "\\srv\share\a.wav" the server ends at 5 and the share at 11, so the first 11 characters
    // and a closing backslash are returned.
    return std::string(path.substr(0, share_end == std::string_view::npos ? path.size() : share_end)) + "\\";
  }
  return std::nullopt;
}

// Runs on the probe thread, because the folder question may block. "/" is exempt from the table
// check since `drive_root` falls back to it even when the table is empty; other roots must match a
// mount point exactly.
bool root_offline(const DriveEnvironment& environment, const std::string& root, const MountTable& table) {
  if (!environment.root_is_folder(root)) return true;
  if (root == "/") return false;
  return std::none_of(table->begin(), table->end(), [&](const MountPoint& m) { return m.path == root; });
}

}  // namespace

std::vector<MountPoint> parse_mountinfo(std::string_view text) {
  std::vector<MountPoint> mounts;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    auto separator = std::find(words.begin(), words.end(), "-");
    // The number of optional fields before "-" varies, so type and source are found from the
    // separator and only the mount point by position. "36 35 8:17 / /mnt/a\040b rw - ext4
    // /dev/sdb1 rw" gives path "/mnt/a b", source "/dev/sdb1" and type "ext4". Unescaping comes
    // after the split, so a name with a space stays one word.
    if (words.size() < 5 || separator == words.end() || words.end() - separator < 3) continue;
    mounts.push_back({unescape_octal(words[4]), unescape_octal(*(separator + 2)), *(separator + 1)});
  }
  return mounts;
}

// The state behind a DriveLayer, with one mutex for each of the table, the answers and the running
// probes. No method here holds two of them at once.
struct DriveLayer::Shared : std::enable_shared_from_this<DriveLayer::Shared> {
  DriveEnvironment environment;

  std::shared_mutex table_mutex;
  MountTable table;
  Clock::time_point table_read_at;

  struct CacheEntry {
    bool offline;
    Clock::time_point measured_at;
  };
  std::shared_mutex cache_mutex;
  std::unordered_map<std::string, CacheEntry> cache;

  std::mutex probe_mutex;
  // One entry per root whose probe has not returned; the probe thread removes its own.
  std::map<std::string, std::shared_future<bool>> in_flight;

  MountTable mount_table() {
    auto now = environment.clock();
    {
      std::shared_lock lock(table_mutex);
      if (table && now - table_read_at < kCacheLife) return table;
    }
    // Threads that find the table stale together may each read the file, and the last to finish
    // sets the table. A file that cannot be opened gives an empty table, which is kept for the
    // same time.
    std::ifstream file(environment.mountinfo);
    std::stringstream text;
    text << file.rdbuf();
    auto fresh = std::make_shared<const std::vector<MountPoint>>(parse_mountinfo(text.str()));
    std::unique_lock lock(table_mutex);
    // The old table is replaced, never changed, so a caller that still holds it can go on reading
    // without a lock.
    table = fresh;
    table_read_at = now;
    return fresh;
  }

  // Runs the root probe on a helper thread and waits up to the time-out; a late probe counts as
  // offline (its state is unknown) and stays registered until it returns.
  bool probe_with_time_out(const std::string& root, const MountTable& table) {
    std::shared_future<bool> result;
    {
      std::lock_guard lock(probe_mutex);
      auto found = in_flight.find(root);
      if (found != in_flight.end()) {
        result = found->second;
      } else {
        auto promise = std::make_shared<std::promise<bool>>();
        result = promise->get_future().share();
        // Registered under the same lock as the search above, so callers asking for one root at
        // once share one probe, and before the thread starts, so its erase finds the entry.
        in_flight.emplace(root, result);
        try {
          // Everything is captured by value or as a shared pointer, because the caller may have
          // timed out and the DriveLayer may be gone when the probe returns.
          start_thread([self = shared_from_this(), root, table, promise] {
            const bool offline = root_offline(self->environment, root, table);
            // Out of the list before the answer is given, so a later probe never reuses it.
            {
              std::lock_guard done(self->probe_mutex);
              self->in_flight.erase(root);
            }
            promise->set_value(offline);
          }).detach();
        } catch (const std::system_error&) {  // no thread to spare: an unknown state is offline
          // Left in the list, the entry would hand later callers a future whose promise is never
          // given a value.
          in_flight.erase(root);
          return true;
        }
      }
    }
    // Each caller waits its own full time-out, also when it joins a probe that has been running
    // for a while.
    if (result.wait_for(environment.probe_timeout) != std::future_status::ready) return true;
    return result.get();
  }
};

DriveLayer::DriveLayer(DriveEnvironment environment) : shared_(std::make_shared<Shared>()) {
  shared_->environment = std::move(environment);
}

// Does not wait for running probes: each holds its own reference to the shared state.
DriveLayer::~DriveLayer() = default;

std::optional<std::string> DriveLayer::drive_root(std::string_view path) {
  if (auto windows = windows_root(path)) return windows;
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::string normal = normal_text(path);
  // Media roots come before the mount table, so a path on an unplugged volume keeps that volume as
  // its root instead of falling to "/", which would make its files look missing.
  for (const MediaRoot& media : shared_->environment.media_roots) {
    if (auto volume = media_volume(normal, media)) return std::string(*volume);
  }
  MountTable table = shared_->mount_table();
  std::string best = "/";
  for (const MountPoint& mount : *table) {
    // The longest match wins: with "/data" and "/data/lib" mounted, "/data/lib/a.wav" gets
    // "/data/lib".
    if (mount.path.size() > best.size() && is_below(normal, mount.path)) best = mount.path;
  }
  return best;
}

bool DriveLayer::drive_offline(std::string_view path) {
  if (windows_root(path)) return true;
  auto root = drive_root(path);
  if (!root) return false;
  auto now = shared_->environment.clock();
  {
    std::shared_lock lock(shared_->cache_mutex);
    auto found = shared_->cache.find(*root);
    if (found != shared_->cache.end() &&
        std::chrono::duration_cast<std::chrono::seconds>(now - found->second.measured_at) < kCacheLife) {
      return found->second.offline;
    }
  }
  bool offline = shared_->probe_with_time_out(*root, shared_->mount_table());
  std::unique_lock lock(shared_->cache_mutex);
  // Stamped after the probe, so its waiting time does not shorten the entry's life. A time-out is
  // stored too, which spares callers in the next seconds the same wait.
  shared_->cache[*root] = {offline, shared_->environment.clock()};
  return offline;
}

FilePresence DriveLayer::file_presence(std::string_view path) {
  // Must come before stat: in the empty folder left by an unmounted volume, stat would say "not
  // found" and the file would be called missing.
  if (drive_offline(path)) return FilePresence::offline;
  struct stat info {};
  if (::stat(std::string(path).c_str(), &info) == 0) return FilePresence::present;
  if (errno == ENOENT || errno == ENOTDIR) return FilePresence::missing;
  return FilePresence::unknown;
}

std::vector<Volume> DriveLayer::mounted_volumes() {
  std::map<std::string, std::string> labels;  // canonical device -> label
  std::error_code error;
  // With `error` passed, a labels folder that cannot be opened gives no entries, and the volumes
  // are listed without labels.
  for (const auto& entry : std::filesystem::directory_iterator(shared_->environment.labels_dir, error)) {
    std::error_code link_error;
    auto target = std::filesystem::read_symlink(entry.path(), link_error);
    if (link_error) continue;
    // Link targets are usually relative to the labels folder: "../../sdb1" in "/dev/disk/by-label"
    // becomes "/dev/sdb1".
    labels[canonical_text(shared_->environment.labels_dir / target)] =
        unescape_hex(entry.path().filename().string());
  }
  MountTable table = shared_->mount_table();
  std::vector<Volume> volumes;
  for (const MountPoint& mount : *table) {
    bool under_media =
        std::any_of(shared_->environment.media_roots.begin(), shared_->environment.media_roots.end(),
                    [&](const MediaRoot& media) { return is_below(mount.path, media.base); });
    // Drops mounts such as proc or tmpfs, unless they lie under a media root.
    if (!under_media && !mount.source.starts_with("/dev/") && !is_network_fs(mount.fstype)) continue;
    Volume volume{mount.path, std::nullopt};
    if (mount.source.starts_with("/")) {
      if (auto label = labels.find(canonical_text(mount.source)); label != labels.end())
        volume.label = label->second;
    }
    volumes.push_back(std::move(volume));
  }
  std::sort(volumes.begin(), volumes.end(),
            [](const Volume& a, const Volume& b) { return a.mount_point < b.mount_point; });
  // A path mounted over more than once has several table lines; the sort puts them side by side,
  // as std::unique needs.
  volumes.erase(std::unique(volumes.begin(), volumes.end(),
                            [](const Volume& a, const Volume& b) { return a.mount_point == b.mount_point; }),
                volumes.end());
  return volumes;
}

std::vector<std::string> DriveLayer::connected_drives(std::string_view user) {
  MountTable table = shared_->mount_table();
  std::vector<std::string> drives;
  for (const MountPoint& mount : *table) {
    for (const MediaRoot& media : shared_->environment.media_roots) {
      // Equal only when the mount point is the volume folder itself: "/media/u1/disk/sub" gives
      // "/media/u1/disk" and is passed over. It also ensures that the path is longer than the
      // base, which the substr below relies on.
      if (media_volume(mount.path, media) != mount.path) continue;
      std::string_view below = std::string_view(mount.path).substr(media.base.size() + 1);
      // For "/media/u1/disk", `below` is "u1/disk" and its first name is compared with `user`.
      if (media.depth == 2 && below.substr(0, below.find('/')) != user) continue;
      drives.push_back(mount.path);
    }
  }
  std::sort(drives.begin(), drives.end());
  drives.erase(std::unique(drives.begin(), drives.end()), drives.end());
  return drives;
}

DriveLayer& system_drives() {
  static DriveLayer* drives = new DriveLayer();  // probe threads may still use it at exit
  return *drives;
}

}  // namespace velmara::platform
