// The user's folders as Velmara sees them on Linux, and the user's login name: the XDG data and
// config homes stand in for the local and roaming application data folders. Every function only
// builds a path or reads the password database; nothing here checks or creates a folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmara::platform {

// $HOME when set and absolute, else the password database's home folder; none when neither is known.
std::optional<std::filesystem::path> home_dir();

// The login name of the process's user; empty when the password database does not know it.
std::string user_name();

// The local application data folder: $XDG_DATA_HOME when absolute, else <home>/.local/share.
std::optional<std::filesystem::path> local_data_dir();

// The roaming application data folder: $XDG_CONFIG_HOME when absolute, else <home>/.config.
std::optional<std::filesystem::path> roaming_data_dir();

// <local data>/Velmara, or the relative ./Velmara when the local data folder is unknown.
std::filesystem::path app_data_dir();

// <local data>/Velmara/Logs, or app_data_dir()/Logs when the local data folder is unknown.
std::filesystem::path log_dir();

// The per-user runtime folder for files that live as long as the session: $XDG_RUNTIME_DIR/Velmara
// when the variable is absolute, else app_data_dir().
std::filesystem::path runtime_dir();

}  // namespace velmara::platform
