// Finding a path on disk under another Unicode form of its components: the store keeps paths in
// NFC, while files copied from a Mac often carry NFD names, so a path that stat(2) does not find
// may still name a file that is there. Folder listings are kept for the life of one object; an
// object is used by one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

namespace velmara::platform {

class DiskSpellings {
 public:
  enum class Found {
    yes,      // every component is on disk under some spelling
    no,       // a component is absent under every spelling, or the path is ASCII or relative
    unknown,  // a folder on the way could not be listed: never "missing"
  };

  // Asks only folder listings; call it for a path that stat(2) did not find.
  Found find(const std::string& path);

 private:
  struct Listing {
    bool missing = false;                                // the folder itself is not there
    std::unordered_map<std::string, std::string> names;  // NFC name -> name on disk
  };

  // Null when the folder cannot be listed for a reason other than its absence.
  const Listing* list(const std::string& folder);

  std::unordered_map<std::string, std::optional<Listing>> listings_;
};

}  // namespace velmara::platform
