// The marking of audio groups: the Keep Order over a group's whole files and over its clips, the
// reason and `Subset` marks, and the similarity texts that give each record its likeness to the
// others as percentages. Marking never changes anything but the records' reasons, `why` texts
// and order, so a snapshot of the unmarked records can be marked again under another Keep Order.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sources/file_record.h"
#include "preferences/settings.h"

namespace velmara::search {

// One audio group as it stood before marking.
struct AudioGroupSnapshot {
  sources::RecordGroup whole_files;
  sources::RecordGroup clips;
};

// What an audio-content search leaves for re-ranking: one snapshot per group, in group order,
// and the reason its whole files were given.
struct AudioGroups {
  std::vector<AudioGroupSnapshot> groups;
  sources::Algorithm reason = sources::Algorithm::Waveforms;
};

// Ranks the whole files and the clips, each by the Keep Order; whole files gain `reason` when
// there are two or more and `Subset` when there is a clip; clips gain `Subset` and lose their
// `why`. The whole files followed by the clips; only the first may keep `Keep`.
sources::RecordGroup mark_audio_group(sources::RecordGroup whole_files, sources::RecordGroup clips,
                                       sources::Algorithm reason, const preferences::Preferences& prefs);

// floor(1000 * (1 - ber)) / 10, held to 0..100.
double similarity_percent(double ber);

// The "__velmara_similarity" text of (other record's id, percentage) entries, in order: "id:percent"
// joined with ",", each percentage in its shortest form (97.3, 88, 100).
std::string similarity_text(const std::vector<std::pair<std::uint64_t, double>>& entries);

}  // namespace velmara::search
