// The one comparison of path texts that every path rule uses (Always Safe, chosen folders,
// database files): whole components, "/" and "\" both separating, empty and "." components not
// counting, a drive letter in either case, and every other component equal as written or after
// NFC on both sides, so a name typed or stored in one Unicode form meets the disk's other form.
// Case counts. Pure text: asks no file system.
#pragma once

#include <string_view>
#include <vector>

namespace velmara::platform {

// "X:" for a letter X of either case: a drive as Windows writes it.
bool is_drive_letter(std::string_view part);

// The components of a path that count.
std::vector<std::string_view> path_components(std::string_view path);

// Whether two components name the same thing; `first` allows the drive letter's case.
bool same_component(std::string_view a, std::string_view b, bool first);

// Whether `path` lies in (or is) `entry`.
bool path_starts_with(std::string_view path, std::string_view entry);

// The same path: equal components and both rooted or both not.
bool same_path(std::string_view a, std::string_view b);

}  // namespace velmara::platform
