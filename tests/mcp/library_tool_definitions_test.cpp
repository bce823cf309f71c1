// The library tool definitions against their golden serialisation, and their place at the head
// of tools/list.
#include "mcp/library_tool_definitions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velmara::mcp {
namespace {

// Binary mode keeps the file's line ends as they are. A missing file gives an empty string, which
// can't equal the written text, so the test fails and doesn't pass unnoticed.
std::string golden() {
  std::ifstream in(std::string(VELMARA_MCP_GOLDEN_DIR) + "/library_tool_definitions.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LibraryToolDefinitions, SerialiseWordForWordAsTheGoldenFile) {
  const std::string written = library_tool_definitions().dump(2) + "\n";
  EXPECT_EQ(written, golden());
  // A second build must give the same text, so the definitions can't depend on state left by the
  // first.
  EXPECT_EQ(written, library_tool_definitions().dump(2) + "\n");
}

TEST(LibraryToolDefinitions, LeadToolsListAndCarryTheRulesSchemaWhole) {
  auto list = dispatch_mcp_method(McpJson(1), "tools/list", McpJson::object());
  ASSERT_TRUE(list);
  const McpJson& tools = (*list)["result"]["tools"];
  const McpJson library = library_tool_definitions();
  // The list may hold further tools after these, so only a lower bound is required. The check also
  // keeps the index in the loop below within range.
  ASSERT_GE(tools.size(), library.size());
  for (std::size_t i = 0; i < library.size(); ++i) EXPECT_EQ(tools[i], library[i]);
  // These three tools take rules, and each must carry the shared schema unchanged, so that a rule
  // accepted by one is described the same way for the others.
  for (const char* name : {"preview_keep_order", "get_groups", "propose_keep_order"}) {
    auto tool =
        std::find_if(library.begin(), library.end(), [&](const McpJson& t) { return t["name"] == name; });
    // Stops the test before the iterator is dereferenced when a tool has been renamed or removed.
    ASSERT_NE(tool, library.end());
    EXPECT_EQ((*tool)["inputSchema"]["properties"]["rules"], keep_order_rules_schema()) << name;
  }
}

}  // namespace
}  // namespace velmara::mcp
