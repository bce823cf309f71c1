/*
 * Carries one send from the check of the path count to the server's reply. The route is chosen
 * once: a live relay if its endpoint can be read, else a server program found on this machine.
 * connect() opens a link and proves it with a small call, retrying while the peer is unreachable;
 * the tool calls then run in order on that one link. The first step that fails ends the job, and
 * its error is what the caller gets.
 */
#include "peers/send_to_ram.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "logging/log.h"
#include "peers/claude_settings.h"
#include "peers/link.h"

namespace velmara::peers {
namespace {

using std::chrono::seconds;
constexpr int kRetries = 3;

spdlog::logger& link_log() {
  return logging::logger("velmara_lib::soundminer_link");
}

// Where the server is: the one a live relay holds, or a program to start.
struct ServerRoute {
  std::optional<RelayEndpoint> relay;
  std::filesystem::path program;
};

// A link on which Soundminer answered the readiness check. Through a relay, Soundminer's one
// connection is the relay's own, so an unreachable Soundminer is told as it is.
Result<SoundminerLink> connect(const ServerRoute& route, const RamSendOptions& options) {
  // Three retries make four attempts; at the default pause of 1000 ms the sleeps add 3 s to the
  // time of the calls.
  for (int retries = 0;; ++retries) {
    Error failure;
    {
      auto link =
          route.relay ? open_relayed_soundminer_link(*route.relay) : open_soundminer_link(route.program);
      if (link) {
        auto ready =
            soundminer_tool_call(*link, "get_current_database", nlohmann::json::object(), seconds(10));
        if (ready) return link;
        failure = ready.error();
      } else {
        failure = link.error();
      }
    }  // the failed server process is ended before the next starts
    // Waiting is meant for an unreachable peer alone; any other failure ends the job at once.
    if (failure.cause != ErrorCause::peer_unreachable) return tl::unexpected(failure);
    if (retries == kRetries) {
      // The in-use texts are for a link of our own while another server process is in use;
      // otherwise the last failure is returned unchanged.
      if (route.relay || !soundminer_server_in_use()) return tl::unexpected(failure);
      return fail_text(claude_shares_soundminer() ? "link_in_use_other" : "link_in_use", ErrorKind::refused);
    }
    link_log().warn("Soundminer not reachable yet, retrying ({}/3)", retries + 1);
    std::this_thread::sleep_for(options.retry_pause);
  }
}

// The first entry of type "ram" decides: after {"type":"file"}, an entry {"type":"ram","name":"X"}
// gives X. A listing of another shape, or a name that is not a string, gives the fixed name.
std::string ram_database_name(const Json& listing) {
  if (!listing.is_object() || !listing.contains("databases") || !listing["databases"].is_array())
    return "RAM DB";
  for (const Json& database : listing["databases"]) {
    if (!database.is_object() || !database.contains("type") || database["type"] != "ram") continue;
    auto name = database.find("name");
    return name != database.end() && name->is_string() ? name->get<std::string>() : "RAM DB";
  }
  return "RAM DB";
}

}  // namespace

Result<Json> send_to_soundminer_ram(const std::vector<std::string>& paths, bool clear_first,
                                    const RamSendOptions& options) {
  if (paths.size() > kMaxRamPaths) return fail_as(ErrorKind::refused, "too_many:{}", kMaxRamPaths);
  ServerRoute route{read_live_relay_endpoint(relay_endpoint_path()), {}};
  if (!route.relay) {
    auto server = find_soundminer_server();
    if (!server) return fail_text("not_running", ErrorKind::not_found);
    route.program = *server;
  }
  auto link = connect(route, options);
  if (!link) return tl::unexpected(link.error());

  auto added = soundminer_tool_call(*link, "add_to_ram_database",
                                    {{"clear_first", clear_first}, {"file_paths", paths}}, seconds(30));
  if (!added) return added;
  auto current = soundminer_tool_call(*link, "get_current_database", nlohmann::json::object(), seconds(15));
  // From here on the files are already added: an error tells of a later step and does not undo the
  // add.
  if (!current) return current;
  bool on_ram = current->is_object() && current->contains("type") && (*current)["type"] == "ram";
  if (!on_ram) {
    auto listing = soundminer_tool_call(*link, "list_databases", nlohmann::json::object(), seconds(15));
    if (!listing) return listing;
    auto switched =
        soundminer_tool_call(*link, "switch_database", {{"name", ram_database_name(*listing)}}, seconds(15));
    if (!switched) return switched;
  }
  // Only success matters here: what the search found is not used, and the reply stays the answer
  // to the add.
  auto searched = soundminer_tool_call(*link, "search_audio", {{"n_results", 1}, {"query", ""}}, seconds(15));
  if (!searched) return searched;
  link_log().info("Sent files to Soundminer's RAM database (clear first: {}): {}", clear_first,
                  added->dump(-1, ' ', false, Json::error_handler_t::replace));
  close_soundminer_link(std::move(*link));
  return added;
}

}  // namespace velmara::peers
