// The relay's pure parts: keeping the two clients' ids apart, the endpoint file (its text, its
// mode, live only while its relay holds it), and the token check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "peers/relay_endpoint.h"
#include "peers/relay_ids.h"
#include "support/temp_dir.h"

namespace velmara::peers {
namespace {

namespace fs = std::filesystem;

// A token is 64 characters long. The cases below vary its length, its case and single characters
// against this one.
const std::string kToken(64, 'a');

// One RelayIds serves the whole test, and each step builds on the ids still waiting from the steps
// before. An empty result of route_server_line means that the line is Claude's and goes on
// unchanged.
TEST(RelayIds, VelmarasIdsAreRewrittenAndRestoredWhileClaudesLinesPassUnread) {
  RelayIds ids("n0nce");
  // Claude's line while nothing of Velmara's waits: not even looked at.
  EXPECT_EQ(ids.route_server_line(R"({"id":1,"jsonrpc":"2.0","result":{}})"), std::nullopt);

  // The ids are a number, a string and an object, as JSON-RPC texts from different clients may
  // carry. The number 1 and the string "1" come from two clients and must not be taken for each
  // other.
  struct Sent {
    std::string request;
    RelayClient client;
  } const sent[] = {
      {R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"name":"a"}})", 1},
      {R"({"jsonrpc":"2.0","id":"1","method":"tools/call"})", 2},  // the same id, written as a string
      {R"({"id":{"k":[1]},"jsonrpc":"2.0","method":"ping"})", 1},
  };
  // The rewritten ids, in the order of `sent`. The server lines below are built from them.
  std::vector<std::string> own;
  for (const Sent& s : sent) {
    Json rewritten = Json::parse(ids.rewrite_request(Json::parse(s.request), s.client));
    ASSERT_TRUE(rewritten["id"].is_string());
    own.push_back(rewritten["id"]);
    EXPECT_TRUE(own.back().starts_with("velmara-relay-n0nce-")) << own.back();
    Json original = Json::parse(s.request);
    // With the id taken out of both, what is left must be equal, so a change to any other member
    // would show.
    original.erase("id");
    rewritten.erase("id");
    EXPECT_EQ(rewritten, original) << "only the id changes, members keep their order";
  }
  // A set drops repeats, so equal sizes prove that all the rewritten ids differ.
  EXPECT_EQ(std::set<std::string>(own.begin(), own.end()).size(), own.size());

  // The order of the rows matters. The sampling line carries own[1] but has a method, so it is a
  // request and must not use up the id: the real answer two rows later still finds client 2. The
  // last row repeats an answer to own[0], which is no longer waiting, so it comes after the first.
  // An id of ours inside params or in text that isn't JSON doesn't count.
  struct Case {
    std::string line;
    std::optional<RelayClient> to;  // none: to Claude
    std::string restored;
  } const cases[] = {
      {R"({"id":1,"jsonrpc":"2.0","result":{"velmara-relay-n0nce-1":0}})", std::nullopt,
       ""},  // Claude's id 1
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"id":")" + own[0] + R"("}})",
       std::nullopt, ""},
      {R"({"id":")" + own[1] + R"(","jsonrpc":"2.0","method":"sampling/createMessage"})", std::nullopt, ""},
      {"not json " + own[0], std::nullopt, ""},
      {R"({"id":")" + own[1] + R"(","jsonrpc":"2.0","result":{"x":1}})", 2,
       R"({"id":"1","jsonrpc":"2.0","result":{"x":1}})"},
      {R"({"jsonrpc":"2.0","error":{"code":1},"id":")" + own[0] + R"("})", 1,
       R"({"jsonrpc":"2.0","error":{"code":1},"id":1})"},
      {R"({"id":")" + own[0] + R"(","jsonrpc":"2.0","result":{}})", std::nullopt, ""},  // answered once only
  };
  for (const Case& c : cases) {
    auto routed = ids.route_server_line(c.line);
    // Once both sides agree on having a value, `c.to` can be read below without a further check.
    ASSERT_EQ(routed.has_value(), c.to.has_value()) << c.line;
    if (!routed) continue;
    EXPECT_EQ(routed->client, *c.to) << c.line;
    // The id returns with its old type, "1" for client 2 and 1 for client 1, and at the place in
    // the line where the server wrote it.
    EXPECT_EQ(routed->line, c.restored);
  }

  ids.forget(1);  // the connection of the third request ended: its late answer is nobody's
  auto late = ids.route_server_line(R"({"id":")" + own[2] + R"(","result":{}})");
  ASSERT_TRUE(late) << "never Claude's";
  // An empty result would send the line to Claude, who never asked for it. The separate value lets
  // the caller drop it.
  EXPECT_EQ(late->client, kGoneClient);
}

