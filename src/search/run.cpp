// The search run: the step list, the cancellation points, the stage weights, the drive probe
// and the closing notice about drives that are not connected. Runs on one blocking thread of
// the search task; parallel work happens inside the steps.
#include "search/run.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "app/status.h"
#include "logging/log.h"
#include "platform/drives.h"
#include "platform/file_open.h"
#include "preferences/keep_order.h"
#include "search/audio_content_step.h"
#include "search/compare.h"
#include "search/deep_clean.h"
#include "search/folder_search.h"
#include "search/read_settings.h"
#include "sources/table_reader.h"

namespace velmara::search {
namespace {

constexpr std::string_view kLogTarget = "velmara_lib::commands";

Result<void> cancellation_point(SearchRun& run) {
  if (!run.source.cancelled->load()) return {};
  logging::logger(kLogTarget).info("Aborting search - early exit");
  return fail_aborted();
}

std::size_t record_count(const sources::RecordGroups& groups) {
  std::size_t n = 0;
  for (const auto& group : groups) n += group.size();
  return n;
}

Result<void> gather(SearchRun& run) {
  app::set_status_stage(run.events, "Gathering records");
  if (run.folders) {
    app::emit_status(run.events, "Reading Folders", 0, "Finding the audio files in your folders...");
    return scan_folders(
        run.source, run.enabled, run.prefs,
        FolderSearchContext{run.events, run.store, read_header_job, run.folder_memory, &run.walked},
        *run.folders);
  }
  app::emit_status(run.events, "Starting", 0, "Gathering records from database...");
  app::report_search_progress(run.events, "Starting", 0, "Gathering records from database...");
  // A database that cannot be read ends the search with its error: an empty result would read
  // as "no duplicates".
  sources::ReadSettings settings = search::read_settings(run.enabled, run.prefs);
  settings.spellings = run.spellings;
  return sources::gather_records(run.source, settings, run.events);
}

Result<void> set_weights(SearchRun& run) {
  const double n = static_cast<double>(record_count(run.source.records));
  const double f = n / 11000;
  if (run.enabled.invalidpath || run.folders) app::set_stage_weight("Gathering records", 3 + f);
  app::set_stage_weight("Checking files", f);
  app::set_stage_weight("Preparing saved audio data", 0.01);
  app::set_stage_weight("Checking for moved files", n / 500000);
  app::set_stage_weight("Loading saved audio data", n / 100000);
  // Reading weighs the files it reads divided by 30; until the upkeep knows how many, every
  // record may need it. The gauge never goes back, so a weight that grew only once reading began
  // would leave reading a sliver at the end of the gauge; one that shrinks moves it on.
  app::set_stage_weight("Reading audio", n / 30);
  app::set_stage_weight("Comparing audio", n / 8000);
  app::set_stage_weight("Marking duplicates", n / 30000);
  return {};
}

Result<void> check_drives(SearchRun& run) {
  app::set_status_stage(run.events, "Checking drives");
  app::report_search_progress(run.events, "Starting", 0, "Checking drives");
  if (auto probed = probe_drives(run.source.records); !probed) return probed;
  app::report_search_progress(run.events, "Starting", 100, "Checking drives");
  return {};
}

Result<void> compare(SearchRun& run) {
  if (auto target = check_compare_target(run.source, run.enabled); !target) return target;
  app::set_status_stage(run.events, "Comparing");
  app::emit_status(run.events, "Compare", 0,
                   fmt::format("Comparing records against {}", compare_side_name(run.enabled)));
  compare_step(run.source, run.enabled, run.prefs, run.events, run.store);
  return {};
}

Result<void> duplicates(SearchRun& run) {
  auto snapshot = duplicate_search(run.source, run.prefs, run.enabled, run.events, run.spellings.get());
  if (snapshot) {
    run.outcome = std::move(*snapshot);
  } else {
    run.outcome = NoGroups{};
  }
  return {};
}

// A folder search that no grouping step regrouped shows each file on its own.
Result<void> regroup_folder_records(SearchRun& run) {
  if (!std::holds_alternative<NoGroups>(run.outcome) || run.source.records.size() != 1) return {};
  sources::RecordGroup all = std::move(run.source.records.front());
  run.source.records.clear();
  run.source.records.reserve(all.size());
  for (auto& record : all) run.source.records.push_back(sources::RecordGroup{std::move(record)});
  return {};
}

Result<void> finish(SearchRun& run) {
  app::set_status_stage(run.events, "Finishing");
  app::report_search_progress(run.events, "Final Checks", 0, "Checking offline drives");
  send_offline_notice(run.events, run.source.records);
  app::report_search_progress(run.events, "Final Checks", 30, "Checking offline drives");
  return {};
}

bool always(const SearchRun&) {
  return true;
}

std::vector<const FileRecord*> flatten(const sources::RecordGroups& groups) {
  std::vector<const FileRecord*> records;
  std::size_t n = 0;
  for (const auto& group : groups) n += group.size();
  records.reserve(n);
  for (const auto& group : groups) {
    for (const auto& record : group) records.push_back(&record);
  }
  return records;
}

// Consecutive records [first, end) that share one drive root.
struct RootRun {
  std::size_t first = 0;
  std::size_t end = 0;
  std::string root;
};

// Drive roots looked up once per folder: the files of one folder lie on one drive when that
// drive's root is within the folder. Holds views of the paths it was given; one per worker.
class FolderRoots {
 public:
  std::optional<std::string> root_of(std::string_view path) {
    const std::string_view folder = path.substr(0, path.rfind('/'));
    if (auto known = roots_.find(folder); known != roots_.end()) return known->second;
    std::optional<std::string> root = platform::drive_root(path);
    if (!root || root->size() <= folder.size()) roots_.emplace(folder, root);
    return root;
  }

