// Duplicate grouping (one pass on the caller's thread, groups held as positions into the joined
// records) and marking (one group per job on oneTBB). Only the best-ranked candidate of a group
// is looked up on disk; the other copies only ask the drive status cache. Records are copied
// into the result once; nothing in the source changes until marking has finished uncancelled.
#include "search/duplicates.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <atomic>
#include <unordered_map>

#include "app/status.h"
#include "logging/log.h"
#include "platform/drives.h"
#include "preferences/keep_order.h"

namespace velmara::search {
namespace {

using database::Algorithm;
using database::AlgorithmSet;

constexpr std::string_view kLogTarget = "velmara_lib::search";

void append_part(std::string& key, std::string_view text) {
  const auto size = static_cast<std::uint32_t>(text.size());
  key.append(reinterpret_cast<const char*>(&size), sizeof size);
  key.append(text);
}

bool cancelled(const Database& source) {
  return source.cancelled->load();
}

// The key groups of `records`: positions of the records of each key, in record order, the
// groups in the order of their first records. Keys are built in parallel; the records are then split by
// key hash into partitions that one worker each groups in record order. Stops early (the result
// is then partial) once the source is cancelled.
std::vector<std::vector<std::size_t>> group_by_key(const RecordGroup& records,
                                                   const std::vector<std::string>& match_criteria,
                                                   const Database& source, app::EventSink& events) {
  const std::size_t n = records.size();
  const std::size_t total = std::max<std::size_t>(n, 1);
  std::vector<std::string> keys(n);
  std::vector<std::size_t> hashes(n);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const auto& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      keys[i] = grouping_key(records[i], match_criteria);
      hashes[i] = std::hash<std::string>{}(keys[i]);
    }
  });

  // Equal keys have equal hashes, so each key lies in one partition.
  constexpr unsigned kPartitionBits = 6;
  constexpr std::size_t kPartitions = std::size_t{1} << kPartitionBits;
  auto partition_of = [&](std::size_t i) { return hashes[i] >> (sizeof(std::size_t) * 8 - kPartitionBits); };
  struct SameKey {
    const std::vector<std::string>* keys;
    bool operator()(std::size_t a, std::size_t b) const { return (*keys)[a] == (*keys)[b]; }
  };
  struct KeyHash {
    const std::vector<std::size_t>* hashes;
    std::size_t operator()(std::size_t i) const { return (*hashes)[i]; }
  };
  std::vector<std::vector<std::vector<std::size_t>>> partitions(kPartitions);
  std::atomic<std::size_t> organized{0};
  tbb::parallel_for(std::size_t{0}, kPartitions, [&](std::size_t p) {
    // The table holds one position per key (its first record) and is sized for half the records.
    std::unordered_map<std::size_t, std::size_t, KeyHash, SameKey> first_of(n / 2 / kPartitions + 1,
                                                                            KeyHash{&hashes}, SameKey{&keys});
    auto& groups = partitions[p];
    std::size_t counted = 0;
    auto count = [&] {
      app::for_each_progress_point(organized.fetch_add(counted), counted, [&](std::size_t c) {
        app::report_search_progress(events, "Duplicate Search", static_cast<unsigned>(c * 100 / total),
                                    fmt::format("Organizing Records: {}/{}", c, total));
      });
      counted = 0;
    };
    for (std::size_t i = 0; i < n; ++i) {
      if (partition_of(i) != p) continue;
      if (cancelled(source)) return;
      auto [entry, added] = first_of.try_emplace(i, groups.size());
      if (added) groups.emplace_back();
      groups[entry->second].push_back(i);
      if (++counted == 1024) count();
    }
    count();
  });
  // The keys are no longer needed; free them in parallel.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const auto& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) std::string().swap(keys[i]);
  });

  std::vector<std::vector<std::size_t>> key_groups;
  std::size_t count = 0;
  for (const auto& groups : partitions) count += groups.size();
  key_groups.reserve(count);
  for (auto& groups : partitions) {
    for (auto& group : groups) key_groups.push_back(std::move(group));
  }
  // Groups in the order of their first record, as one pass over the records would give them.
  tbb::parallel_sort(key_groups.begin(), key_groups.end(),
                     [](const auto& a, const auto& b) { return a.front() < b.front(); });
  return key_groups;
}

}  // namespace

void join_groups(RecordGroups& groups) {
  if (groups.size() <= 1) return;
  std::vector<std::size_t> starts(groups.size() + 1, 0);
  for (std::size_t g = 0; g < groups.size(); ++g) starts[g + 1] = starts[g] + groups[g].size();
  RecordGroup joined(starts.back());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, groups.size()), [&](const auto& range) {
    for (std::size_t g = range.begin(); g != range.end(); ++g) {
      std::move(groups[g].begin(), groups[g].end(), joined.begin() + static_cast<std::ptrdiff_t>(starts[g]));
      RecordGroup().swap(groups[g]);
    }
  });
  groups.clear();
  groups.push_back(std::move(joined));
}

