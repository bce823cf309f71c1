// The message layer as the link server drives it: one line in, at most one answer out, compared
// as the exact text the writer puts on the wire.
#include "mcp/message.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "mcp/app_tools.h"
#include "mcp/library_tool_definitions.h"
#include "mcp/line_handler.h"

namespace velmara::mcp {
namespace {

// Keeps each message as its compact text, so tests compare key order and escaping as well. It
// needs no lock because `answers` runs everything on one thread.
class Recorder : public MessageSink {
 public:
  void send(const McpJson& message) override { sent.push_back(dump_compact(message)); }
  std::vector<std::string> sent;
};

// The answers `line` gets from handle_mcp_line, with `tools` as the tool layer when given.
std::vector<std::string> answers(std::string line, McpApp app = {}) {
  // A context of its own for each line: run() returns once no work is left, so by then the handler
  // has finished and an empty result means no answer was sent. `app` is a copy, so setting its
  // runtime leaves the caller's untouched.
  boost::asio::io_context io;
  app.runtime = io.get_executor();
  auto recorder = std::make_shared<Recorder>();
  // An exception leaving the handler would be dropped by `detached` and show up in the tests only
  // as a missing answer.
  boost::asio::co_spawn(io, handle_mcp_line(std::make_shared<const McpApp>(app), std::move(line), recorder),
                        boost::asio::detached);
  io.run();
  return recorder->sent;
}

// tools/list: the library tools, then the app-control tools.
McpJson all_tool_definitions() {
  // The order matters, because the tools/list case compares the whole array as text.
  McpJson tools = library_tool_definitions();
  for (auto& definition : app_tool_definitions()) tools.push_back(std::move(definition));
  return tools;
}

// A request is told by the presence of "id", not its value: null is answered, a missing one gets
// silence. A missing or non-text method or name reads as empty text. Unknown methods and prompts
// become errors with a code, while an unknown tool is an ordinary result with isError true.
TEST(McpMessage, EachLineGetsItsOneAnswerOrNone) {
  struct Case {
    std::string line;
    // nullopt means the line must get no answer at all.
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"  {\"id\":\"a\\\"b\",\"method\":\"ping\"}\r", R"({"id":"a\"b","jsonrpc":"2.0","result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      // Notifications, batches and bare values: silence.
      {R"({"jsonrpc":"2.0","method":"ping"})", std::nullopt},
      {R"({"method":"notifications/initialized"})", std::nullopt},
      {R"({"method":"tools/call","params":{"name":"x"}})", std::nullopt},
      {R"([{"id":1,"method":"ping"}])", std::nullopt},
      {"7", std::nullopt},
      // Methods compared exactly, case included.
      {R"({"id":2,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":"tools/lis"})",
       R"({"error":{"code":-32601,"message":"Method not found: tools/lis"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":2})", R"({"error":{"code":-32601,"message":"Method not found: "},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":7})",
       R"({"error":{"code":-32601,"message":"Method not found: "},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"resources/list"})", R"({"id":3,"jsonrpc":"2.0","result":{"resources":[]}})"},
      {R"({"id":3,"method":"tools/list"})",
       dump_compact(McpJson{{"id", 3}, {"jsonrpc", "2.0"}, {"result", {{"tools", all_tool_definitions()}}}})},
      {R"({"id":4,"method":"prompts/get","params":{"name":"other"}})",
       R"({"error":{"code":-32602,"message":"No prompt named other"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"prompts/get"})",
       R"({"error":{"code":-32602,"message":"No prompt named "},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"prompts/list"})",
       R"({"id":4,"jsonrpc":"2.0","result":{"prompts":[{"description":"A guided session to build a Keep Order that keeps the files you'd keep yourself","name":"build_keep_order","title":"Build my Keep Order"}]}})"},
      {R"({"id":5,"method":"tools/call","params":{"name":"nope","arguments":{}}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"No tool named nope","type":"text"}],"isError":true}})"},
      {R"({"id":5,"method":"tools/call","params":7})",
       R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"No tool named ","type":"text"}],"isError":true}})"},
  };
  for (const Case& c : cases) {
    auto got = answers(c.line);
    if (!c.answer) {
      EXPECT_TRUE(got.empty()) << c.line;
    } else {
      // ASSERT rather than EXPECT, since got[0] on an empty vector would be undefined.
      ASSERT_EQ(got.size(), 1u) << c.line;
      EXPECT_EQ(got[0], *c.answer) << c.line;
    }
  }
}

