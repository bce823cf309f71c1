// What the machine says about itself: uname(2), /etc/os-release and the locale variables.
#pragma once

#include <filesystem>
#include <string>

namespace velmara::platform {

struct OsInfo {
  std::string name = "linux";
  std::string version;  // os-release VERSION_ID ("12"), else "Unknown"
  std::string family = "unix";
  std::string arch;    // uname machine ("x86_64")
  std::string locale;  // BCP 47 tag ("en-US") from LC_ALL, LC_MESSAGES or LANG, else "unknown"
};

OsInfo os_info(const std::filesystem::path& os_release = "/etc/os-release");

// "en_US.UTF-8@euro" -> "en-US"; "", "C" and "POSIX" -> "unknown".
std::string locale_tag(std::string_view posix_locale);

}  // namespace velmara::platform