std::string match_key(const FileRecord& record, const std::vector<std::string>& match_criteria,
                      bool with_duration) {
  std::string key;
  for (const auto& column : match_criteria) {
    if (column == "Filename") {
      append_part(key, record.root);
    } else if (column == "Duration") {
      if (with_duration) append_part(key, record.duration);
    } else if (column == "Description") {
      append_part(key, record.description);
    } else if (column == "SampleRate") {
      append_part(key, std::to_string(record.samplerate));
    } else if (column == "Channels") {
      append_part(key, std::to_string(record.channels));
    } else if (column == "Bitdepth") {
      append_part(key, std::to_string(record.bitdepth));
    } else {
      const std::string* value = record.data.find(column);
      append_part(key, value ? std::string_view(*value) : std::string_view{});
    }
  }
  return key;
}

void mark_group_members(RecordGroup& records, const std::vector<std::string>& tags, bool filename_switch,
                        bool audiosuite_switch) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    FileRecord& record = records[i];
    std::optional<Algorithm> reason;
    if (!filename_switch && !audiosuite_switch) {
      reason = Algorithm::Basic;
    } else {
      const std::string stem = preferences::file_stem_of(record.path);
      if (preferences::trim_space(preferences::file_name_of(record.path)) == record.root ||
          preferences::trim_space(stem) == record.root) {
        reason = Algorithm::Basic;
      } else if (std::any_of(tags.begin(), tags.end(),
                             [&](const std::string& tag) { return stem.find(tag) != std::string::npos; })) {
        if (audiosuite_switch) reason = Algorithm::Tags;
      } else if (filename_switch) {
        reason = Algorithm::SimilarFilename;
      }
    }
    if (!reason) continue;
    record.algorithm.insert(*reason);
    if (i > 0) record.algorithm.erase(Algorithm::Keep);
  }
}

RecordGroup mark_duplicate_group(RecordGroup group, const Preferences& prefs, bool filename_switch,
                                 bool audiosuite_switch, bool skip_disk_check) {
  preferences::rank_group(prefs, group);

  RecordGroup present, missing, offline;
  for (auto& copy : group) {
    const std::string path = copy.path.string();
    if (copy.algorithm.contains(Algorithm::InvalidPath)) {
      missing.push_back(std::move(copy));
    } else if (present.empty()) {
      if (copy.algorithm.contains(Algorithm::Offline)) {
        offline.push_back(std::move(copy));
      } else if (skip_disk_check) {
        present.push_back(std::move(copy));
      } else {
        // Only a file known to be gone is missing; an unreachable or unreadable one counts as
        // offline, so a copy whose state is unknown is never marked for removal.
        switch (platform::file_presence(path)) {
          case platform::FilePresence::present:
            present.push_back(std::move(copy));
            break;
          case platform::FilePresence::missing:
            missing.push_back(std::move(copy));
            break;
          case platform::FilePresence::offline:
          case platform::FilePresence::unknown:
            offline.push_back(std::move(copy));
            break;
        }
      }
    } else if (copy.algorithm.contains(Algorithm::Offline) || platform::drive_offline(path)) {
      offline.push_back(std::move(copy));
    } else {
      present.push_back(std::move(copy));
    }
  }

  RecordGroup result;
  result.reserve(group.size());
  if (!present.empty()) {
    preferences::rank_group(prefs, present);
    mark_group_members(present, prefs.tags, filename_switch, audiosuite_switch);
    if (!missing.empty() || !offline.empty()) {
      if (present.size() == 1) present[0].why = "Only copy found on disk";
      for (auto& copy : missing) {
        copy.algorithm.erase(Algorithm::Keep);
        copy.algorithm.insert(Algorithm::InvalidPath);
        copy.why.reset();
      }
      for (auto& copy : offline) {
        copy.algorithm = AlgorithmSet{Algorithm::Keep, Algorithm::Offline, Algorithm::OfflineCopy};
        copy.why.reset();
      }
    } else if (std::all_of(present.begin(), present.end(),
                           [](const FileRecord& r) { return r.algorithm.contains(Algorithm::Keep); })) {
      // Nothing was marked: the group is no duplicate group after all.
      for (auto& copy : present) copy.algorithm = AlgorithmSet{Algorithm::Keep};
    }
    for (auto* part : {&present, &missing, &offline}) {
      for (auto& copy : *part) result.push_back(std::move(copy));
    }
    return result;
  }

  if (offline.size() >= 2) {
    preferences::rank_group(prefs, offline);
    mark_group_members(offline, prefs.tags, filename_switch, audiosuite_switch);
  }
  for (std::size_t i = 0; i < offline.size(); ++i) {
    FileRecord& copy = offline[i];
    const bool had_keep = copy.algorithm.contains(Algorithm::Keep);
    const bool had_offline_file = copy.algorithm.contains(Algorithm::OfflineFile);
    copy.algorithm = AlgorithmSet{Algorithm::Keep, Algorithm::Offline};
    if (!had_keep) {
      copy.algorithm.insert(Algorithm::OfflineCopy);
      continue;
    }
    if (had_offline_file) copy.algorithm.insert(Algorithm::OfflineFile);
    if (i == 0 && copy.why && !copy.why->empty()) {
      copy.why = *copy.why + " \u00b7 drive not connected";
    } else {
      copy.why = "Drive not connected: connect it and search again";
    }
  }
  for (auto& copy : missing) {
    if (!copy.algorithm.contains(Algorithm::InvalidPath)) copy.algorithm = AlgorithmSet{Algorithm::Keep};
  }
  for (auto* part : {&offline, &missing}) {
    for (auto& copy : *part) result.push_back(std::move(copy));
  }
  return result;
}

