// Keys written before saved data followed the disk's spelling: such a row's path is the NFC text
// of whichever file wrote it, so it may describe a file the disk spells otherwise, or either of
// two files whose names differ only in Unicode form. The migration lists them; a search settles
// each one it is about to look up: moved to the one file that takes its form, kept when that file
// is spelled as the key, forgotten when two files take the form (it could be either's). Never
// settles a key whose folders cannot be listed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/disk_spellings.h"
#include "store/store_pool.h"

namespace velmara::store {

inline constexpr const char* kUncheckedSpellings = "unchecked_spellings";

struct SettledSpellings {
  std::size_t moved = 0;      // rows now under the disk's spelling
  std::size_t kept = 0;       // rows whose file is spelled as the key
  std::size_t forgotten = 0;  // rows two files could own
};

// For the keys (paths as the disk spells them) a search is about to use, settles the listed rows
// of their NFC forms in one transaction.
Result<SettledSpellings> settle_spelling_keys(const PoolHandle& pool, const std::vector<std::string>& keys,
                                              platform::DiskSpellings& spellings);

}  // namespace velmara::store
