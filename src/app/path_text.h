// Path texts as stored in Soundminer databases: POSIX paths, and paths written by Windows
// ("X:\..." or "\\server\share\..."), where "\" also separates. Pure text work, no file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmara::app {

// "X:\", "X:/", "X:" followed by a name, or "\\server\share".
bool is_windows_path(std::string_view path);

// The parent folder as written ("/a/b.wav" gives "/a", "C:\b.wav" gives "C:\", "b.wav" gives
// ""); none for an empty path or a bare root.
std::optional<std::string_view> parent_text(std::string_view path);

// The last component; none for an empty path, a bare root or "..".
std::optional<std::string_view> file_name_text(std::string_view path);

// parent_text and file_name_text of one path, split once.
struct PathSplit {
  std::optional<std::string_view> parent;
  std::optional<std::string_view> name;
};
PathSplit split_parent_and_name(std::string_view path);

// The name parts std::filesystem::path gives for `path` on this system, where only "/" separates:
// the text after the last "/" ("" after a trailing one), its stem and its extension (from the
// last "." on, none for "." and ".." or a name whose only dot leads it), and its parent (the text
// before the last "/" without the "/"s that end it, "/" for a name under the root, "" for a bare
// name), without building a path.
std::string_view posix_file_name(std::string_view path);
std::string_view posix_parent(std::string_view path);
std::string_view posix_stem(std::string_view path);
std::string_view posix_extension(std::string_view path);

}  // namespace velmara::app
