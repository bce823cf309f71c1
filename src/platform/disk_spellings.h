// Finding a stored path on disk under another Unicode form of its components: Soundminer, Windows
// tools and the store write paths in NFC, while files copied from a Mac often carry NFD names (and
// the other way round), so a path that stat(2) does not find may still name a file that is there.
// `find_stored_file` is the one resolver every road asks before it calls a file missing or opens
// it; the stored text is never rewritten, only what is opened changes. A component spelled exactly
// as stored always wins over another spelling. Folder listings are kept for the life of one
// `DiskSpellings`, shared by every thread that asks it (one per search, one per page of a scan).
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/drives.h"

namespace velmara::platform {

class DiskSpellings {
 public:
  enum class Found {
    yes,      // every component is on disk under some spelling
    no,       // a component is absent under every spelling, or the path is ASCII or relative
    unknown,  // a folder on the way could not be listed: never "missing"
  };
  struct Lookup {
    Found found = Found::no;
    std::string path;  // the path as the disk spells it; empty unless found
  };

  // Asks stat(2) and folder listings; call it for a path that stat(2) did not find. Safe to call from
  // several threads at once.
  Lookup find(std::string_view path);

  // For a path spelled as on disk: yes when no other path on disk takes the same NFC form (no
  // folder on the way holds another spelling of one of its names), no when one does, unknown when
  // a folder on the way cannot be listed. Lists only the folders that hold a name not in ASCII.
  Found sole_spelling(std::string_view path);

 private:
  struct Listing {
    bool missing = false;                                // the folder itself is not there
    std::unordered_map<std::string, std::string> names;  // NFC form -> name on disk, for names not in NFC
    std::unordered_set<std::string> shared;              // NFC forms that two or more names take
  };

  // Null when the folder cannot be listed for a reason other than its absence.
  const Listing* list(const std::string& folder);

  std::shared_mutex lock_;
  std::unordered_map<std::string, std::optional<Listing>> listings_;  // never erased: pointers stay
};

// What a stored path names on disk.
struct StoredFile {
  FilePresence presence = FilePresence::unknown;
  std::string path;  // what to open: the stored text, or the spelling the disk holds
};

// Present when the stored text or another spelling of it is on a connected volume (a volume
// folder spelled otherwise included); missing only when stat(2) says "not found" and no spelling
// is on disk; offline or unknown otherwise, with the stored text.
StoredFile find_stored_file(std::string_view stored, DiskSpellings& spellings, DriveLayer& drives);
inline StoredFile find_stored_file(std::string_view stored, DiskSpellings& spellings) {
  return find_stored_file(stored, spellings, system_drives());
}

// The path to open for a stored path: the spelling found on disk when the stored text does not
// stat, else the stored text.
std::string disk_path(std::string_view stored, DiskSpellings& spellings);
// The same with listings of its own, for a road that resolves one path.
std::string disk_path(std::string_view stored);

}  // namespace velmara::platform
