// XDG base folders with the home-folder fallbacks of the XDG base directory rules: a variable
// that is unset, empty or relative is ignored.
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace velmara::platform {
namespace {

constexpr const char* kProductName = "Velmara";

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* below_home) {
  if (auto dir = absolute_env(variable)) return dir;
  if (auto home = home_dir()) return *home / below_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> local_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> roaming_data_dir() {
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path app_data_dir() {
  if (auto local = local_data_dir()) return *local / kProductName;
  return std::filesystem::path(".") / kProductName;
}

std::filesystem::path log_dir() {
  if (auto local = local_data_dir()) return *local / kProductName / "Logs";
  return app_data_dir() / "Logs";
}

std::filesystem::path runtime_dir() {
  if (auto runtime = absolute_env("XDG_RUNTIME_DIR")) return *runtime / kProductName;
  return app_data_dir();
}

}  // namespace velmara::platform
