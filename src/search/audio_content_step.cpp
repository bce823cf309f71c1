// The audio-content step. Records move from the joined list into their groups, never copied
// except for the snapshots; the marking of the groups runs on the data-parallel pool, everything
// that sends events or writes the log runs in group order on the step's thread.
#include "search/audio_content_step.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#include "app/status.h"
#include "audio/content/audio_content_search.h"
#include "audio/content/search_memory.h"
#include "audio/content/upkeep.h"
#include "logging/log.h"
#include "preferences/keep_order.h"
#include "search/audio_groups.h"
#include "search/deep_clean.h"

namespace velmara::search {
namespace {

using sources::Algorithm;
using sources::FileRecord;
using sources::RecordGroup;
using sources::RecordGroups;
using Mode = AudioSearchSettings::Mode;

constexpr std::string_view kTitle = "Similarity Search";

spdlog::logger& log() {
  return logging::logger("velmara_lib::audio::content");
}

// Puts the joined list back into groups of the given sizes.
void split_back(RecordGroups& records, const std::vector<std::size_t>& sizes) {
  // With one group or none there is nothing to undo, and a list that is not in its joined form is
  // left alone. Otherwise the sizes must add up to the length of the joined list and stand in the
  // order of joining: sizes 2, 3, 1 cut six records into positions 0-1, 2-4 and 5.
  if (sizes.size() <= 1 || records.size() != 1) return;
  // The joined list is moved out before clear() would destroy it, and its iterators then stay
  // valid while the records are moved into the new groups.
  RecordGroup joined = std::move(records.front());
  records.clear();
  records.reserve(sizes.size());
  auto at = joined.begin();
  for (const std::size_t size : sizes) {
    records.emplace_back(std::make_move_iterator(at),
                         std::make_move_iterator(at + static_cast<std::ptrdiff_t>(size)));
    at += static_cast<std::ptrdiff_t>(size);
  }
}

// Exact mode groups by saved hash and duration alone; the other two modes compare fingerprints. In
// both cases the positions in the returned groups are indexes into `records`, so the inputs are
// built with one entry per record, in the same order.
std::vector<content::AudioGroup> find_groups(SearchRun& run, const AudioSearchSettings& settings,
                                             const RecordGroup& records,
                                             const content::UpkeepResult& upkeep) {
  if (settings.mode == Mode::Exact) {
    app::emit_status(run.events, kTitle, 98, "Grouping identical audio");
    app::report_search_progress(run.events, kTitle, 0, "Grouping identical audio");
    std::vector<std::string> durations;
    durations.reserve(records.size());
    for (const FileRecord& record : records) durations.push_back(record.duration);
    auto groups = content::group_identical_audio(upkeep.audio_hashes, durations);
    app::report_search_progress(run.events, kTitle, 100, "Grouping identical audio");
    return groups;
  }
  app::emit_status(run.events, kTitle, 95, "Comparing audio fingerprints");
  // A record without a fingerprint keeps an empty entry rather than being left out, because
  // dropping it would shift the positions of the records after it. The views are taken from
  // `upkeep`, which therefore has to stay in place until the search has returned.
  std::vector<std::optional<fingerprint::FingerprintView>> fingerprints(records.size());
  for (std::size_t i = 0; i < records.size() && i < upkeep.fingerprints.size(); ++i) {
    if (upkeep.fingerprints.has(i)) fingerprints[i] = upkeep.fingerprints.view(i);
  }
  content::ContentSearchOptions options;
  options.ber_limit = settings.ber_limit;
  options.flips = settings.flips;
  options.subset = settings.subset;
  // Only Subset mode passes the hashes on. A Similar search with subset matching turned on sets
  // options.subset but leaves options.hashes at its default.
  if (settings.mode == Mode::Subset) options.hashes = std::span(upkeep.audio_hashes);
  return content::remembered_audio_content_search(fingerprints, upkeep.identities, options, run.events,
                                                  *run.source.cancelled, run.memory);
}

// Which positions each group takes: whole files, then clips, each position at most once overall.
struct Taken {
  std::vector<std::size_t> whole_files;
  std::vector<std::size_t> clips;
};

// The similarity texts of one group's pairs, for the records still in the list when the group
// takes its own: those no earlier group took (`taken_by`, the group that took each position).
std::vector<std::pair<std::size_t, std::string>> similarity_texts(const content::AudioGroup& group,
                                                                  std::size_t g, const RecordGroup& records,
                                                                  const std::vector<std::size_t>& taken_by) {
  // A position counts as present when this group or a later one took it, or when no group did,
  // since the not-taken mark is the largest possible value. For group 3, a record taken by group 1
  // is absent, while one taken by group 3 or 5, or by none, is present.
  const auto present = [&](std::uint64_t position) {
    return position < records.size() && taken_by[position] >= g;
  };
  // Each pair is entered under both of its records, so either one names the other. The ordered map
  // yields the texts by ascending position, and within one record the entries keep the order of
  // the pairs.
  std::map<std::uint64_t, std::vector<std::pair<std::uint64_t, double>>> lists;
  for (const auto& pair : group.pairs) {
    if (!present(pair.a) || !present(pair.b)) continue;
    const double percent = similarity_percent(pair.ber);
    lists[pair.a].emplace_back(records[pair.b].id, percent);
    lists[pair.b].emplace_back(records[pair.a].id, percent);
  }
  std::vector<std::pair<std::size_t, std::string>> texts;
  texts.reserve(lists.size());
  for (const auto& [position, list] : lists) texts.emplace_back(position, similarity_text(list));
  return texts;
}

// Every group's similarity texts set on its records, as if each group in turn wrote its own: of
// two groups naming one record, the later one's text stands. Written on the data-parallel pool.
void write_similarities(const std::vector<content::AudioGroup>& found, RecordGroup& records,
                        const std::vector<std::size_t>& taken_by) {
  std::vector<std::vector<std::pair<std::size_t, std::string>>> texts(found.size());
  tbb::parallel_for(std::size_t{0}, found.size(),
                    [&](std::size_t g) { texts[g] = similarity_texts(found[g], g, records, taken_by); });
  // Settles on one thread which group may write each record, so that the parallel pass below never
  // has two workers on the same one. Groups are visited in ascending order and the last assignment
  // stands: if groups 2 and 5 both have a text for position 7, only group 5 writes it.
  std::vector<std::size_t> last_writer(records.size(), 0);
  for (std::size_t g = 0; g < found.size(); ++g) {
    for (const auto& text : texts[g]) last_writer[text.first] = g;
  }
  tbb::parallel_for(std::size_t{0}, found.size(), [&](std::size_t g) {
    for (const auto& [position, text] : texts[g]) {
      if (last_writer[position] == g) records[position].data.set("__velmara_similarity", text);
    }
  });
}

}  // namespace

AudioSearchSettings audio_search_settings(const Preferences& prefs) {
  AudioSearchSettings settings;
  const bool similar = prefs.waveform_search_type == preferences::WaveformSearchType::Similar;
  // The same limit the upkeep reads its weak bits by.
  if (similar) settings.ber_limit = std::clamp(1.0 - prefs.similarity_threshold / 100.0, 0.0, 0.5);
  settings.subset =
      prefs.subset_search || prefs.waveform_search_type == preferences::WaveformSearchType::Subset;
  // Similar takes precedence over subset for the mode, but the subset flag stays set beside it, so
  // a Similar search can look for clips as well.
  settings.mode = similar ? Mode::Similar : settings.subset ? Mode::Subset : Mode::Exact;
  settings.flips = content::wide_similar_search(prefs) ? 2 : 0;
  settings.reason = similar ? Algorithm::SimilarAudio : Algorithm::Waveforms;
  return settings;
}

std::string audio_search_start_text(const Preferences& prefs, const AudioSearchSettings& settings) {
  const bool wide = content::wide_similar_search(prefs);
  return fmt::format("Starting Audio Content Search ({}{}{}, bit error rate <= {:.3f})",
                     preferences::waveform_search_type_name(prefs.waveform_search_type),
                     settings.subset ? " + subset" : "",
                     wide ? (prefs.similar_careful ? ", Careful" : ", Fast") : "", settings.ber_limit);
}

// Runs in two phases. Up to the cancel test after find_groups() the records stay in the joined
// list, and an abort puts them back into their groups. After it they are moved into new groups,
// and the flag is not tested again here because the old grouping can no longer be restored.
Result<void> audio_content_step(SearchRun& run) {
  const AudioSearchSettings settings = audio_search_settings(run.prefs);
  log().info("{}", audio_search_start_text(run.prefs, settings));

  RecordGroups& groups_of_source = run.source.records;
  // Taken before the join, since these sizes are the only record of where the original groups
  // began and ended.
  std::vector<std::size_t> sizes;
  sizes.reserve(groups_of_source.size());
  for (const auto& group : groups_of_source) sizes.push_back(group.size());
  join_groups(groups_of_source);
  if (groups_of_source.empty() || groups_of_source.front().empty()) {
    // An empty list still counts as a completed step, so the outcome is set, with no groups in it.
    run.outcome = AudioGroups{{}, settings.reason};
    return {};
  }

  // A cancel before the marking begins gives the records back in their groups.
  auto aborted = [&](Error error) -> Result<void> {
    // Only an abort restores the groups; after another error the records stay joined.
    if (is_aborted(error)) split_back(groups_of_source, sizes);
    return tl::unexpected(std::move(error));
  };
  RecordGroup& records = groups_of_source.front();
  // These pointers lead into `records`, so that list must not grow, shrink or be reordered while
  // they are in use.
  std::vector<const FileRecord*> listed;
  listed.reserve(records.size());
  for (const FileRecord& record : records) listed.push_back(&record);
  // The cast goes by number, so the values of Mode have to stay in step with those of
  // content::UpkeepMode.
  auto upkeep = refresh_saved_data(run, listed, kTitle, static_cast<content::UpkeepMode>(settings.mode));
  if (!upkeep) return aborted(upkeep.error());

  app::set_status_stage(run.events, "Comparing audio");
  const std::vector<content::AudioGroup> found = find_groups(run, settings, records, *upkeep);
  if (run.source.cancelled->load()) return aborted(fail_aborted().value());
  { const content::UpkeepResult done = std::move(*upkeep); }  // the fingerprints are no longer needed

  // These totals count what the groups name, so a record named by two groups is counted twice here
  // although only one of them will take it.
  std::size_t members = 0, clips = 0;
  for (const auto& group : found) {
    members += group.members.size() + group.clips.size();
    clips += group.clips.size();
  }
  log().info("Similarity Search: {} groups, {} files in them, {} of them clips of longer files", found.size(),
             members, clips);

  app::set_status_stage(run.events, "Marking audio duplicates");
  app::emit_status(run.events, kTitle, 100, "Marking duplicates");
  // Pass one, in group order: progress, log lines, and which records go where.
  constexpr std::size_t kNotTaken = std::numeric_limits<std::size_t>::max();
  // For each position, the group that took it. It decides which texts are written, keeps each
  // record from being moved twice, and at the end shows which records are left over.
  std::vector<std::size_t> taken_by(records.size(), kNotTaken);
  std::vector<Taken> taken(found.size());
  for (std::size_t g = 0; g < found.size(); ++g) {
    const content::AudioGroup& group = found[g];
    if (g % 1000 == 0) {
      app::report_search_progress(run.events, kTitle, static_cast<unsigned>(g * 100 / found.size()),
                                  fmt::format("Marking duplicates: {} of {}", g, found.size()));
    }
    for (const auto& clip : group.clips) {
      log().info("Subset: {} is inside {} at {:.1f} s (bit error rate {:.3f})",
                 preferences::file_name_of(records[clip.clip].path),
                 preferences::file_name_of(records[clip.container].path), clip.offset_s, clip.ber);
    }
    // The first group to name a position gets it, and later claims are ignored, as are positions
    // past the end of the list. This pass stays serial because the result depends on group order.
    auto take = [&](std::uint64_t position, std::vector<std::size_t>& into) {
      if (position >= records.size() || taken_by[position] != kNotTaken) return;
      taken_by[position] = g;
      into.push_back(position);
    };
    // Members go before clips, so a record that one group names as both is taken as a whole file.
    for (const std::uint64_t position : group.members) take(position, taken[g].whole_files);
    for (const auto& clip : group.clips) take(clip.clip, taken[g].clips);
  }
  // Needs the finished `taken_by`, and has to run before pass two, which moves the records away.
  // The snapshots copied there then carry the texts too.
  if (settings.mode == Mode::Similar) write_similarities(found, records, taken_by);

  // Pass two, in parallel: each group moves its own records out, keeps its snapshot and is marked.
  std::vector<AudioGroupSnapshot> snapshots(found.size());
  RecordGroups marked(found.size());
  // No lock is needed: pass one gave each position to at most one group, so no two workers move
  // the same record, and each worker writes only to slot g of the presized results.
  tbb::parallel_for(std::size_t{0}, found.size(), [&](std::size_t g) {
    RecordGroup whole_files, group_clips;
    whole_files.reserve(taken[g].whole_files.size());
    group_clips.reserve(taken[g].clips.size());
    for (const std::size_t p : taken[g].whole_files) whole_files.push_back(std::move(records[p]));
    for (const std::size_t p : taken[g].clips) group_clips.push_back(std::move(records[p]));
    // Both lists are copied here, before marking consumes them, so the snapshot holds the records
    // without this step's marks.
    snapshots[g] = {whole_files, group_clips};
    marked[g] = mark_audio_group(std::move(whole_files), std::move(group_clips), settings.reason, run.prefs);
  });

  RecordGroups grouping;
  AudioGroups outcome{{}, settings.reason};
  // Room for the upper bound, every group plus every record alone, so the list never reallocates
  // while it is filled.
  grouping.reserve(found.size() + records.size());
  outcome.groups.reserve(found.size());
  for (std::size_t g = 0; g < found.size(); ++g) {
    if (marked[g].empty()) continue;  // every record it named went to an earlier group
    // The group and its snapshot are appended together, and empty groups are skipped in both
    // lists, so outcome.groups[i] describes grouping[i]. The leftover groups of one come after
    // these and have no snapshot.
    grouping.push_back(std::move(marked[g]));
    outcome.groups.push_back(std::move(snapshots[g]));
  }
  for (std::size_t p = 0; p < records.size(); ++p) {
    // Leftovers follow in their joined order. The test also keeps out the records that pass two
    // has already moved from.
    if (taken_by[p] == kNotTaken) grouping.push_back(RecordGroup{std::move(records[p])});
  }
  // `records` refers to the front of the list being replaced, so it must not be used from here on.
  groups_of_source = std::move(grouping);
  app::report_search_progress(run.events, kTitle, 100,
                              fmt::format("Marking duplicates: {} of {}", found.size(), found.size()));
  run.outcome = std::move(outcome);
  return {};
}

}  // namespace velmara::search
