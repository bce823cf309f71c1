// The file chores of start-up that run before any logger exists: copying the key-value store
// file and old logs out of the previous shell's folders, and deleting leftover scan databases.
// Each step only reports notes; none stops the start. A copy goes through the platform's file
// writer (staged, synced, renamed without replacing), so a failed copy never leaves a partial
// target behind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_writer.h"

namespace velmara::desktop {

struct CopyJob {
  std::filesystem::path from;
  std::optional<std::vector<std::string>> allowed_names;  // none: every file
  std::filesystem::path to;
};

// Copies each listed file (not folders) whose target does not exist yet; notes
// "Copied {} -> {}" and "Could not copy {}: {}". Source files are never deleted.
void run_copy_job(const CopyJob& job, std::vector<std::string>& notes, platform::FaultPlan* faults = nullptr);

// The two jobs: roaming/com.Velmara ("velmara-save-store" only) -> app data folder, and
// local/com.Velmara/logs -> log folder; a job whose known folder is unknown is left out.
std::vector<CopyJob> previous_folder_jobs(const std::optional<std::filesystem::path>& roaming,
                                          const std::optional<std::filesystem::path>& local,
                                          const std::filesystem::path& app_data,
                                          const std::filesystem::path& logs);

// Deletes "temp_scan.sqlite", "-wal" and "-shm" files in each folder; notes "Removed {}" and
// "Could not remove {}: {}". A folder of that name is left alone.
void remove_leftover_scan_files(const std::vector<std::filesystem::path>& folders,
                                std::vector<std::string>& notes);

}  // namespace velmara::desktop
