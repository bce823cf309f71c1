// The state one upkeep run carries from stage to stage, and the stages as functions over it.
// Internal to the upkeep; each stage reads the slots the earlier ones filled.
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "audio/content/upkeep.h"
#include "store/store_pool.h"

namespace velmara::content {

struct UpkeepRun {
  explicit UpkeepRun(const UpkeepRequest& request) : request(request) {}

  const UpkeepRequest& request;
  std::size_t batch_size = 1;
  std::chrono::steady_clock::duration save_interval = std::chrono::seconds(1);
  std::size_t weak_bits = 0;
  store::PoolHandle store;  // null: no store open
  std::chrono::steady_clock::time_point started;
  std::vector<std::size_t> read_list;  // record indices, in the order they joined
  // Per record, the spelling the disk holds when the record's own text did not answer; empty
  // where the record's path is what is opened.
  std::vector<std::string> disk_paths;
  UpkeepResult result;
  // What the last search learned of this store, and what this run learns for the next one: the
  // files reused here, each as the store holds it.
  KnownFiles known;
  std::unordered_map<std::string, KnownFile> learned;

  // The known file of a present identity, when the memory holds it for exactly that identity.
  const KnownFile* known_file(const sources::FileIdentity& identity) const {
    auto found = known.by_path.find(identity.path);
    if (found == known.by_path.end()) return nullptr;
    const KnownFile& file = found->second;
    return file.size == identity.size && file.mtime_ns == identity.mtime_ns ? &file : nullptr;
  }

  std::size_t record_count() const { return request.records.size(); }
  const sources::FileRecord& record(std::size_t i) const { return *request.records[i]; }
  // What the file jobs open for record i.
  const std::string& open_path(std::size_t i) const {
    return i < disk_paths.size() && !disk_paths[i].empty() ? disk_paths[i] : record(i).path;
  }
  bool cancelled() const { return request.cancel->load(); }
  double seconds_since(std::chrono::steady_clock::time_point from) const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  }
};

spdlog::logger& upkeep_log();

// The time estimate after "Reading audio: n of m": empty, " · under a minute left",
// " · about N min left" or " · about N.N h left".
std::string reading_eta_suffix(double fraction, double elapsed_seconds);

// "Loading saved audio data": reuse or the read list.
Result<void> load_saved_audio_data(UpkeepRun& run);
// "Reading audio": the per-file jobs, their saves and the summary.
Result<void> read_audio(UpkeepRun& run);

}  // namespace velmara::content
