// A search over a generated Soundminer library on a fake mounted volume, with the saved-data
// store context the audio steps run over: files are made with sox or ffmpeg and listed as records.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "app/status.h"
#include "platform/drives.h"
#include "search/run.h"
#include "support/audio_files.h"
#include "support/fake_volumes.h"
#include "support/recording_event_sink.h"
#include "support/soundminer_database.h"
#include "velmara_db/store_open.h"

namespace velmara::search {

class SavedDataSearchTest : public ::testing::Test {
 protected:
  SavedDataSearchTest()
      : drives(volumes.environment()), context{state,
                                               volumes.root() / "appdata",
                                               search_running,
                                               transfer_running,
                                               transfer_cancelled,
                                               &events,
                                               drives,
                                               {}} {
    volumes.mount(library());
    prefs.fetch_waveforms = true;
    prefs.match_criteria = {"Filename"};
    app::set_status_stages({{"Gathering records", 3}, {"Checking drives", 0.5}, {"Finishing", 3}});
  }
  ~SavedDataSearchTest() override {
    app::clear_status();
    if (auto store = state.replace(std::nullopt)) velmara_db::close_and_wait(store->pool);
  }

  std::filesystem::path library() const { return volumes.media() / "user" / "Library"; }

  void open_store() {
    const std::filesystem::path file = volumes.root() / "store" / "velmara.sqlite";
    std::filesystem::create_directories(file.parent_path());
    auto opened = velmara_db::open_pool_and_migrate(file);
    ASSERT_TRUE(opened) << opened.error().message;
    state.replace(std::move(*opened));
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
    source = database::open_source(db.url(), false).value();
    return run_search(events, source, enabled, prefs, std::nullopt, &context);
  }

  const database::FileRecord& record(const std::string& name) const {
    for (const auto& group : source.records) {
      for (const auto& r : group) {
        if (std::filesystem::path(r.path).filename() == name) return r;
      }
    }
    throw std::runtime_error("no record " + name);
  }

  test_support::FakeVolumes volumes;
  platform::DriveLayer drives;
  velmara_db::VelmaraState state;
  std::atomic<bool> search_running{false};
  std::atomic<bool> transfer_running{false};
  std::atomic<bool> transfer_cancelled{false};
  test_support::RecordingEventSink events;
  velmara_db::StoreContext context;
  test_support::SoundminerDatabase db{volumes.root() / "lib.sqlite"};
  Preferences prefs;
  Database source;
};

}  // namespace velmara::search
