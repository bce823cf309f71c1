// The Deep Clean steps of a search: dual mono, silent files and trim, and downsample. Each runs
// the saved-data upkeep for its records, then reads the verdicts and level outlines kept for
// their files and marks the records; none of them changes the grouping.
//
//   upkeep (kind 3 or 4) -> cancel check -> checking stage -> Offline marking -> candidate rows
//     -> saved verdicts / outlines (store, plus what the upkeep measured in this call) -> marks
//
// A failure of the upkeep ("Aborted" included) ends the step with its text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "audio/content/upkeep.h"
#include "core/result.h"
#include "search/run.h"

namespace velmara::search {

// The saved-data frame's first steps, shared with the audio-content step: the upkeep of `mode`
// over `records` under `title`, then "Aborted" when the search was cancelled meanwhile.
Result<content::UpkeepResult> refresh_saved_data(SearchRun& run, std::span<const FileRecord* const> records,
                                                 std::string_view title, content::UpkeepMode mode);

Result<void> dual_mono_step(SearchRun& run);
Result<void> silent_and_trim_step(SearchRun& run);
Result<void> downsample_step(SearchRun& run);

// Removable silence of one outline, in seconds, pads already taken off.
struct TrimFinding {
  double head = 0;
  double tail = 0;
  double gap = 0;
};

// The trim finding of an outline of `blocks` (100 ms peak bytes) and `length_s`; none when the
// file is silent throughout or less than 0.05 s could go. `gaps` adds the interior silences.
std::optional<TrimFinding> trim_finding(std::span<const std::uint8_t> blocks, double length_s,
                                        float threshold_db, double pad, bool gaps);

}  // namespace velmara::search
