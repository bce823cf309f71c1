// Marking of one audio group and the similarity texts. Pure: no events, no log, no files.
#include "search/audio_groups.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "preferences/keep_order.h"

namespace velmara::search {

using sources::Algorithm;
using sources::RecordGroup;

// The two lists are ranked apart and joined only afterwards, so a clip never comes before a whole
// file, however it ranks.
RecordGroup mark_audio_group(RecordGroup whole_files, RecordGroup clips, Algorithm reason,
                             const preferences::Preferences& prefs) {
  preferences::rank_group(prefs, whole_files);
  preferences::rank_group(prefs, clips);
  for (auto& record : whole_files) {
    // A lone whole file gets no `reason`, because it has no equal in the group; it is listed only
    // for the clips found inside it.
    if (whole_files.size() >= 2) record.algorithm.insert(reason);
    if (!clips.empty()) record.algorithm.insert(Algorithm::Subset);
  }
  for (auto& record : clips) {
    record.algorithm.insert(Algorithm::Subset);
    record.why.reset();
  }
  RecordGroup group = std::move(whole_files);
  group.reserve(group.size() + clips.size());
  for (auto& record : clips) group.push_back(std::move(record));
  // Each list was ranked on its own, so a clip could carry a Keep besides the first whole file's.
  // Without whole files, the first clip is at index 0 and may retain its mark.
  for (std::size_t i = 1; i < group.size(); ++i) group[i].algorithm.erase(Algorithm::Keep);
  return group;
}

double similarity_percent(double ber) {
  // Rounds down, never up: 0.0268 gives 973.2, then 973, then 97.3. NaN is turned into 0 first
  // because clamp would let it through.
  const double tenths = std::floor(1000 * (1 - ber));
  return std::clamp(std::isnan(tenths) ? 0.0 : tenths, 0.0, 1000.0) / 10;
}

std::string similarity_text(const std::vector<std::pair<std::uint64_t, double>>& entries) {
  std::string text;
  for (const auto& [id, percent] : entries) {
    if (!text.empty()) text += ',';
    fmt::format_to(std::back_inserter(text), "{}:{}", id, percent);
  }
  return text;
}

}  // namespace velmara::search
