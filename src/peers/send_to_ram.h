// Send to Soundminer: adding files to Soundminer's RAM database through its own MCP server, then
// making that database Soundminer's current one. While a Soundminer relay lives (Claude Desktop's
// connector run through this program, soundminer_relay.h) the job goes through the relay's server;
// otherwise it starts a server process of its own. The process-wide soundminer_link_lock keeps
// this program to one job, and so one server process, at a time.
//
// A job: refused (too many paths, no server) | connecting (up to 4 attempts while Soundminer
// answers "not reachable", 1 s apart) -> in-use check -> failed | adding -> on the RAM database
// (switched when it was elsewhere) -> final search -> replied. The link is closed on every path.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "runtime/async_mutex.h"

namespace velmara::peers {

inline constexpr std::size_t kMaxRamPaths = 1000;

// Held for a whole job. Taken before the job reaches a pool thread, so waiting sends hold none.
inline runtime::AsyncMutex soundminer_link_lock;

struct RamSendOptions {
  std::chrono::milliseconds retry_pause{1000};
};

// Soundminer's answer to add_to_ram_database, or the error text the page reads ("too_many:1000",
// "not_running", "link_in_use", "link_in_use_other" (never through a relay), or the failing
// step's text). Blocks for up
// to minutes: run it on the blocking pool with soundminer_link_lock held.
Result<Json> send_to_soundminer_ram(const std::vector<std::string>& paths, bool clear_first,
                                    const RamSendOptions& options = {});

}  // namespace velmara::peers
