// One whole search, from the switches to the marked records, as an ordered list of steps over
// the run's own copy of the source. Each step says when it applies and what its failure does;
// the audio steps join the same list.
//
//   gather (database, or folders) -> point A -> weights -> drive probe -> [compare]
//     -> point B -> [duplicates] -> [dual mono] -> [silent/trim] -> [downsample] -> point C
//     -> [audio content] -> [folder regroup] -> finishing (offline notice)
//     -> outcome
//
// Points A, B and C end the run with "Aborted" when the source's cancel flag is set. A step
// whose failure is "keep previous" (the audio-content step) that ends with "Aborted" leaves the
// records and the outcome as they were before it and the run finishes normally.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/content/search_memory.h"
#include "core/event_sink.h"
#include "core/result.h"
#include "platform/disk_spellings.h"
#include "preferences/settings.h"
#include "search/audio_groups.h"
#include "search/duplicates.h"
#include "search/folder_details.h"
#include "sources/database.h"
#include "sources/file_identity.h"
#include "sources/record_builder.h"
#include "sqlite/pool.h"
#include "store/store_context.h"

namespace velmara::search {

// Nothing a re-ranking could use.
struct NoGroups {};

// What a run hands back for later re-ranking; the last grouping step wins.
using SearchOutcome = std::variant<NoGroups, DuplicateSnapshot, AudioGroups>;

// The inputs and the outcome slot that every step works with.
struct SearchRun {
  core::EventSink& events;
  Database& source;
  const Enabled& enabled;
  const Preferences& prefs;
  const std::optional<std::vector<std::string>>& folders;
  sqlite::PoolHandle store;                      // the saved-data pool; null without a store
  const store::StoreContext* context = nullptr;  // what the saved-data upkeep runs over; may be null
  SearchOutcome outcome = NoGroups{};
  content::SearchMemory* memory = nullptr;       // what the last search learned; may be null
  FolderDetailsMemory* folder_memory = nullptr;  // the last folder search's saved details; may be null
  // The folder listings every road of this search shares when a stored path does not answer.
  std::shared_ptr<platform::DiskSpellings> spellings = std::make_shared<platform::DiskSpellings>();
  // A folder search's own measure of its files by record id, for the saved-data check (see
  // FolderSearchContext::walked).
  std::vector<std::optional<sources::FileIdentity>> walked{};
};

struct SearchStep {
  // KeepPrevious: the step's "Aborted" is dropped. Such a step gives the records back as it found
  // them when it ends so, and changes the outcome only when it completes.
  enum class OnAborted { EndRun, KeepPrevious };
  std::string_view name;  // for the log
  std::function<bool(const SearchRun&)> applies;
  std::function<Result<void>(SearchRun&)> run;
  OnAborted on_aborted = OnAborted::EndRun;
};

// The steps of a search in order.
std::vector<SearchStep> search_steps();

// Runs every step that applies. Fails with "Aborted", the probe's permission text or a step's
// own error text; the records stay as the steps before the failure left them. `store` (the
// command's store context, may be null) gives the saved-data pool a folder search reads and
// fills. `memory` and `folder_memory` (may be null) are what the last search learned, used where
// it still stands and replaced by what this one learns.
Result<SearchOutcome> run_search(core::EventSink& events, Database& source, const Enabled& enabled,
                                 const Preferences& prefs,
                                 const std::optional<std::vector<std::string>>& folders,
                                 const store::StoreContext* store = nullptr,
                                 content::SearchMemory* memory = nullptr,
                                 FolderDetailsMemory* folder_memory = nullptr);

// How one probed file answered.
enum class ProbeResult { Opened, Refused, Failed };
using ProbeOpener = std::function<ProbeResult(const std::string& path)>;
// Opens the file as platform::open_for_reading does: Opened for a regular file, Refused when the
// system denied access, Failed for anything else.
ProbeResult open_for_probe(const std::string& path);

// Opens up to five files per connected drive. Fails with the permission text when every probed
// file of a drive refused access.
Result<void> probe_drives(const sources::RecordGroups& groups, const ProbeOpener& opener = open_for_probe);

inline constexpr std::string_view kPermissionText =
    "Permission denied: Velmara cannot read your audio files. Please check that your user account may read "
    "them (the file and folder permissions). (Failed on: {})";

// Takes the internal `Offline` marker off every record and, when any record held it, logs and
// sends the "Media Offline" notice counting them per drive label.
void send_offline_notice(core::EventSink& events, sources::RecordGroups& groups);

// The name of the other side of a Compare in the run's status message.
std::string compare_side_name(const Enabled& enabled);

}  // namespace velmara::search
