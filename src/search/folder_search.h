// The folder search: folders in place of a Soundminer database. The walk finds the files; each
// file's header facts (duration, channels, bit depth, rate, description, date) come from the
// `details` table of the saved-data store while the file's size and time are unchanged, and
// are read from the file otherwise; then every readable file becomes a FileRecord, all in one
// group. What was read is saved while reading goes on, so a cancelled search keeps it. With a
// memory, the saved details the last search had are used where they still stand, and only the
// other files are looked up in the store.
//
//   walking -> checking saved details (with a store) -> reading (files to read)
//     -> saving (every batch, every interval, and at the end, also after a cancel)
//     -> building records (not after a cancel)
//
// Only the search task writes the store: the read workers send what they read through a
// WatchedQueue and never touch it. A file that could not be reached (gone, refused, I/O error,
// cut or rewritten while its header was read) or that crashed the reader is not saved, so the
// next search reads it again; a file that was reached and is not audio the codecs can take is
// saved as unreadable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/event_sink.h"
#include "core/result.h"
#include "preferences/settings.h"
#include "search/folder_details.h"
#include "search/folder_walk.h"
#include "sources/database.h"
#include "sqlite/pool.h"

namespace velmara::search {

// One read file, the unit that is saved.
struct ScannedFile {
  std::string path;  // identity path text
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::optional<FileDetails> details;  // none: not audio the codecs can read
};

// What reading one file's header gave.
struct HeaderRead {
  std::optional<FileDetails> details;
  bool reached = true;  // false: gone, refused, I/O error or a crash; not saved
};
using HeaderReader = std::function<HeaderRead(const FoundFile&)>;

// The codec's information of the file, inside the per-file guard.
HeaderRead read_header_job(const FoundFile& file);

struct FolderSearchContext {
  core::EventSink& events;
  sqlite::PoolHandle store;  // the saved-data pool; null when no store is open
  HeaderReader read_header = read_header_job;
  FolderDetailsMemory* memory = nullptr;  // the last folder search's saved details; may be null
  // When given: the walk's identities by record id, set when the search read no header (the walk
  // measured every file moments ago) for each file the saved-data check would measure alone;
  // empty otherwise.
  std::vector<std::optional<sources::FileIdentity>>* walked = nullptr;
};

// Fills `source.records` with one group of the folders' records. A cancel (the source's flag)
// returns with nothing and the records untouched; what was read by then is saved. Fails only
// when the walk itself failed.
Result<void> scan_folders(sources::Database& source, const preferences::Enabled& enabled,
                          const preferences::Preferences& prefs, const FolderSearchContext& context,
                          const std::vector<std::string>& folders);

// The saved rows of `files` whose size and time still match, 500 paths a statement.
Result<DetailsMap> load_saved_details(const sqlite::PoolHandle& pool,
                                      const std::vector<const FoundFile*>& files);

// One transaction for the list; a failure keeps none of it and is logged. False when it failed.
bool save_scanned_details(const std::vector<ScannedFile>& files, const sqlite::PoolHandle& pool);

// The columns every record of a folder search has, for their maps to share.
std::shared_ptr<const sources::ColumnNames> scan_column_names();

// The record of a found file at position `index` from its entry in `details`; none when the file
// has no entry or is unreadable. Its map shares `names` (from scan_column_names).
std::optional<sources::FileRecord> record_from_scan(const FoundFile& file, std::uint64_t index,
                                                    const DetailsMap& details,
                                                    const preferences::Enabled& enabled,
                                                    const preferences::Preferences& prefs,
                                                    const std::shared_ptr<const sources::ColumnNames>& names);

}  // namespace velmara::search