 private:
  std::unordered_map<std::string_view, std::optional<std::string>> roots_;
};

// The runs of each chunk of records, chunks in record order, computed in parallel.
std::vector<std::vector<RootRun>> root_runs(const std::vector<const FileRecord*>& records) {
  constexpr std::size_t kChunk = 4096;
  std::vector<std::vector<RootRun>> chunks((records.size() + kChunk - 1) / kChunk);
  tbb::parallel_for(std::size_t{0}, chunks.size(), [&](std::size_t c) {
    const std::size_t end = std::min(records.size(), (c + 1) * kChunk);
    FolderRoots roots;
    for (std::size_t i = c * kChunk; i < end; ++i) {
      std::string root = roots.root_of(records[i]->path).value_or("");
      if (!chunks[c].empty() && chunks[c].back().root == root) {
        chunks[c].back().end = i + 1;
      } else {
        chunks[c].push_back({i, i + 1, std::move(root)});
      }
    }
  });
  return chunks;
}

}  // namespace

std::vector<SearchStep> search_steps() {
  return {
      {"gather", always, gather},
      {"point A", always, cancellation_point},
      {"stage weights", always, set_weights},
      {"drive probe", always, check_drives},
      {"compare", [](const SearchRun& r) { return r.enabled.dbcompare; }, compare},
      {"point B", always, cancellation_point},
      {"duplicates", [](const SearchRun& r) { return r.enabled.basic; }, duplicates},
      {"dual mono", [](const SearchRun& r) { return r.enabled.dual_mono; }, dual_mono_step},
      {"silent files and trim", [](const SearchRun& r) { return r.enabled.silent || r.enabled.trim; },
       silent_and_trim_step},
      {"downsample", [](const SearchRun& r) { return r.enabled.downsample; }, downsample_step},
      {"point C", always, cancellation_point},
      {"audio content", [](const SearchRun& r) { return r.enabled.waveform; }, audio_content_step,
       SearchStep::OnAborted::KeepPrevious},
      {"folder regroup", [](const SearchRun& r) { return r.folders.has_value(); }, regroup_folder_records},
      {"finishing", always, finish},
  };
}

Result<SearchOutcome> run_search(core::EventSink& events, Database& source, const Enabled& enabled,
                                 const Preferences& prefs,
                                 const std::optional<std::vector<std::string>>& folders,
                                 const store::StoreContext* store, content::SearchMemory* memory,
                                 FolderDetailsMemory* folder_memory) {
  SearchRun run{events, source, enabled, prefs, folders, store ? store->state.pool() : nullptr, store};
  run.memory = memory;
  run.folder_memory = folder_memory;
  for (const SearchStep& step : search_steps()) {
    if (!step.applies(run)) continue;
    auto done = step.run(run);
    if (done) continue;
    if (step.on_aborted == SearchStep::OnAborted::KeepPrevious && is_aborted(done.error())) continue;
    return tl::unexpected(done.error());
  }
  return std::move(run.outcome);
}

ProbeResult open_for_probe(const std::string& path) {
  auto file = platform::open_for_reading(path);
  if (file) return ProbeResult::Opened;
  const int error = file.error().os_error;
  return error == EACCES || error == EPERM ? ProbeResult::Refused : ProbeResult::Failed;
}

Result<void> probe_drives(const sources::RecordGroups& groups, const ProbeOpener& opener) {
  struct Drive {
    int probes = 0;
    bool offline = false;            // drive_offline said so: none of its files is opened
    bool readable_or_other = false;  // some probe did not answer "refused"
    std::string first_refused;
  };
  // Finding a path's drive is the costly part: it is done in parallel, as runs of consecutive
  // records on one drive; the probes themselves then go in record order.
  const std::vector<const FileRecord*> records = flatten(groups);
  std::vector<std::vector<RootRun>> runs = root_runs(records);
  std::unordered_map<std::string, Drive> drives;
  std::vector<const std::string*> order;
  for (const auto& chunk : runs) {
    for (std::size_t r = 0; r < chunk.size(); ++r) {
      auto [entry, added] = drives.try_emplace(chunk[r].root);
      if (added) order.push_back(&entry->first);
      Drive& drive = entry->second;
      for (std::size_t i = chunk[r].first; i < chunk[r].end && drive.probes < 5 && !drive.offline; ++i) {
        const std::string& path = records[i]->path;
        if (platform::drive_offline(path)) {
          drive.offline = true;
          break;
        }
        ++drive.probes;
        switch (opener(path)) {
          case ProbeResult::Opened:
            drive.probes = 5;
            drive.readable_or_other = true;
            break;
          case ProbeResult::Refused:
            if (drive.first_refused.empty())
              drive.first_refused = preferences::file_name_of(records[i]->path);
            break;
          case ProbeResult::Failed:
            drive.readable_or_other = true;
            break;
        }
      }
    }
  }
  // One unreadable file does not block the search; a drive that refused every probe does.
  for (const std::string* root : order) {
    const Drive& drive = drives[*root];
    if (!drive.readable_or_other && !drive.first_refused.empty())
      return fail(fmt::runtime(kPermissionText), drive.first_refused);
  }
  return {};
}

void send_offline_notice(core::EventSink& events, sources::RecordGroups& groups) {
  // The marker comes off every record in parallel; only the records that held it need a label.
  std::vector<FileRecord*> records;
  for (auto& group : groups) {
    for (auto& record : group) records.push_back(&record);
  }
  using Counts = std::map<std::string, std::size_t>;
  Counts counts = tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, records.size()), Counts{},
      [&](const tbb::blocked_range<std::size_t>& range, Counts local) {
        FolderRoots roots;
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          FileRecord& record = *records[i];
          if (!record.algorithm.contains(sources::Algorithm::Offline)) continue;
          record.algorithm.erase(sources::Algorithm::Offline);
          const auto root = roots.root_of(record.path);
          std::string label = root ? std::filesystem::path(*root).filename().string() : std::string();
          ++local[label.empty() ? "a drive" : label];
        }
        return local;
      },
      [](Counts a, const Counts& b) {
        for (const auto& [label, count] : b) a[label] += count;
        return a;
      });
  if (counts.empty()) return;
  std::string joined;
  for (const auto& [label, count] : counts) {
    if (!joined.empty()) joined += ", ";
    joined += fmt::format("{} on \u201c{}\u201d", count, label);
  }
  logging::logger(kLogTarget).info("Offline: {}", joined);
  Json notice = Json::object();
  notice["reason"] = "Media Offline";
  notice["detail"] = fmt::format(
      "Skipped files whose drive isn't connected: {}. Connect the drive and search again.", joined);
  app::emit_search_reason(events, notice);
}

std::string compare_side_name(const Enabled& enabled) {
  if (enabled.compare_folders.empty()) {
    const auto slash = enabled.compare_db.rfind('/');
    return sources::strip_sqlite_suffix(slash == std::string::npos
                                            ? std::string_view(enabled.compare_db)
                                            : std::string_view(enabled.compare_db).substr(slash + 1));
  }
  if (enabled.compare_folders.size() == 1) {
    const std::string& folder = enabled.compare_folders.front();
    std::string_view last;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= folder.size(); ++i) {
      if (i == folder.size() || folder[i] == '/') {
        if (i > start) last = std::string_view(folder).substr(start, i - start);
        start = i + 1;
      }
    }
    return last.empty() ? folder : std::string(last);
  }
  return fmt::format("{} folders", enabled.compare_folders.size());
}

}  // namespace velmara::search
