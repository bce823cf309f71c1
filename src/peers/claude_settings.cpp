/*
 * Looks through Claude Desktop's settings for servers that concern Soundminer and through the
 * process list for the app itself. The settings path leads to a tolerant read that always yields
 * an object, and the entry checks work on that object. An entry is recognised by its name, while
 * the "--soundminer" flag in its `args` decides whether it is already routed. The process check is
 * independent of the settings.
 */
#include "peers/claude_settings.h"

#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/json_parse.h"
#include "platform/file_open.h"
#include "platform/folders.h"
#include "platform/processes.h"
#include "text/lower_case.h"
#include "text/utf8.h"

namespace velmara::peers {

namespace fs = std::filesystem;

std::optional<fs::path> claude_config_path() {
  auto roaming = platform::roaming_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / "Claude" / "claude_desktop_config.json";
}

// The result cannot tell a missing file from a broken one, so it is no basis for writing the
// settings back.
Json read_json_object_file(const fs::path& path) {
  auto text = platform::read_regular_file(path, kMaxSettingsBytes);
  if (!text || !text::is_valid_utf8(*text)) return Json::object();
  auto value = app::parse_json(*text);
  return value && value->is_object() ? std::move(*value) : Json::object();
}

bool is_soundminer_entry(std::string_view name) {
  return text::lower_full_unicode(name).find("soundminer") != std::string::npos;
}

bool has_soundminer_flag(const Json& entry) {
  if (!entry.is_object()) return false;
  auto args = entry.find("args");
  // The whole element has to match, so "--soundminer=x" does not count; an element that is no
  // string simply compares unequal.
  return args != entry.end() && args->is_array() &&
         std::any_of(args->begin(), args->end(), [](const Json& arg) { return arg == "--soundminer"; });
}

std::optional<SoundminerEntry> first_soundminer_entry(const Json& settings) {
  auto servers = settings.find("mcpServers");
  if (servers == settings.end() || !servers->is_object()) return std::nullopt;
  std::optional<std::string> first;  // the file's order is not the names' order
  for (const auto& [name, entry] : servers->items())
    if (is_soundminer_entry(name) && (!first || name < *first)) first = name;
  if (!first) return std::nullopt;
  // Indexing a const object needs an existing key, which holds because the name was taken from
  // this same object.
  const Json& entry = (*servers)[*first];
  SoundminerEntry found{*first, std::nullopt, {}, has_soundminer_flag(entry)};
  auto strings = [&](Json::const_iterator from, Json::const_iterator to) {
    for (; from != to; ++from)
      if (from->is_string()) found.server_args.push_back(from->get<std::string>());
  };
  if (found.routed) {
    const Json& args = entry["args"];
    // For the args "--soundminer", "/opt/server", "--", "-v" the server is "/opt/server" and its
    // arguments are just "-v".
    if (args.size() >= 2 && args[1].is_string()) found.server = args[1].get<std::string>();
    // With exactly three elements the start equals the end, so the range is empty and still valid.
    if (args.size() >= 3 && args[2] == "--") strings(args.begin() + 3, args.end());
  } else if (entry.is_object()) {
    if (entry.contains("command") && entry["command"].is_string())
      found.server = entry["command"].get<std::string>();
    if (entry.contains("args") && entry["args"].is_array())
      strings(entry["args"].begin(), entry["args"].end());
  }
  return found;
}

bool claude_shares_soundminer() {
  auto path = claude_config_path();
  return path && claude_shares_soundminer(read_json_object_file(*path));
}

bool claude_shares_soundminer(const Json& settings) {
  auto servers = settings.find("mcpServers");
  if (servers == settings.end() || !servers->is_object()) return false;
  for (const auto& [name, entry] : servers->items()) {
    // Name and flag must meet in one entry. Every entry is tried, since the first by name may be
    // unrouted while a later one is routed.
    if (is_soundminer_entry(name) && has_soundminer_flag(entry)) return true;
  }
  return false;
}

bool claude_desktop_running(const fs::path& proc) {
  const uid_t own = ::getuid();
  auto is_desktop = [](std::string_view name) { return name == "claude-desktop" || name == "Claude"; };
  for (const platform::ProcessInfo& process : platform::list_processes(proc)) {
    // Another user's running app does not count.
    if (process.uid != own) continue;
    // "claude-desktop" has 14 bytes and so fits uncut into the 15 that Linux keeps of a short
    // name. The argument list can be empty, which is why it is tested before its first element is
    // read.
    if (is_desktop(process.comm) || is_desktop(process.exe.filename().native()) ||
        (!process.argv.empty() && is_desktop(fs::path(process.argv.front()).filename().native())))
      return true;
  }
  return false;
}

}  // namespace velmara::peers
