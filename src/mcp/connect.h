// Connect AI Assistant: the status the page's Connect popup shows (McpConnectStatus) and the
// one-click set-up that writes this program's entry, {"args": ["--mcp"], "command": own path},
// into Claude Desktop's settings file after a backup, and reroutes Claude Desktop's Soundminer
// entry through this program's relay, {"args": ["--soundminer", server, "--", its own args...],
// "command": own path, and every other member it had, `env` above all}, so that Claude's
// connector and Send to Soundminer share Soundminer's one connection; a server named bare stays
// bare, for the relay to find on PATH as Claude Desktop would. The file is edited, not rebuilt:
// only mcpServers."velmara" and that Soundminer entry change.
//
// mcp_connect_claude refuses, in this order, leaving the file untouched: no settings folder
// known -> Claude folder missing -> Claude Desktop running -> own path unusable -> file read-only
// -> file larger than 16 MiB -> file unreadable -> file not a JSON object (no backup either).
// Then: backup (0600 at most; kept as it is when the file already holds Connect's entries, so the
// user's own stay in it) -> write (staged, synced, renamed; a linked file is written at its
// target) -> status read anew. Both commands read the file on the blocking pool, never on the
// thread of the synchronous commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/router.h"
#include "core/json.h"
#include "core/result.h"

namespace velmara::mcp {

inline constexpr std::string_view kReadOnlySettingsText =
    "Claude Desktop's settings file is read-only, so it was left alone. Make it writable and connect "
    "again, or add Velmara by hand with the snippet below.";
inline constexpr std::string_view kLargeSettingsText =
    "Claude Desktop's settings file is larger than 16 MiB, so it was left alone. Add Velmara by hand "
    "with the snippet below.";

// /proc/self/exe as text; refused when unreadable, not UTF-8 or no longer on disk.
Result<std::string> own_program_path();

// The target of /proc/self/exe as the entry's command: refused when it is not UTF-8 or ends
// " (deleted)", the kernel's mark of a program file replaced or removed while it runs.
Result<std::string> usable_program_path(std::string target);

// {"args": ["--mcp"], "command": own path, or "" when it cannot be used}.
Json mcp_server_entry();

// The server program find_soundminer_server finds, as text.
std::optional<std::string> soundminer_mcp_server_path();

// McpConnectStatus: claude_installed, claude_connected, soundminer, soundminer_shared, snippet,
// connections, in this order. Never fails.
Json read_connect_status();

Result<Json> mcp_connect_claude();

// mcp_connect_status and mcp_connect_claude, both asynchronous: each runs on the blocking pool.
void register_connect_commands(commands::CommandTable& table);

}  // namespace velmara::mcp
