// The loopback checks against lookalike and malformed headers.
#include "shell/security.h"

#include <gtest/gtest.h>

namespace velmara::shell {
namespace {

TEST(Security, HostMustNameLoopbackOnOurPort) {
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1:4000", true},
      {"localhost:4000", true},
      {"LocalHost:4000", true},
      {"127.0.0.1:4001", false},
      {"127.0.0.1", false},
      {"localhost", false},
      {"127.0.0.1.evil.example:4000", false},
      {"evil.example:4000", false},
      {"localhost:4000@evil.example", false},
      {"evil@localhost:4000", false},
      {"localhost.:4000", false},
      {" 127.0.0.1:4000", false},
      {"127.0.0.1:04000", false},
      {"[::1]:4000", false},
      {"", false},
      {":4000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_allowed(c.host, 4000), c.allowed) << c.host;
}

TEST(Security, OriginMustBeOurOwnPage) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4000", true},
      {"http://localhost:4000", true},
      {"https://127.0.0.1:4000", false},
      {"http://127.0.0.1:4000/", false},
      {"http://127.0.0.1:4001", false},
      {"http://127.0.0.1.evil.example:4000", false},
      {"http://localhost:4000@evil.example", false},
      {"http://evil.example", false},
      {"null", false},
      {"http://", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_allowed(c.origin, 4000), c.allowed) << c.origin;
}

TEST(Security, CookieIsFoundOnlyUnderItsExactName) {
  EXPECT_EQ(cookie_value("velmara-4000=abc", "velmara-4000"), "abc");
  EXPECT_EQ(cookie_value("a=1; velmara-4000=abc ; b=2", "velmara-4000"), "abc");
  EXPECT_EQ(cookie_value("xvelmara-4000=abc", "velmara-4000"), std::nullopt);
  EXPECT_EQ(cookie_value("velmara-40000=abc", "velmara-4000"), std::nullopt);
  EXPECT_EQ(cookie_value("velmara-4000", "velmara-4000"), std::nullopt);
  EXPECT_EQ(cookie_value("", "velmara-4000"), std::nullopt);
  EXPECT_EQ(cookie_value(";;;", "velmara-4000"), std::nullopt);
}

TEST(Security, SessionCookieIsHttpOnlyAndStrict) {
  std::string cookie = session_cookie(4000, "tok");
  EXPECT_EQ(cookie.rfind("velmara-4000=tok;", 0), 0u);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
}

TEST(Security, LaunchTokenQuery) {
  EXPECT_EQ(query_value("/?t=abc", "t"), "abc");
  EXPECT_EQ(query_value("/?x=1&t=abc#frag", "t"), "abc");
  EXPECT_EQ(query_value("/?tt=abc", "t"), std::nullopt);
  EXPECT_EQ(query_value("/t=abc", "t"), std::nullopt);
}

TEST(Security, PageKeyOfferedAsASubprotocol) {
  struct Case {
    const char* header;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"velmara, velmara-key.abc", "abc"},
      {"velmara-key.abc,velmara", "abc"},
      {" velmara ,\tvelmara-key.abc ", "abc"},
      {"velmara-key.abc", std::nullopt},  // without the page protocol
      {"velmara", std::nullopt},          // without a key
      {"velmarax, velmara-key.abc", std::nullopt},
      {"velmara, velmara-key.abc, velmara-key.def", std::nullopt},
      {"velmara, xvelmara-key.abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(offered_page_key(c.header), c.key) << c.header;
}

TEST(Security, TheLaunchDocumentMovesToThePageWithTheKeyInTheFragment) {
  std::string document = launch_document("k123");
  EXPECT_NE(document.find("content=\"0;url=/#k=k123\""), std::string::npos);
  EXPECT_NE(document.find("no-referrer"), std::string::npos);
}

TEST(Security, TokensAreRandomHexAndComparedWhole) {
  auto a = new_launch_token();
  auto b = new_launch_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(tokens_equal(*a, *a));
  EXPECT_FALSE(tokens_equal(*a, *b));
  EXPECT_FALSE(tokens_equal(*a, a->substr(0, 63)));
  EXPECT_FALSE(tokens_equal("", *a));
}

}  // namespace
}  // namespace velmara::shell
