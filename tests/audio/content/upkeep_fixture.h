// A throw-away world for upkeep tests: a store in a temporary folder, fake volumes (one
// connected, one unplugged), records over small files, a scripted job runner and SQL helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "audio/content/upkeep.h"
#include "platform/drives.h"
#include "support/store_world.h"

namespace velmara::content::testing {

// A fingerprint with `loud` loud frames of `frames`, usable from 20 loud frames on.
fingerprint::Fingerprint test_fingerprint(std::size_t frames, std::size_t loud, std::uint32_t seed = 1);
FileAnalysis test_analysis(std::uint8_t dual_mono, std::size_t loud_frames = 40);

using Script =
    std::function<std::variant<NotRun, AnalysisFailure, FileAnalysis>(const std::filesystem::path&)>;

class UpkeepTest : public ::testing::Test, protected test_support::StoreWorld {
 protected:
  UpkeepTest();

  // The connected volume and a volume folder that is not mounted.
  std::filesystem::path connected() const { return library(); }
  std::filesystem::path unplugged() const { return volumes.media() / "user" / "Unplugged"; }

  // A file of `bytes` bytes (created folders included) and its record.
  sources::FileRecord make_file(const std::filesystem::path& path, std::uint32_t channels = 2,
                                std::uint32_t samplerate = 48000, std::size_t bytes = 100,
                                std::string duration = "0:01");
  static sources::FileRecord record_of(const std::filesystem::path& path, std::uint32_t channels = 2,
                                       std::uint32_t samplerate = 48000, std::string duration = "0:01");

  // Runs the upkeep over `records` with the script answering every job; `jobs` gets the paths read.
  Result<UpkeepResult> refresh(const std::vector<sources::FileRecord>& records, UpkeepMode mode,
                               const Script& script = {});

  void exec(const std::string& sql) const;
  std::int64_t query_int(const std::string& sql) const;  // -1 without a row, -2 for NULL

  preferences::Preferences prefs;
  sources::CancelFlag cancel = sources::new_cancel_flag();
  std::vector<std::string> jobs;   // paths handed to the scripted runner, in job order
  bool real_jobs = false;          // run the per-file job itself instead of the script
  SearchMemory* memory = nullptr;  // handed to every upkeep
  std::vector<std::optional<sources::FileIdentity>> measured;  // handed to every upkeep, by record id
};

}  // namespace velmara::content::testing