std::optional<DuplicateSnapshot> duplicate_search(Database& source, const Preferences& prefs,
                                                  const Enabled& enabled, app::EventSink& events) {
  auto& log = logging::logger(kLogTarget);
  log.info("Starting Duplicate Search");
  app::set_status_stage(events, "Grouping records");

  join_groups(source.records);
  static const RecordGroup kNone;
  const RecordGroup& records = source.records.empty() ? kNone : source.records.front();
  const std::size_t n = records.size();
  const std::size_t total = std::max<std::size_t>(n, 1);

  std::vector<std::vector<std::size_t>> key_groups =
      group_by_key(records, prefs.match_criteria, source, events);
  if (cancelled(source)) {
    log.info("Aborting duplicate search - early exit");
    return std::nullopt;
  }
  app::report_search_progress(events, "Duplicate Search", 100,
                              fmt::format("Organizing Records: {}/{}", total, total));
  log.debug("marking dupes");
  app::set_status_stage(events, "Marking duplicates");

  // Marking works on copies: the source is left as it was until every group is marked.
  const std::size_t groups = std::max<std::size_t>(key_groups.size(), 1);
  std::atomic<std::size_t> marked{0};
  std::vector<RecordGroup> results(key_groups.size());
  const bool skip_disk_check = enabled.invalidpath;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, key_groups.size()), [&](const auto& range) {
    for (std::size_t g = range.begin(); g != range.end(); ++g) {
      if (cancelled(source)) return;
      const auto& members = key_groups[g];
      if (members.size() < 2) continue;
      RecordGroup copy;
      copy.reserve(members.size());
      for (std::size_t i : members) copy.push_back(records[i]);
      results[g] =
          mark_duplicate_group(std::move(copy), prefs, enabled.filename, enabled.audiosuite, skip_disk_check);
    }
    app::for_each_progress_point(marked.fetch_add(range.size()), range.size(), [&](std::size_t count) {
      app::report_search_progress(events, "Duplicate Search", static_cast<unsigned>(count * 100 / groups),
                                  fmt::format("Marking Duplicates: {}/{}", count, groups));
    });
  });
  if (cancelled(source)) {
    log.info("Aborting duplicate search - early exit");
    return std::nullopt;
  }
  app::report_search_progress(events, "Duplicate Search", 100,
                              fmt::format("Marking Duplicates: {}/{}", groups, groups));

  // The originals of the copies become the snapshot; single records move into their group.
  DuplicateSnapshot snapshot{{}, enabled, skip_disk_check};
  std::vector<std::size_t> snapshot_of(key_groups.size(), SIZE_MAX);
  std::size_t copies = 0;
  for (std::size_t g = 0; g < key_groups.size(); ++g) {
    if (key_groups[g].size() >= 2) snapshot_of[g] = copies++;
  }
  snapshot.groups.resize(copies);
  RecordGroup none;
  RecordGroup& originals = source.records.empty() ? none : source.records.front();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, key_groups.size()), [&](const auto& range) {
    for (std::size_t g = range.begin(); g != range.end(); ++g) {
      const auto& members = key_groups[g];
      RecordGroup& target = snapshot_of[g] == SIZE_MAX ? results[g] : snapshot.groups[snapshot_of[g]];
      target.reserve(members.size());
      for (std::size_t i : members) target.push_back(std::move(originals[i]));
    }
  });
  source.records = std::move(results);
  log.debug("all done!");
  return snapshot;
}

}  // namespace velmara::search
