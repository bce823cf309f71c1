// How the Soundminer relay keeps its two clients' JSON-RPC ids apart on the one server connection.
// Claude's lines pass unchanged, ids and all. A request of a Velmara connection is sent under an id
// of the relay's own, a string no client chooses ("velmara-relay-<nonce>-<n>", the nonce random
// per relay), and the server's answer to it goes back to that connection under the id it came
// with. Every other line of the server (answers to Claude, notifications, its own requests, lines
// that are not JSON) goes to Claude only, byte for byte.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace velmara::peers {

using RelayClient = std::uint64_t;  // one Velmara connection, counted from 1
inline constexpr RelayClient kGoneClient = 0;  // the connection ended before its answer came

class RelayIds {
 public:
  explicit RelayIds(std::string nonce) : prefix_("velmara-relay-" + std::move(nonce) + "-") {}

  // The line to send to the server for a Velmara request: `message` with its id replaced.
  std::string rewrite_request(Json message, RelayClient client);

  struct ToVelmara {
    RelayClient client = 0;
    std::string line;  // the answer under the client's own id
  };
  // A server line: the answer of a Velmara request, or none when it goes to Claude unchanged.
  std::optional<ToVelmara> route_server_line(std::string_view line);

  // The requests still waiting of a connection that ended: their answers are routed to
  // kGoneClient, to be dropped, never to Claude.
  void forget(RelayClient client);

 private:
  struct Route {
    RelayClient client = 0;
    std::string id;  // the client's own, as compact JSON
  };
  std::string prefix_;
  std::uint64_t next_ = 1;
  std::map<std::string, Route> routes_;
};

}  // namespace velmara::peers
