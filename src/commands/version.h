// The application's version as configured for the build: the start banner, get_current_version,
// the log export's system-info.txt.
#pragma once

#include <string_view>

namespace velmara::commands {

inline constexpr std::string_view kPackageVersion = "2.0.2";
inline constexpr std::string_view kProductName = "Velmara";

}  // namespace velmara::commands
