// Migration of previous folders and removal of leftover scan files.
#include "desktop/startup_chores.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "platform/file_writer.h"

namespace velmara::desktop {

namespace fs = std::filesystem;

namespace {

// Copies files into folders that lack them and deletes files with fixed names, reporting file
// system errors as notes or skipping the entry. previous_folder_jobs touches no disk: it only
// builds jobs in the form run_copy_job takes. Before each copy exists_at_all looks at the path
// itself, so a dangling link counts as present, and so does a path whose status cannot be read.
bool exists_at_all(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found ||
         (error && error != std::errc::no_such_file_or_directory);
}

}  // namespace

void run_copy_job(const CopyJob& job, std::vector<std::string>& notes, platform::FaultPlan* faults) {
  std::error_code error;
  fs::directory_iterator entries(job.from, error);
  // A source folder that is missing or cannot be opened ends the job without a note.
  if (error) return;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::directory_entry& entry = *it;
    std::string name = entry.path().filename().string();
    if (job.allowed_names &&
        std::find(job.allowed_names->begin(), job.allowed_names->end(), name) == job.allowed_names->end())
      continue;
    std::error_code type_error;
    // Follows links, so a link to a regular file is copied too; an entry whose type cannot be read
    // is skipped.
    if (!entry.is_regular_file(type_error)) continue;
    fs::path target = job.to / name;
    if (exists_at_all(target)) continue;
    std::error_code folder_error;
    // Made only once there is a file to copy, so a job with nothing to do creates no folder.
    fs::create_directories(job.to, folder_error);
    std::string failure = folder_error.message();
    if (!folder_error) {
      // Never replaces: a target that appeared meanwhile is kept.
      auto copied =
          platform::copy_file(entry.path(), target, {.replace = platform::Replace::never, .faults = faults});
      // A failure in the sync_folder step alone still counts as copied; an empty string here means
      // success.
      failure = copied || copied.error().step == platform::WriteStep::sync_folder
                    ? ""
                    : copied.error().error.message;
    }
    if (!failure.empty())
      notes.push_back(fmt::format("Could not copy {}: {}", entry.path().string(), failure));
    else
      notes.push_back(fmt::format("Copied {} -> {}", entry.path().string(), target.string()));
  }
}

std::vector<CopyJob> previous_folder_jobs(const std::optional<fs::path>& roaming,
                                          const std::optional<fs::path>& local, const fs::path& app_data,
                                          const fs::path& logs) {
  std::vector<CopyJob> jobs;
  if (roaming)
    jobs.push_back({*roaming / "com.Velmara", std::vector<std::string>{"velmara-save-store"}, app_data});
  if (local) jobs.push_back({*local / "com.Velmara" / "logs", std::nullopt, logs});
  return jobs;
}

void remove_leftover_scan_files(const std::vector<fs::path>& folders, std::vector<std::string>& notes) {
  for (const fs::path& folder : folders) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::path path = folder / fmt::format("temp_scan.sqlite{}", suffix);
      std::error_code error;
      // Keeps absent files out of the notes, so a normal start adds none here.
      if (!fs::is_regular_file(path, error)) continue;
      if (fs::remove(path, error))
        notes.push_back(fmt::format("Removed {}", path.string()));
      else
        notes.push_back(fmt::format("Could not remove {}: {}", path.string(), error.message()));
    }
  }
}

}  // namespace velmara::desktop
