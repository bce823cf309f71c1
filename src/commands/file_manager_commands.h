// The file-manager, folder and log commands, and the three signal commands. All synchronous.
// The file manager is handed in so tests can record what would have been opened.
#pragma once

#include <filesystem>
#include <functional>

#include "commands/router.h"
#include "core/result.h"
#include "platform/file_writer.h"

namespace velmara::commands {

struct FileManager {
  std::function<Result<void>(const std::filesystem::path& file)> reveal;
  std::function<Result<void>(const std::filesystem::path& folder)> open_folder;
};

// The desktop's own file manager (D-Bus, then xdg-open).
FileManager system_file_manager();

// Folders the commands use; the defaults are the platform's.
struct FileManagerFolders {
  std::function<Result<std::filesystem::path>()> soundminer_databases;
  std::function<std::filesystem::path()> app_data;
  std::function<std::filesystem::path()> logs;
};
FileManagerFolders system_folders();

void register_file_manager_commands(CommandTable& table, FileManager manager, FileManagerFolders folders);

// "Velmara v{}\nExported: {}\n{}\n" and then every regular file of `logs`, Deflate, 0644,
// 1980-01-01, written through the platform's file writer (a `dest` that is a link or not a regular
// file is refused). Returns `dest` as given.
Result<std::string> export_logs_zip(const std::string& dest, const std::filesystem::path& logs,
                                    platform::FaultPlan* faults = nullptr);

}  // namespace velmara::commands
