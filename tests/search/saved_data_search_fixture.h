// A search over a generated Soundminer library on a fake mounted volume, with the saved-data
// store context the audio steps run over: files are made with sox or ffmpeg and listed as records.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/status.h"
#include "platform/drives.h"
#include "search/run.h"
#include "support/audio_files.h"
#include "support/soundminer_database.h"
#include "support/store_world.h"

namespace velmara::search {

class SavedDataSearchTest : public ::testing::Test, protected test_support::StoreWorld {
 protected:
  SavedDataSearchTest() {
    prefs.fetch_waveforms = true;
    prefs.match_criteria = {"Filename"};
    app::set_status_stages({{"Gathering records", 3}, {"Checking drives", 0.5}, {"Finishing", 3}});
  }
  ~SavedDataSearchTest() override { app::clear_status(); }

  void open_store() {
    auto opened = StoreWorld::open_store();
    ASSERT_TRUE(opened) << opened.error().message;
  }

  // Makes the file with the shell command (the path goes in for {}) and lists it.
  void add(const std::string& name, const std::string& command, std::int64_t channels, std::int64_t rate) {
    const std::filesystem::path path = library() / name;
    std::filesystem::create_directories(path.parent_path());
    test_support::run_command(fmt::format(fmt::runtime(command + " 2>/dev/null"), path.string()));
    ASSERT_TRUE(std::filesystem::exists(path)) << command;
    add_row(path, channels, rate);
  }
  void add_row(const std::filesystem::path& path, std::int64_t channels, std::int64_t rate) {
    test_support::SoundminerRow row;
    row.filepath = path.string();
    row.channels = channels;
    row.samplerate = rate;
    db.add(row);
  }

  Result<SearchOutcome> search(const Enabled& enabled) {
    source = sources::open_source(db.url(), false).value();
    return run_search(events, source, enabled, prefs, std::nullopt, &context);
  }

  // The file names of each group of the results, in order.
  std::vector<std::vector<std::string>> groups() const {
    std::vector<std::vector<std::string>> names;
    for (const auto& group : source.records) {
      names.emplace_back();
      for (const auto& r : group) names.back().push_back(std::filesystem::path(r.path).filename().string());
    }
    return names;
  }

  const sources::FileRecord& record(const std::string& name) const {
    for (const auto& group : source.records) {
      for (const auto& r : group) {
        if (std::filesystem::path(r.path).filename() == name) return r;
      }
    }
    throw std::runtime_error("no record " + name);
  }

  test_support::SoundminerDatabase db{volumes.root() / "lib.sqlite"};
  Preferences prefs;
  Database source;
};

}  // namespace velmara::search
