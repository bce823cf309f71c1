// The audio-content step of a search: the same sound under any name, container or sample rate.
// Joins the record groups into one list, brings the saved audio data up to date for it, finds
// the audio groups (identical hashes, or fingerprints within the bit error rate limit, with
// clips of longer files) and marks each group with the Keep Order; records in no group follow
// as groups of one.
//
//   settings -> join -> upkeep (kind = search mode) -> "Comparing audio" -> find groups
//     -> [cancelled: groups split back as they were, "Aborted"]
//     -> "Marking audio duplicates" -> similarity texts, snapshots, marked groups -> outcome
//
// The outcome becomes `AudioGroups` only when the step completes.
#pragma once

#include <string>

#include "core/result.h"
#include "sources/file_record.h"
#include "preferences/settings.h"
#include "search/run.h"

namespace velmara::search {

// What the preferences make of the search.
struct AudioSearchSettings {
  enum class Mode { Similar = 0, Subset = 1, Exact = 2 };  // the upkeep kind
  double ber_limit = 0.05;
  bool subset = false;
  Mode mode = Mode::Exact;
  unsigned flips = 0;
  sources::Algorithm reason = sources::Algorithm::Waveforms;
};

AudioSearchSettings audio_search_settings(const Preferences& prefs);

// "Starting Audio Content Search (...)" as the log writes it.
std::string audio_search_start_text(const Preferences& prefs, const AudioSearchSettings& settings);

Result<void> audio_content_step(SearchRun& run);

}  // namespace velmara::search