TEST(RelayEndpoint, TextAndRecordReadBackAndOddRecordsAreNone) {
  RelayEndpoint endpoint{4242, 51000, kToken};
  EXPECT_EQ(relay_endpoint_text(endpoint), R"({"pid":4242,"port":51000,"token":")" + kToken + R"("})");
  EXPECT_EQ(parse_relay_endpoint(relay_endpoint_text(endpoint)), endpoint);
  // The rows break one rule each: port 0, process 0, a port above 65535, a token of the wrong
  // form, a repeated key, a port in quotes, no object at all, and a token of 63 characters. None
  // is repaired or read in part.
  for (const std::string& odd : {
           std::string(R"({"pid":1,"port":0,"token":")") + kToken + "\"}",
           std::string(R"({"pid":0,"port":1,"token":")") + kToken + "\"}",
           std::string(R"({"pid":1,"port":65536,"token":")") + kToken + "\"}",
           std::string(R"({"pid":1,"port":1,"token":"ABC"})"),
           std::string(R"({"pid":1,"port":1,"port":2,"token":")") + kToken + "\"}",
           std::string(R"({"pid":1,"port":"1","token":")") + kToken + "\"}",
           std::string(R"([1])"),
           std::string(R"({"pid":1,"port":1,"token":")") + kToken.substr(1) + "\"}",
       })
    EXPECT_EQ(parse_relay_endpoint(odd), std::nullopt) << odd;
}

TEST(RelayEndpoint, LiveOnlyWhileItsRelayHoldsItAndPrivate) {
  test_support::TempDir dir;
  // Neither folder exists yet, so publishing has to create them as well as the file.
  fs::path path = dir.path() / "data/Velmara/soundminer-relay.json";
  RelayEndpoint first{111, 40000, kToken};
  {
    // The published endpoint is held by this object. The end of the block destroys it and takes
    // the file away, which is checked right after.
    auto published = publish_relay_endpoint(path, first);
    ASSERT_TRUE(published) << published.error().message;
    struct stat facts {};
    ASSERT_EQ(::stat(path.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &facts), 0);
    // The folder may give its group and others nothing, while the owner's bits are left open. The
    // file's mode above must match exactly.
    EXPECT_EQ(facts.st_mode & 077, 0u);
    EXPECT_EQ(read_live_relay_endpoint(path), first);

    // The refused attempt names the process that holds the endpoint and leaves the file as it was,
    // so the first relay can still be found.
    auto second = publish_relay_endpoint(path, {222, 40001, kToken});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "another relay (process 111) serves Send to Soundminer");
    EXPECT_EQ(read_live_relay_endpoint(path), first);
  }
  EXPECT_FALSE(fs::exists(path)) << "withdrawn when its relay ends";

  // What a killed relay leaves: the file, with nobody holding it.
  // Left readable by others (as an older relay or a copy could leave it): the new one is 0600.
  std::ofstream(path) << relay_endpoint_text(first);
  fs::permissions(
      path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // The text is well formed and would parse, so only the missing holder makes it count as stale.
  EXPECT_EQ(read_live_relay_endpoint(path), std::nullopt) << "stale: its process is gone";
  RelayEndpoint next{333, 40002, std::string(64, 'b')};
  auto over = publish_relay_endpoint(path, next);
  ASSERT_TRUE(over) << over.error().message;
  EXPECT_EQ(read_live_relay_endpoint(path), next);
  struct stat replaced {};
  ASSERT_EQ(::stat(path.c_str(), &replaced), 0);
  EXPECT_EQ(replaced.st_mode & 07777, 0600u) << "whatever stood there";

  // Another file put in its place meanwhile is not removed by the relay that ends.
  fs::remove(path);
  std::ofstream(path) << "{}";
  // The path now leads to a file this relay didn't write, and removing it could take away the
  // endpoint of a newer relay.
  over->withdraw();
  EXPECT_TRUE(fs::exists(path));

  fs::remove(path);
  fs::create_symlink(dir.path() / "elsewhere.json", path);
  EXPECT_EQ(read_live_relay_endpoint(path), std::nullopt);
}

// One carriage return at the end is accepted, as a line sent with CRLF leaves it there once the
// line feed is cut off. A space in front, a missing or extra character, or capitals make it fail.
TEST(RelayEndpoint, TheTokenLineMatchesWholeAndExactly) {
  struct Case {
    std::string line;
    bool matches;
  } const cases[] = {
      {kToken, true},
      {kToken + "\r", true},
      {std::string(63, 'a') + "b", false},
      {std::string(63, 'a'), false},
      {kToken + "a", false},
      {" " + kToken, false},
      {std::string(64, 'A'), false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(relay_token_matches(c.line, kToken), c.matches) << c.line;
  // Two empty strings are equal, so a plain comparison would let a caller in when no token is set.
  EXPECT_FALSE(relay_token_matches("", "")) << "no token admits nobody";
}

}  // namespace
}  // namespace velmara::peers
