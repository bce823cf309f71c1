// Duplicate grouping (key hashes in parallel, then one worker per hash partition groups its
// records in record order; groups held as positions into the records where they were read) and
// marking (on oneTBB, runs of groups of about equal record counts per job, each group's copies
// moved out of the source and marked in place). Only the best-ranked candidate of a group is
// looked up on disk; the other copies only ask the drive status cache. A cancel puts every copy
// back as it was read; the re-rank snapshot keeps only what marking changed.
#include "search/duplicates.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>

#include "app/status.h"
#include "logging/log.h"
#include "platform/disk_spellings.h"
#include "preferences/keep_order.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace velmara::search {
namespace {

using sources::Algorithm;
using sources::AlgorithmSet;

constexpr std::string_view kLogTarget = "velmara_lib::search";

void append_part(std::string& key, std::string_view text) {
  const auto size = static_cast<std::uint32_t>(text.size());
  key.append(reinterpret_cast<const char*>(&size), sizeof size);
  key.append(text);
}

// One part of a record's match key: the text of its column, or the number of a number column
// (two numbers are equal exactly when their decimal texts are).
using KeyPart = std::variant<std::string_view, std::uint32_t>;

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A match column resolved once per search: a record field, or an entry of its column map.
struct KeyColumn {
  enum class Field { root, duration, description, samplerate, channels, bitdepth, data } field;
  std::string_view name;  // the entry's name, for `data`
};

KeyColumn key_column(std::string_view column) {
  using Field = KeyColumn::Field;
  if (column == "Filename") return {Field::root, column};
  if (column == "Duration") return {Field::duration, column};
  if (column == "Description") return {Field::description, column};
  if (column == "SampleRate") return {Field::samplerate, column};
  if (column == "Channels") return {Field::channels, column};
  if (column == "Bitdepth") return {Field::bitdepth, column};
  return {Field::data, column};
}

std::vector<KeyColumn> key_columns(const std::vector<std::string>& match_criteria) {
  std::vector<KeyColumn> columns;
  for (const auto& column : match_criteria) columns.push_back(key_column(column));
  return columns;
}

KeyPart key_part(const FileRecord& record, const KeyColumn& column) {
  switch (column.field) {
    case KeyColumn::Field::root:
      return std::string_view(record.root);
    case KeyColumn::Field::duration:
      return std::string_view(record.duration);
    case KeyColumn::Field::description:
      return std::string_view(record.description);
    case KeyColumn::Field::samplerate:
      return record.samplerate;
    case KeyColumn::Field::channels:
      return record.channels;
    case KeyColumn::Field::bitdepth:
      return record.bitdepth;
    case KeyColumn::Field::data:
      break;
  }
  return record.data.find(column.name).value_or(std::string_view{});
}

// Hash and equality of the grouping key, without building its text.
std::size_t key_hash(const FileRecord& record, const std::vector<KeyColumn>& columns) {
  std::uint64_t hash = 0x9e3779b97f4a7c15ULL;
  for (const auto& column : columns) {
    const KeyPart part = key_part(record, column);
    const std::uint64_t part_hash = std::holds_alternative<std::uint32_t>(part)
                                        ? std::get<std::uint32_t>(part)
                                        : std::hash<std::string_view>{}(std::get<std::string_view>(part));
    hash = mix(hash ^ part_hash);
  }
  return static_cast<std::size_t>(hash);
}

bool same_key(const FileRecord& a, const FileRecord& b, const std::vector<KeyColumn>& columns) {
  for (const auto& column : columns) {
    if (key_part(a, column) != key_part(b, column)) return false;
  }
  return true;
}

bool cancelled(const Database& source) {
  return source.cancelled->load();
}

// The key groups of `records`: positions of the records of each key, in record order, the
// groups in the order of their first records. Key hashes are computed in parallel; the records
// are then split by hash into partitions that one worker each groups in record order. Stops
// early (the result is then partial) once the source is cancelled.
std::vector<std::vector<std::size_t>> group_by_key(const std::vector<const FileRecord*>& records,
                                                   const std::vector<std::string>& match_criteria,
                                                   const Database& source, core::EventSink& events) {
  const std::size_t n = records.size();
  const std::size_t total = std::max<std::size_t>(n, 1);
  const std::vector<KeyColumn> columns = key_columns(match_criteria);
  std::vector<std::size_t> hashes(n);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const auto& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) hashes[i] = key_hash(*records[i], columns);
  });

  // Equal keys have equal hashes, so each key lies in one partition.
  constexpr unsigned kPartitionBits = 6;
  constexpr std::size_t kPartitions = std::size_t{1} << kPartitionBits;
  auto partition_of = [&](std::size_t i) { return hashes[i] >> (sizeof(std::size_t) * 8 - kPartitionBits); };
  struct SameKey {
    const std::vector<const FileRecord*>* records;
    const std::vector<KeyColumn>* columns;
    bool operator()(std::size_t a, std::size_t b) const {
      return same_key(*(*records)[a], *(*records)[b], *columns);
    }
  };
  struct KeyHash {
    const std::vector<std::size_t>* hashes;
    std::size_t operator()(std::size_t i) const { return (*hashes)[i]; }
  };
  // The positions of each partition, in record order, so that each worker reads only its own.
  std::vector<std::size_t> starts(kPartitions + 1, 0);
  for (std::size_t i = 0; i < n; ++i) ++starts[partition_of(i) + 1];
  for (std::size_t p = 0; p < kPartitions; ++p) starts[p + 1] += starts[p];
  std::vector<std::size_t> positions(n);
  {
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    for (std::size_t i = 0; i < n; ++i) positions[next[partition_of(i)]++] = i;
  }
  std::vector<std::vector<std::vector<std::size_t>>> partitions(kPartitions);
  // Counting and reporting under one lock, so the page never sees the progress go back.
  std::mutex progress_mutex;
  std::size_t organized = 0;
  tbb::parallel_for(std::size_t{0}, kPartitions, [&](std::size_t p) {
    // One entry per key (the position of its first record), sized for half the records.
    std::unordered_map<std::size_t, std::size_t, KeyHash, SameKey> first_of(
        n / 2 / kPartitions + 1, KeyHash{&hashes}, SameKey{&records, &columns});
    auto& groups = partitions[p];
    std::size_t counted = 0;
    auto count = [&] {
      std::lock_guard lock(progress_mutex);
      app::for_each_progress_point(
          std::exchange(organized, organized + counted), counted, [&](std::size_t c) {
            app::report_search_progress(events, "Duplicate Search", static_cast<unsigned>(c * 100 / total),
                                        fmt::format("Organizing Records: {}/{}", c, total));
          });
      counted = 0;
    };
    for (std::size_t at = starts[p]; at < starts[p + 1]; ++at) {
      const std::size_t i = positions[at];
      if (cancelled(source)) return;
      auto [entry, added] = first_of.try_emplace(i, groups.size());
      if (added) groups.emplace_back();
      groups[entry->second].push_back(i);
      if (++counted == 1024) count();
    }
    count();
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

// Runs of consecutive key groups holding about `records` records each (a larger group is a run of
// its own), as boundaries into `key_groups`: run r is [starts[r], starts[r + 1]). The parallel
// loops take one run per job, so the large groups that hold most of the work are spread over the
// workers wherever they lie among the many single records.
std::vector<std::size_t> balanced_runs(const std::vector<std::vector<std::size_t>>& key_groups,
                                       std::size_t records) {
  std::vector<std::size_t> starts{0};
  std::size_t in_run = 0;
  for (std::size_t g = 0; g < key_groups.size(); ++g) {
    in_run += key_groups[g].size();
    if (in_run >= records) {
      starts.push_back(g + 1);
      in_run = 0;
    }
  }
  if (starts.back() != key_groups.size()) starts.push_back(key_groups.size());
  return starts;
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
                      KeyForm form) {
  std::string key;
  for (const auto& column : match_criteria) {
    if (column == "Duration" && !form.with_duration) continue;
    const KeyPart part = key_part(record, key_column(column));
    if (const auto* text = std::get_if<std::string_view>(&part)) {
      const bool names_file = column == "Filename" || column == "FilePath" || column == "Pathname";
      if (form.path_forms_as_one && names_file && !text::is_ascii(*text) && text::is_valid_utf8(*text))
        append_part(key, text::nfc(*text));
      else
        append_part(key, *text);
    } else {
      append_part(key, std::to_string(std::get<std::uint32_t>(part)));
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
      const std::string_view stem = preferences::file_stem_of(record.path);
      if (text::trim_ascii_space(preferences::file_name_of(record.path)) == record.root ||
          text::trim_ascii_space(stem) == record.root) {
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
                                 bool audiosuite_switch, bool skip_disk_check,
                                 platform::DiskSpellings* spellings) {
  preferences::rank_group(prefs, group);
  std::optional<platform::DiskSpellings> own;
  auto listings = [&]() -> platform::DiskSpellings& {
    if (spellings != nullptr) return *spellings;
    if (!own) own.emplace();
    return *own;
  };

  RecordGroup present, missing, offline;
  for (auto& copy : group) {
    const std::string& path = copy.path;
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
        switch (platform::find_stored_file(path, listings()).presence) {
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
    } else if (copy.algorithm.contains(Algorithm::Offline) ||
               (platform::drive_offline(path) &&
                platform::find_stored_file(path, listings()).presence == platform::FilePresence::offline)) {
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

void take_marked_groups(DuplicateSnapshot& snapshot, RecordGroups& records) {
  snapshot.groups.resize(snapshot.result_index.size());
  for (std::size_t k = 0; k < snapshot.result_index.size(); ++k)
    snapshot.groups[k] = std::move(records[snapshot.result_index[k]]);
}

RecordGroup unmarked_group(const DuplicateSnapshot& snapshot, std::size_t g) {
  RecordGroup group;
  group.reserve(snapshot.unmarked[g].size());
  for (const Unmarked& before : snapshot.unmarked[g]) {
    FileRecord& copy = group.emplace_back(snapshot.groups[g][before.marked_at]);
    copy.algorithm = before.algorithm;
    copy.why = before.why;
  }
  return group;
}

std::optional<DuplicateSnapshot> duplicate_search(Database& source, const Preferences& prefs,
                                                  const Enabled& enabled, core::EventSink& events,
                                                  platform::DiskSpellings* spellings) {
  platform::DiskSpellings own;
  if (spellings == nullptr) spellings = &own;
  auto& log = logging::logger(kLogTarget);
  log.info("Starting Duplicate Search");
  app::set_status_stage(events, "Grouping records");

  // The records are read where they are, as one list in group order; joining them into one
  // group would copy every record. A cancelled search joins them, as the list they were read as.
  struct Place {
    std::size_t group;
    std::size_t index;
  };
  std::vector<const FileRecord*> records;
  std::vector<Place> places;
  for (std::size_t g = 0; g < source.records.size(); ++g) {
    for (std::size_t i = 0; i < source.records[g].size(); ++i) {
      records.push_back(&source.records[g][i]);
      places.push_back({g, i});
    }
  }
  auto stop = [&] {
    join_groups(source.records);
    log.info("Aborting duplicate search - early exit");
    return std::nullopt;
  };
  const std::size_t total = std::max<std::size_t>(records.size(), 1);

  std::vector<std::vector<std::size_t>> key_groups =
      group_by_key(records, prefs.match_criteria, source, events);
  if (cancelled(source)) return stop();
  app::report_search_progress(events, "Duplicate Search", 100,
                              fmt::format("Organizing Records: {}/{}", total, total));
  log.debug("marking dupes");
  app::set_status_stage(events, "Marking duplicates");

  // The copies move out of the source into their groups and are marked there. Each copy's place
  // in the source and what marking changes in it are kept, so a cancel can put every copy back
  // as it was.
  const std::size_t groups = std::max<std::size_t>(key_groups.size(), 1);
  const std::vector<std::size_t> runs = balanced_runs(key_groups, 2048);
  std::mutex progress_mutex;
  std::size_t marked = 0;
  std::vector<RecordGroup> results(key_groups.size());
  std::vector<std::vector<Unmarked>> unmarked(key_groups.size());
  const bool skip_disk_check = enabled.invalidpath;
  auto read_place = [&](std::size_t i) -> FileRecord& {
    return source.records[places[i].group][places[i].index];
  };
  tbb::parallel_for(std::size_t{0}, runs.size() - 1, [&](std::size_t r) {
    for (std::size_t g = runs[r]; g != runs[r + 1]; ++g) {
      if (cancelled(source)) return;
      const auto& members = key_groups[g];
      if (members.size() < 2) continue;
      // Marking never reads ids: each copy carries its position before marking meanwhile.
      std::vector<std::uint64_t> ids(members.size());
      std::vector<Unmarked>& before = unmarked[g];
      before.resize(members.size());
      RecordGroup group;
      group.reserve(members.size());
      for (std::size_t j = 0; j < members.size(); ++j) {
        FileRecord& read = read_place(members[j]);
        ids[j] = read.id;
        before[j].algorithm = read.algorithm;
        before[j].why = read.why;
        group.push_back(std::move(read));
        group.back().id = j;
      }
      results[g] = mark_duplicate_group(std::move(group), prefs, enabled.filename, enabled.audiosuite,
                                        skip_disk_check, spellings);
      for (std::size_t k = 0; k < results[g].size(); ++k) {
        FileRecord& copy = results[g][k];
        const auto j = static_cast<std::size_t>(copy.id);
        copy.id = ids[j];
        before[j].marked_at = k;
      }
    }
    const std::size_t done = runs[r + 1] - runs[r];
    std::lock_guard lock(progress_mutex);
    app::for_each_progress_point(std::exchange(marked, marked + done), done, [&](std::size_t count) {
      app::report_search_progress(events, "Duplicate Search", static_cast<unsigned>(count * 100 / groups),
                                  fmt::format("Marking Duplicates: {}/{}", count, groups));
    });
  });
  if (cancelled(source)) {
    tbb::parallel_for(std::size_t{0}, key_groups.size(), [&](std::size_t g) {
      if (results[g].empty()) return;
      for (std::size_t j = 0; j < key_groups[g].size(); ++j) {
        FileRecord& copy = results[g][unmarked[g][j].marked_at];
        copy.algorithm = unmarked[g][j].algorithm;
        copy.why = std::move(unmarked[g][j].why);
        read_place(key_groups[g][j]) = std::move(copy);
      }
    });
    return stop();
  }
  app::report_search_progress(events, "Duplicate Search", 100,
                              fmt::format("Marking Duplicates: {}/{}", groups, groups));

  // A single record moves into its result, with the group it was read in when it was alone there.
  DuplicateSnapshot snapshot{{}, {}, {}, enabled, skip_disk_check};
  for (std::size_t g = 0; g < key_groups.size(); ++g) {
    if (key_groups[g].size() < 2) continue;
    snapshot.unmarked.push_back(std::move(unmarked[g]));
    snapshot.result_index.push_back(g);
  }
  tbb::parallel_for(std::size_t{0}, runs.size() - 1, [&](std::size_t r) {
    for (std::size_t g = runs[r]; g != runs[r + 1]; ++g) {
      const auto& members = key_groups[g];
      if (members.size() != 1) continue;
      RecordGroup& read_in = source.records[places[members[0]].group];
      if (read_in.size() == 1) {
        results[g] = std::move(read_in);
      } else {
        results[g].push_back(std::move(read_in[places[members[0]].index]));
      }
    }
  });
  // The read groups, emptied by the moves, go with the old list on this thread: freeing them from
  // the workers, each into the arena of the worker that read it, costs more in lock waits.
  source.records = std::move(results);
  log.debug("all done!");
  return snapshot;
}

}  // namespace velmara::search
