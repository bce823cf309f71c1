// Claude Desktop's settings: reading them when only looking, their Soundminer entries, and the
// edit that sets Velmara's entry while every other byte stays.
#include "peers/claude_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "peers/claude_settings_edit.h"
#include "support/temp_dir.h"

namespace velmara::peers {
namespace {

constexpr std::string_view kSettingsLeftAlone =
    "Claude Desktop's settings file isn't valid JSON, so it was left "
    "alone. Add Velmara by hand with the snippet below.";

using test_support::TempDir;

// Reading never reports an error: a missing or broken file gives an empty object, and so no
// sharing. XDG_CONFIG_HOME points into the temporary folder before the path is asked for, which
// keeps the user's own settings out of the test.
TEST(ClaudeSettings, AnythingWrongReadsAsAnEmptyObjectAndSharingNeedsNameAndFlag) {
  TempDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  auto path = claude_config_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir.path() / "Claude/claude_desktop_config.json");
  std::filesystem::create_directories(path->parent_path());
  EXPECT_EQ(read_json_object_file(*path), Json::object()) << "missing";
  EXPECT_FALSE(claude_shares_soundminer());

  // Sharing needs both signs in the same entry. The entry's name must contain "soundminer" in any
  // case, and its args must hold one element that is exactly "--soundminer". So "--SOUNDMINER" and
  // "--soundminer=/s" don't count, and neither does the flag under the name "velmara". Servers
  // given as a list still read as an object but share nothing.
  struct Case {
    std::string text;
    bool object;
    bool shared;
  } cases[] = {
      {"[1, 2]", false, false},
      {"{", false, false},
      {"{\"a\": \"\xff\"}", false, false},
      {R"({"mcpServers": [{"args": ["--soundminer"]}]})", true, false},
      {R"({"mcpServers": {"My SOUNDMINER": {"command": "/v", "args": ["--soundminer", "/s"]}}})", true, true},
      {R"({"mcpServers": {"Ärger-Soundminer-Ünï": {"args": ["x", "--soundminer"]}}})", true, true},
      {R"({"mcpServers": {"soundminer": {"args": ["--SOUNDMINER", "/s"]}}})", true, false},
      {R"({"mcpServers": {"soundminer": {"args": ["--soundminer=/s"]}}})", true, false},
      {R"({"mcpServers": {"velmara": {"args": ["--soundminer", "/s"]}}})", true, false},
  };
  for (const Case& c : cases) {
    // The unnamed stream closes at the end of this statement, so the text is in the file before it
    // is read below.
    std::ofstream(*path, std::ios::trunc) << c.text;
    // A failed read also gives an object, an empty one. Only a non-empty object shows that the
    // text itself was read.
    EXPECT_EQ(read_json_object_file(*path).is_object() && !read_json_object_file(*path).empty(), c.object)
        << c.text;
    EXPECT_EQ(claude_shares_soundminer(), c.shared) << c.text;
  }
}

TEST(ClaudeSettingsEdit, ChangesOnlyVelmarasEntry) {
  Json entry = Json::object();
  entry["args"] = Json::array({"--mcp"});
  entry["command"] = "/opt/velmara";
  struct Case {
    const char* name;
    std::string text;
    std::string edited;
  } cases[] = {
      {"blank", " \n\t",
       "{\n  \"mcpServers\": {\n    \"velmara\": {\n      \"args\": [\n        \"--mcp\"\n      ],\n"
       "      \"command\": \"/opt/velmara\"\n    }\n  }\n}\n"},
      {"added after members the program cannot hold",
       "{\n    \"big\": 123456789012345678901234567890,\n    \"one\": 1.0,\n    \"e\": \"\\u00e9\\n\"\n}\n",
       "{\n    \"big\": 123456789012345678901234567890,\n    \"one\": 1.0,\n    \"e\": \"\\u00e9\\n\",\n"
       "    \"mcpServers\": {\n      \"velmara\": {\n        \"args\": [\n          \"--mcp\"\n        ],\n"
       "        \"command\": \"/opt/velmara\"\n      }\n    }\n}\n"},
      {"an old entry replaced whole, the others kept",
       "{\n  \"mcpServers\": {\n    \"zeta\": {\"command\": \"z\", \"env\": {\"KEY\": \"s3cret\"}},\n"
       "    \"velmara\": {\"command\": \"/old\", \"args\": [\"--old\"], \"extra\": true}\n  },\n  \"x\": "
       "[1,2]\n}",
       "{\n  \"mcpServers\": {\n    \"zeta\": {\"command\": \"z\", \"env\": {\"KEY\": \"s3cret\"}},\n"
       "    \"velmara\": {\n      \"args\": [\n        \"--mcp\"\n      ],\n      \"command\": "
       "\"/opt/velmara\"\n"
       "    }\n  },\n  \"x\": [1,2]\n}"},
      {"an escaped name is the same name", "{\"mcpServers\":{\"\\u0076elmara\":{},\"a\":{}}}",
       "{\"mcpServers\":{\"\\u0076elmara\":{\"args\":[\"--mcp\"],\"command\":\"/opt/velmara\"},\"a\":{}}}"},
      {"one line, an empty list of servers", "{\"a\":{\"b\":\"}\"},\"mcpServers\":{}}",
       "{\"a\":{\"b\":\"}\"},\"mcpServers\":{\"velmara\": "
       "{\"args\":[\"--mcp\"],\"command\":\"/opt/velmara\"}}}"},
      {"servers given as a list", "{\"mcpServers\": [1]}",
       "{\"mcpServers\": {\"velmara\":{\"args\":[\"--mcp\"],\"command\":\"/opt/velmara\"}}}"},
      {"an empty object across lines, line ends kept", "{\r\n}\r\n",
       "{\r\n  \"mcpServers\": {\r\n    \"velmara\": {\r\n      \"args\": [\r\n        \"--mcp\"\r\n      "
       "],\r\n"
       "      \"command\": \"/opt/velmara\"\r\n    }\r\n  }\r\n}\r\n"},
      {"another repeated key is not ours to judge", "{\"a\":1,\"a\":2}",
       "{\"a\":1,\"a\":2, \"mcpServers\": "
       "{\"velmara\":{\"args\":[\"--mcp\"],\"command\":\"/opt/velmara\"}}}"},
  };
  for (const Case& c : cases) {
    auto edited = with_velmara_entry(c.text, entry);
    // The edited text may only be read from a successful result, so a refusal ends the test here
    // with its message.
    ASSERT_TRUE(edited) << c.name << ": " << edited.error().message;
    EXPECT_EQ(*edited, c.edited) << c.name;
  }
}

// A repeated "mcpServers" or "velmara" is refused because it would be unclear which one counts,
// while a repeated key elsewhere is let through, as the last case above shows. The byte 0xC3 opens
// a two-byte character that never follows, so that text is not UTF-8. Comments and text after the
// object are refused as well.
TEST(ClaudeSettingsEdit, RefusesTextThatIsNotOneClearObject) {
  Json entry = {{"args", {"--mcp"}}, {"command", "/v"}};
  for (std::string text :
       {"[]", "{", "\"text\"", "{\"a\": \"\xc3\"}", "{\"a\":1} x", "{\"a\":1 // note\n}",
        "{\"mcpServers\":{},\"mcpServers\":{}}", "{\"mcpServers\":{\"velmara\":1,\"velmara\":2}}"}) {
    auto edited = with_velmara_entry(text, entry);
    ASSERT_FALSE(edited) << text;
    // Every refusal gives the same message, whatever the reason, and no edited text that a caller
    // could write by mistake.
    EXPECT_EQ(edited.error().message, kSettingsLeftAlone);
  }
}

}  // namespace
}  // namespace velmara::peers
