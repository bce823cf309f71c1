// Claude Desktop's settings file "claude_desktop_config.json" under $XDG_CONFIG_HOME/Claude: where
// it is, how it is read when only looked at (anything wrong reads as an empty object), which of
// its `mcpServers` entries concern Soundminer, and whether Claude Desktop is running. Read anew on
// every call; nothing is cached. Never writes the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace velmara::peers {

// None when the roaming data folder is unknown; the file need not exist.
std::optional<std::filesystem::path> claude_config_path();

// The largest settings file read: real ones are a few kilobytes.
inline constexpr std::uint64_t kMaxSettingsBytes = 16ull * 1024 * 1024;

// The file's top-level object; an empty object when it is missing, unreadable, not a regular
// file, larger than kMaxSettingsBytes, not UTF-8, not JSON or not an object.
Json read_json_object_file(const std::filesystem::path& path);

// The name, lower-cased (full Unicode), contains "soundminer".
bool is_soundminer_entry(std::string_view name);

// An object whose `args` array holds the string "--soundminer" as a whole element.
bool has_soundminer_flag(const Json& entry);

// The first Soundminer entry in name order (byte-wise), the server program it names and that
// program's own arguments. Of an entry already routed through this program ("--soundminer"): the
// second `args` element, and the elements after a "--" right behind it; else its `command` (as
// written, a bare name too) and its `args`. The server is none when that is not a string; of the
// arguments only strings count.
struct SoundminerEntry {
  std::string name;
  std::optional<std::string> server;
  std::vector<std::string> server_args;
  bool routed = false;  // already runs through this program
};
std::optional<SoundminerEntry> first_soundminer_entry(const Json& settings);

// The settings have a Soundminer entry routed through this program ("--soundminer").
bool claude_shares_soundminer();
// The same, for settings already read.
bool claude_shares_soundminer(const Json& settings);

// A process of this user that is the desktop app: "claude-desktop", or "Claude" with its capital
// (the terminal tool "claude" does not count), by its short name, executable or first argument.
bool claude_desktop_running(const std::filesystem::path& proc = "/proc");

}  // namespace velmara::peers
