// The desktop's file manager: revealing a file (D-Bus org.freedesktop.FileManager1.ShowItems,
// falling back to xdg-open on the file's folder) and opening a folder (xdg-open). Programs are
// started from an argument vector, never a shell string.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace velmara::shell {

Result<void> reveal_in_file_manager(const std::filesystem::path& file);
Result<void> open_folder_in_file_manager(const std::filesystem::path& folder);

}  // namespace velmara::shell
