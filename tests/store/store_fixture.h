// A throw-away world for store tests: a temporary application data folder, the store slot,
// the process flags, a recording event sink, fake drive probes and a Trash that can fail.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/event_sink.h"
#include "platform/drives.h"
#include "store/store_context.h"

namespace velmara::store::testing {

struct RecordedEvent {
  std::string name;
  std::uint64_t done;
  std::uint64_t total;
};

class RecordingSink : public core::EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override;
  std::vector<RecordedEvent> events;
};

class StoreTest : public ::testing::Test {
 protected:
  StoreTest();
  ~StoreTest() override;

  std::filesystem::path app_dir() const { return root_ / "appdata"; }
  std::filesystem::path default_store() const { return app_dir() / "velmara.sqlite"; }
  std::filesystem::path make_folder(const std::string& name) const;

  // Opens the default store into the slot.
  void open_default_store();
  // Adds `count` files rows (path "/lib/NNNNN.wav") with a fingerprint, and levels rows.
  static void add_rows(const std::filesystem::path& store_file, int count, int first = 0);

  std::filesystem::path root_;
  VelmaraState state;
  std::atomic<bool> search_running{false};
  std::atomic<bool> transfer_running{false};
  std::atomic<bool> transfer_cancelled{false};
  RecordingSink sink;
  // Volumes under root_/media/<name>: never mounted, so always offline.
  std::filesystem::path media() const { return root_ / "media"; }
  platform::DriveLayer drives;
  bool trash_fails = false;
  std::vector<std::filesystem::path> trashed;
  StoreContext context;
};

// Plain connection helpers for checking files from the outside.
std::int64_t query_int(const std::filesystem::path& file, const std::string& sql);
std::string query_text(const std::filesystem::path& file, const std::string& sql);
void exec_sql(const std::filesystem::path& file, const std::string& sql);
std::int64_t row_count(const std::filesystem::path& file, const std::string& table = "files");

}  // namespace velmara::store::testing
