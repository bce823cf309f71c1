/*
 * Swaps the ids of relayed requests for the relay's own and keeps each original in routes_ until
 * its answer comes back, when the entry is used once and erased.
 */
#include "peers/relay_ids.h"

#include <nlohmann/json.hpp>

#include "app/json_parse.h"

namespace velmara::peers {

std::string RelayIds::rewrite_request(Json message, RelayClient client) {
  std::string own = prefix_ + std::to_string(next_++);
  // Kept as JSON text, so the number 7 and the string "7" come back as they were sent.
  routes_[own] = Route{client, message["id"].dump(-1, ' ', false, Json::error_handler_t::replace)};
  message["id"] = own;
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<RelayIds::ToVelmara> RelayIds::route_server_line(std::string_view line) {
  // Nothing waits: the line is Claude's, unread.
  if (routes_.empty() || line.find(prefix_) == std::string_view::npos) return std::nullopt;
  auto message = app::parse_json(line);
  if (!message || !message->is_object() || message->contains("method")) return std::nullopt;
  auto id = message->find("id");
  if (id == message->end() || !id->is_string()) return std::nullopt;
  auto route = routes_.find(id->get<std::string>());
  if (route == routes_.end()) return std::nullopt;
  *id = Json::parse(route->second.id);
  ToVelmara answer{route->second.client, message->dump(-1, ' ', false, Json::error_handler_t::replace)};
  routes_.erase(route);
  return answer;
}

// Entries are marked, not erased: without its entry a late answer would pass for the other
// client's line.
void RelayIds::forget(RelayClient client) {
  for (auto& [own, route] : routes_)
    if (route.client == client) route.client = kGoneClient;
}

}  // namespace velmara::peers
