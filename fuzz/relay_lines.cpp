// What the Soundminer relay reads from outside: an endpoint file's text, a server line while a
// Velmara request waits, and Claude Desktop's settings when Connect looks for the Soundminer entry
// to reroute. Never a crash; an endpoint read is one that writes back as it read; a server line
// routed to Velmara is the answer under the id Velmara sent; the entry found is a Soundminer one.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/json_parse.h"
#include "peers/claude_settings.h"
#include "peers/relay_endpoint.h"
#include "peers/relay_ids.h"

using velmara::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto endpoint = velmara::peers::parse_relay_endpoint(text)) {
    if (velmara::peers::parse_relay_endpoint(velmara::peers::relay_endpoint_text(*endpoint)) != endpoint)
      std::abort();
  }

  velmara::peers::RelayIds ids("0123456789abcdef");
  Json request = {{"id", 7}, {"jsonrpc", "2.0"}, {"method", "tools/call"}};
  std::string own = Json::parse(ids.rewrite_request(request, 1))["id"];
  std::string line(text);
  if (std::size_t at = line.find("@@"); at != std::string::npos) line.replace(at, 2, own);  // lets it answer
  if (auto routed = ids.route_server_line(line)) {
    Json answer = Json::parse(routed->line, nullptr, false);
    if (routed->client != 1 || !answer.is_object() || answer["id"] != 7) std::abort();
  }

  auto settings = velmara::app::parse_json(text);
  if (settings && settings->is_object()) {
    auto found = velmara::peers::first_soundminer_entry(*settings);
    if (found && !velmara::peers::is_soundminer_entry(found->name)) std::abort();
  }
  return 0;
}
