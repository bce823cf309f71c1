// The shell's own small JSON files (the page-storage mirror, the key-value store): read whole,
// replaced whole. A write goes to a fresh file beside the target (exclusive create), is synced,
// renamed over the target and the folder synced, so a crash leaves the old file or the new one.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace velmara::shell {

// A missing file reads as an empty object; unreadable or non-object text is an error.
Result<Json> read_json_object_file(const std::filesystem::path& path);

// Creates the parent folder when missing.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace velmara::shell
