/*
 * Gathers the system's description of itself from a file, a system call and the environment. A
 * source that gives nothing yields a fallback word instead of an error, so callers always get
 * filled fields.
 */
#include "platform/os_info.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>

namespace velmara::platform {
namespace {

std::string os_release_version(const std::filesystem::path& path) {
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (!line.starts_with("VERSION_ID=")) continue;
    // 11 is the length of "VERSION_ID=". The line VERSION_ID="12" leaves "12" still in its quotes,
    // which are stripped below only when both ends carry the same one.
    std::string value = line.substr(11);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (!value.empty()) return value;
  }
  return "Unknown";
}

}  // namespace

std::string locale_tag(std::string_view posix_locale) {
  // Without "." or "@" the search gives npos and the whole text is kept; "C.UTF-8" is cut to "C"
  // and so counts as unknown.
  std::string_view tag = posix_locale.substr(0, posix_locale.find_first_of(".@"));
  if (tag.empty() || tag == "C" || tag == "POSIX") return "unknown";
  std::string out(tag);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

OsInfo os_info(const std::filesystem::path& os_release) {
  OsInfo info;
  info.version = os_release_version(os_release);
  utsname system{};
  info.arch = uname(&system) == 0 ? system.machine : "unknown";
  info.locale = "unknown";
  // The first variable that is set and not empty decides, even if it yields "unknown": LC_ALL=C
  // hides LANG=en_US.UTF-8.
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') {
      info.locale = locale_tag(value);
      break;
    }
  }
  return info;
}

}  // namespace velmara::platform