TEST(McpMessage, UnreadableLinesAreParseErrorsWithIdNull) {
  // A number beyond a double's range is refused by the reader with an error of another type.
  for (std::string line : {std::string("{\"id\":1"), std::string("nul"), std::string("\"\xff\""),
                           std::string(300, '[') + std::string(300, ']'),
                           std::string(R"({"id":2,"method":"ping","params":[1e999999]})")}) {
    auto got = answers(line);
    ASSERT_EQ(got.size(), 1u);
    McpJson answer = McpJson::parse(got[0]);
    // The id is null even where one could be made out, such as the 2 in the line with the
    // oversized number.
    EXPECT_EQ(answer["id"], nullptr);
    EXPECT_EQ(answer["error"]["code"], -32700);
    // rfind with position 0 looks only at the start, so this checks the prefix and leaves the rest
    // of the message, the parser's own wording, open.
    EXPECT_EQ(answer["error"]["message"].get<std::string>().rfind("Parse error: ", 0), 0u) << got[0];
  }
  // Deep but within the bound is read.
  std::string deep =
      R"({"id":1,"method":"ping","params":)" + std::string(250, '[') + std::string(250, ']') + "}";
  // The object and its 250 arrays make 251 levels and are read, while 300 were refused above, so
  // the depth bound lies between the two.
  EXPECT_EQ(answers(deep).at(0), R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

// A version that is missing or a number falls back to "2025-06-18". An empty string is still text
// and comes back empty.
TEST(McpMessage, InitializeEchoesATextProtocolVersionOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":1,"method":"initialize"})", "2025-06-18"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":20250618}})", "2025-06-18"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":""}})", ""},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})", "2024-11-05"},
  };
  for (const auto& [line, version] : cases) {
    McpJson result = McpJson::parse(answers(line).at(0))["result"];
    EXPECT_EQ(result["protocolVersion"], version) << line;
    EXPECT_EQ(result["capabilities"].dump(), R"({"prompts":{},"tools":{}})");
    // The name and version are fixed text here, so a change of the server's version has to be made
    // in this line too.
    EXPECT_EQ(result["serverInfo"].dump(), R"({"name":"velmara","title":"Velmara","version":"2.0.2"})");
    EXPECT_EQ(result["instructions"], server_instructions());
  }
}

TEST(McpMessage, FixedTextsKeepTheirLineStructure) {
  std::string instructions(server_instructions());
  EXPECT_EQ(std::count(instructions.begin(), instructions.end(), '\n'), 13);  // 11 lines, 3 blank separators
  EXPECT_EQ(instructions.find('\r'), std::string::npos);
  EXPECT_NE(instructions.back(), '\n');
  EXPECT_NE(instructions.find("this build of Velmara does not share it"), std::string::npos);
  std::string prompt(build_keep_order_prompt_text());
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 7);
  // Checks the opening only: the title line followed directly by step 1, with no blank line
  // between.
  EXPECT_EQ(prompt.rfind("Help me build my Keep Order in Velmara.\n1. ", 0), 0u);

  // The prompt is asked for with an argument it does not use; the text must come back unchanged
  // all the same.
  McpJson got = McpJson::parse(
      answers(R"({"id":9,"method":"prompts/get","params":{"name":"build_keep_order","arguments":{"x":1}}})")
          .at(0));
  EXPECT_EQ(got["result"]["description"], "Build my Keep Order");
  EXPECT_EQ(got["result"]["messages"][0]["content"]["text"], prompt);
  EXPECT_EQ(got["result"]["messages"][0]["role"], "user");
}

TEST(McpMessage, ToolOutcomesBecomeToolResults) {
  McpApp app;
  // The parameters are taken by value and so live in the coroutine's frame. The lambda captures
  // nothing, so the coroutine does not depend on the lambda object staying alive.
  app.tools = [](const McpApp&, std::string name, McpJson arguments) -> boost::asio::awaitable<ToolOutcome> {
    if (name == "text") co_return McpJson("say \"hi\"");
    if (name == "object")
      co_return McpJson{{"b", McpJson::array()}, {"a", {{"d", 1}, {"c", McpJson::object()}}}};
    // The literal is split because a hex escape takes in every hex digit after it, and "b" is one;
    // "\xffb" would not be the byte 0xFF followed by a letter.
    if (name == "bytes") co_return McpJson(std::string("a\xff") + "b");
    if (name == "echo") co_return arguments;
    co_return tl::unexpected(std::string("it failed"));
  };
  // `params_tail` lands inside the params object, after the name: "echo" with the tail
  // ,"arguments":null sends {"name":"echo","arguments":null}. The pair returned is the text and
  // the isError flag.
  auto text_of = [&](std::string name, std::string params_tail = "") {
    McpJson answer = McpJson::parse(
        answers(R"({"id":7,"method":"tools/call","params":{"name":")" + name + "\"" + params_tail + "}}", app)
            .at(0));
    // A failing tool is reported inside the result as well, so no outcome here may carry a
    // top-level error.
    EXPECT_FALSE(answer.contains("error"));
    return std::make_pair(answer["result"]["content"][0]["text"].get<std::string>(),
                          answer["result"]["isError"].get<bool>());
  };
  // A returned string is written as JSON, so the quotes around it are part of the text.
  EXPECT_EQ(text_of("text"), std::make_pair(std::string(R"("say \"hi\"")"), false));
  // Objects are indented by two spaces with keys sorted, "a" before "b" though "b" was given
  // first, and empty containers stay on one line.
  EXPECT_EQ(text_of("object"),
            std::make_pair(std::string("{\n  \"a\": {\n    \"c\": {},\n    \"d\": 1\n  },\n  \"b\": []\n}"),
                           false));
  // The invalid byte is replaced by U+FFFD, the bytes EF BF BD, instead of failing the whole
  // answer.
  EXPECT_EQ(text_of("bytes"), std::make_pair(std::string("\"a\xEF\xBF\xBD"
                                                         "b\""),
                                             false));
  // Arguments left out reach the tool as an empty object, but an explicit null, in the next check,
  // is passed on as null.
  EXPECT_EQ(text_of("echo"), std::make_pair(std::string("{}"), false));
  EXPECT_EQ(text_of("echo", R"(,"arguments":null)"), std::make_pair(std::string("null"), false));
  // The failure text goes out as it is, without the JSON quotes that a returned string gets.
  EXPECT_EQ(text_of("fails"), std::make_pair(std::string("it failed"), true));
}

}  // namespace
}  // namespace velmara::mcp
