// Small pure pieces of the library tools' answers: the shortening of long values, the drive and
// top folder of a path text, and count maps turned into their largest entries. Texts from a
// database or a path that are not valid UTF-8 leave here with U+FFFD in place of the bad bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mcp/message.h"

namespace velmara::mcp {

using CountMap = std::unordered_map<std::string, std::uint64_t>;

// The text (bad bytes as U+FFFD) when it has at most 120 characters, else its first 120
// followed by "…".
std::string shorten_text(std::string_view text);

// The path as text; "Invalid Path" when it is not valid UTF-8.
std::string path_text(std::string_view path);

// The drive of a path text: a volume under /Volumes, /mnt, /media/<user> or /run/media/<user>,
// a drive letter with its colon, else "Startup disk". Parts split at "/" and "\".
std::string path_drive(std::string_view text);

// The drive followed by at most two folder levels, never the file name.
std::string path_top_folder(std::string_view text);

// At most `limit` entries {count, name}, largest count first, equal counts by name in byte order.
McpJson top_counts(CountMap counts, std::size_t limit);

}  // namespace velmara::mcp
