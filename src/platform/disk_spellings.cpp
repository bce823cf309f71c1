// Name-by-name lookup of a path's components: as spelled, in NFC, then by NFC form in a listing; and the
// stored-path resolver over it and the drive layer.
#include "platform/disk_spellings.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "text/utf8.h"

namespace velmara::platform {

namespace {

// stat(2) of a path: 0 when it answered, else its errno.
int stat_error(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? 0 : errno;
}

bool not_found(int error) {
  return error == ENOENT || error == ENOTDIR;
}

}  // namespace

DiskSpellings::Lookup DiskSpellings::find(std::string_view path) {
  if (text::is_ascii(path) || path.empty() || path.front() != '/') return {};
  // The longest leading folder that is there as spelled is walked into as it is: only the names
  // after it are looked up (most often only the file's own name).
  std::string on_disk;  // the path as the disk spells it, so far
  std::size_t start = path.size();
  while (true) {
    const std::size_t slash = path.rfind('/', start - 1);
    if (slash == 0 || slash == std::string_view::npos) {
      on_disk.clear();
      start = 1;
      break;
    }
    on_disk.assign(path.substr(0, slash));
    struct stat info {};
    const int error = ::stat(on_disk.c_str(), &info) == 0 ? 0 : errno;
    if (error == 0 && S_ISDIR(info.st_mode)) {
      start = slash + 1;
      break;
    }
    if (error != 0 && !not_found(error)) return {Found::unknown, {}};
    start = slash;
  }
  // Each name: as spelled, else in NFC, else the disk's other spelling of its NFC form, from the
  // folder's listing.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string part(path.substr(start, end - start));
    start = end + 1;
    if (part.empty()) continue;
    std::string candidate = on_disk + "/" + part;
    int error = stat_error(candidate);
    const std::string composed = text::nfc(part);
    if (not_found(error) && composed != part) {
      candidate = on_disk + "/" + composed;
      error = stat_error(candidate);
    }
    if (error == 0) {
      on_disk = std::move(candidate);
      continue;
    }
    if (!not_found(error)) return {Found::unknown, {}};
    const Listing* listing = list(on_disk.empty() ? std::string("/") : on_disk);
    if (listing == nullptr) return {Found::unknown, {}};
    if (listing->missing) return {};
    auto spelled = listing->names.find(composed);
    if (spelled == listing->names.end()) return {};
    on_disk += "/" + spelled->second;
  }
  return {Found::yes, std::move(on_disk)};
}

DiskSpellings::Found DiskSpellings::sole_spelling(std::string_view path) {
  if (text::is_ascii(path) || path.empty() || path.front() != '/') return Found::yes;
  std::size_t start = 1;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && !text::is_ascii(part)) {
      const Listing* listing = list(start == 1 ? std::string("/") : std::string(path.substr(0, start - 1)));
      if (listing == nullptr || listing->missing) return Found::unknown;
      if (listing->shared.contains(text::nfc(text::utf8_lossy(part)))) return Found::no;
    }
    start = end + 1;
  }
  return Found::yes;
}

const DiskSpellings::Listing* DiskSpellings::list(const std::string& folder) {
  {
    std::shared_lock read(lock_);
    auto known = listings_.find(folder);
    if (known != listings_.end()) return known->second ? &*known->second : nullptr;
  }
  std::optional<Listing> listing;
  if (DIR* dir = ::opendir(folder.c_str())) {
    // Only names not in NFC are kept: a name in NFC was asked for by stat(2) already.
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (!text::is_ascii(name)) names.emplace_back(name);
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (!failed) {
      // Of several other spellings of one NFC name the first in byte order answers, whatever the
      // listing's order.
      std::sort(names.begin(), names.end());
      listing.emplace();
      std::unordered_set<std::string> forms;
      for (auto& name : names) {
        std::string composed = text::nfc(text::utf8_lossy(name));
        if (!forms.insert(composed).second) listing->shared.insert(composed);
        if (composed != name) listing->names.try_emplace(std::move(composed), std::move(name));
      }
    }
  } else if (errno == ENOENT || errno == ENOTDIR) {
    listing.emplace();
    listing->missing = true;
  }
  std::unique_lock write(lock_);
  auto& slot = listings_.try_emplace(folder, std::move(listing)).first->second;
  return slot ? &*slot : nullptr;
}

namespace {

// The stored path with its volume folder spelled as the disk spells it, when that spelling is
// another one; only the folders above the volume folder are listed, never the volume itself.
std::optional<std::string> respelled_volume(std::string_view stored, DiskSpellings& spellings,
                                            DriveLayer& drives) {
  if (text::is_ascii(stored)) return std::nullopt;  // one spelling only
  auto root = drives.drive_root(stored);
  if (!root || root->empty() || !stored.starts_with(*root)) return std::nullopt;
  auto found = spellings.find(*root);
  if (found.found != DiskSpellings::Found::yes || found.path == *root) return std::nullopt;
  return found.path + std::string(stored.substr(root->size()));
}

}  // namespace

StoredFile find_stored_file(std::string_view stored, DiskSpellings& spellings, DriveLayer& drives) {
  std::string text(stored);
  if (drives.drive_offline(text)) {
    auto other = respelled_volume(text, spellings, drives);
    if (!other || drives.drive_offline(*other)) return {FilePresence::offline, std::move(text)};
    text = std::move(*other);
  }
  const int error = stat_error(text);
  if (error == 0) return {FilePresence::present, std::move(text)};
  if (!not_found(error)) return {FilePresence::unknown, std::string(stored)};
  auto found = spellings.find(text);
  switch (found.found) {
    case DiskSpellings::Found::yes:
      if (drives.drive_offline(found.path)) return {FilePresence::offline, std::string(stored)};
      return {FilePresence::present, std::move(found.path)};
    case DiskSpellings::Found::unknown:
      return {FilePresence::unknown, std::string(stored)};
    case DiskSpellings::Found::no:
      break;
  }
  return {FilePresence::missing, std::string(stored)};
}

std::string disk_path(std::string_view stored, DiskSpellings& spellings) {
  std::string text(stored);
  if (!not_found(stat_error(text))) return text;
  auto found = spellings.find(text);
  return found.found == DiskSpellings::Found::yes ? std::move(found.path) : text;
}

std::string disk_path(std::string_view stored) {
  DiskSpellings spellings;
  return disk_path(stored, spellings);
}

}  // namespace velmara::platform
