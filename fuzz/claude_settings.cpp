// Claude Desktop's settings text through the edit that sets Velmara's entry: never a crash, and
// an edit that succeeds gives a JSON object whose entry is Velmara's while every other member,
// and every other server, reads as before.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "peers/claude_settings_edit.h"

using velmara::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Json entry = Json::object();
  entry["args"] = Json::array({"--mcp"});
  entry["command"] = "/opt/Velmara/velmara";
  auto edited = velmara::peers::with_velmara_entry(text, entry);
  if (!edited) return 0;
  Json after = Json::parse(*edited, nullptr, false);
  if (!after.is_object() || !after["mcpServers"].is_object() || after["mcpServers"]["velmara"] != entry)
    std::abort();
  if (velmara::peers::blank_settings_text(text)) return 0;
  Json before = Json::parse(text, nullptr, false);
  for (auto& [key, value] : before.items()) {
    if (key == "mcpServers") continue;
    if (after[key] != value) std::abort();
  }
  if (before["mcpServers"].is_object()) {
    for (auto& [name, server] : before["mcpServers"].items())
      if (name != "velmara" && after["mcpServers"][name] != server) std::abort();
  }
  return 0;
}
