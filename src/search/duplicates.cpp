// Duplicate grouping (one pass on the caller's thread, groups held as positions into the joined
// records) and marking (one group per job on oneTBB). Only the best-ranked candidate of a group
// is looked up on disk; the other copies only ask the drive status cache. Records are copied
// into the result once; nothing in the source changes until marking has finished uncancelled.
#include "search/duplicates.h"

#include <tbb/parallel_for.h>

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

}  // namespace

void join_groups(RecordGroups& groups) {
  if (groups.size() <= 1) return;
  RecordGroup joined;
  std::size_t total = 0;
  for (const auto& group : groups) total += group.size();
  joined.reserve(total);
  for (auto& group : groups) {
    for (auto& record : group) joined.push_back(std::move(record));
  }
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
  const std::size_t total = std::max<std::size_t>(records.size(), 1);

  std::unordered_map<std::string, std::size_t> key_index;
  key_index.reserve(records.size() / 2);
  std::vector<std::vector<std::size_t>> key_groups;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (cancelled(source)) {
      log.info("Aborting duplicate search - early exit");
      return std::nullopt;
    }
    const std::size_t count = i + 1;
    if (count % app::kProgressInterval == 0) {
      app::report_search_progress(events, "Duplicate Search", static_cast<unsigned>(count * 100 / total),
                                  fmt::format("Organizing Records: {}/{}", count, total));
    }
    auto [entry, added] =
        key_index.try_emplace(grouping_key(records[i], prefs.match_criteria), key_groups.size());
    if (added) key_groups.emplace_back();
    key_groups[entry->second].push_back(i);
  }
  key_index = {};
  app::report_search_progress(events, "Duplicate Search", 100,
                              fmt::format("Organizing Records: {}/{}", total, total));
  log.debug("marking dupes");
  app::set_status_stage(events, "Marking duplicates");

  DuplicateSnapshot snapshot{{}, enabled, enabled.invalidpath};
  for (const auto& members : key_groups) {
    if (members.size() < 2) continue;
    RecordGroup& copy = snapshot.groups.emplace_back();
    copy.reserve(members.size());
    for (std::size_t i : members) copy.push_back(records[i]);
  }

  const std::size_t groups = std::max<std::size_t>(key_groups.size(), 1);
  std::atomic<std::size_t> marked{0};
  std::vector<RecordGroup> results(key_groups.size());
  std::size_t next_snapshot = 0;
  std::vector<std::size_t> snapshot_of(key_groups.size(), SIZE_MAX);
  for (std::size_t g = 0; g < key_groups.size(); ++g) {
    if (key_groups[g].size() >= 2) snapshot_of[g] = next_snapshot++;
  }
  tbb::parallel_for(std::size_t{0}, key_groups.size(), [&](std::size_t g) {
    if (cancelled(source)) return;
    const std::size_t count = marked.fetch_add(1) + 1;
    if (count % app::kProgressInterval == 0) {
      app::report_search_progress(events, "Duplicate Search", static_cast<unsigned>(count * 100 / groups),
                                  fmt::format("Marking Duplicates: {}/{}", count, groups));
    }
    if (snapshot_of[g] != SIZE_MAX) {
      results[g] = mark_duplicate_group(snapshot.groups[snapshot_of[g]], prefs, enabled.filename,
                                        enabled.audiosuite, snapshot.skip_disk_check);
    }
  });
  if (cancelled(source)) {
    log.info("Aborting duplicate search - early exit");
    return std::nullopt;
  }
  app::report_search_progress(events, "Duplicate Search", 100,
                              fmt::format("Marking Duplicates: {}/{}", groups, groups));

  for (std::size_t g = 0; g < key_groups.size(); ++g) {
    if (snapshot_of[g] == SIZE_MAX)
      results[g].push_back(std::move(source.records.front()[key_groups[g].front()]));
  }
  source.records = std::move(results);
  log.debug("all done!");
  return snapshot;
}

}  // namespace velmara::search
