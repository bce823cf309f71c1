// XDG base folders with the home-folder fallbacks of the XDG base directory rules: a variable
// that is unset, empty or relative is ignored. The password database is read in one place.
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace velmara::platform {
namespace {

// Builds folder paths by trying sources in order: an environment variable, then the home folder,
// then a relative path. The data and config lookups go through xdg_dir, and home_dir and user_name
// share own_account.
constexpr const char* kProductName = "Velmara";

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails the test as well, because its first character is the terminating NUL.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// With the variable unset and a home of /home/u, ".config" gives /home/u/.config.
std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* below_home) {
  if (auto dir = absolute_env(variable)) return dir;
  if (auto home = home_dir()) return *home / below_home;
  return std::nullopt;
}

struct Account {
  std::string name;
  std::string home;
};

// The password database's entry of the process's user.
std::optional<Account> own_account() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is not an error: the call returns 0 and leaves `found` null.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  // The entry's strings point into `buffer`, so they are copied before it goes away.
  return Account{found->pw_name != nullptr ? found->pw_name : "",
                 found->pw_dir != nullptr ? found->pw_dir : ""};
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  // A relative or empty home in the database is ignored, like a relative $HOME.
  if (auto account = own_account(); account && account->home.starts_with('/')) return account->home;
  return std::nullopt;
}

std::string user_name() {
  auto account = own_account();
  return account ? std::move(account->name) : std::string();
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
