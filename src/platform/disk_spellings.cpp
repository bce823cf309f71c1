// Folder-by-folder lookup of a path's components by their NFC form.
#include "platform/disk_spellings.h"

#include <dirent.h>

#include <cerrno>

#include "text/utf8.h"

namespace velmara::platform {

DiskSpellings::Found DiskSpellings::find(const std::string& path) {
  if (text::is_ascii(path) || path.empty() || path.front() != '/') return Found::no;
  std::string on_disk;  // the path as the disk spells it, so far
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    const Listing* listing = list(on_disk.empty() ? std::string("/") : on_disk);
    if (listing == nullptr) return Found::unknown;
    if (listing->missing) return Found::no;
    auto spelled = listing->names.find(text::nfc(part));
    if (spelled == listing->names.end()) return Found::no;
    on_disk += "/" + spelled->second;
  }
  return Found::yes;
}

const DiskSpellings::Listing* DiskSpellings::list(const std::string& folder) {
  auto known = listings_.find(folder);
  if (known != listings_.end()) return known->second ? &*known->second : nullptr;
  std::optional<Listing> listing;
  if (DIR* dir = ::opendir(folder.c_str())) {
    listing.emplace();
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      listing->names.emplace(text::nfc(text::utf8_lossy(name)), name);
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed) listing.reset();
  } else if (errno == ENOENT || errno == ENOTDIR) {
    listing.emplace();
    listing->missing = true;
  }
  auto& slot = listings_[folder] = std::move(listing);
  return slot ? &*slot : nullptr;
}

}  // namespace velmara::platform
