// The endpoint file: its bytes and modes, the record rules the bridge reads it by, and the token
// check of the first line.
#include "mcp/endpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.h"

namespace velmara::mcp {
namespace {

namespace fs = std::filesystem;

// Writes the endpoint file, reads it back and checks which records and token lines are accepted.
// The first test works on real files, since modes, links and ownership matter there, while the
// other two run tables of text through parse_endpoint and token_line_matches. This 64-character
// token is shared by the file test and the token test.
const std::string kToken(64, 'a');

// lstat reports on a link itself, not its target. The mask drops the file type and keeps the
// permission bits with setuid, setgid and sticky.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(Endpoint, WrittenCompactWithTightModesAndReadBack) {
  test_support::TempDir home;
  fs::path folder = home.path() / "Velmara";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(0755));
  fs::path file = folder / "mcp-endpoint.json";
  // Folder and file exist beforehand with looser modes and old content, so the write has to
  // tighten and replace them, not merely create them correctly.
  std::ofstream(file) << "old";
  fs::permissions(file, fs::perms(0644));

  ASSERT_TRUE(write_endpoint_file(file, Endpoint{8765, kToken}));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"port":8765,"token":")" + kToken + "\"}");
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  auto read = read_endpoint_file(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->port, 8765);
  EXPECT_EQ(read->token, kToken);

  // A link is not followed.
  fs::path link = folder / "link.json";
  fs::create_symlink(file, link);
  EXPECT_FALSE(read_endpoint_file(link));
  EXPECT_FALSE(read_endpoint_file(folder / "missing.json"));

  // Another user's file is not read (only a privileged test run can make one).
  if (::geteuid() == 0) {
    // This comes last because the file then belongs to someone else. Root could still open it, so
    // the refusal must come from an ownership check.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(read_endpoint_file(file));
  }
}

TEST(Endpoint, RecordRules) {
  // Unknown keys and any key order pass, but a repeated key, a nested record, a control character
  // in the token or a token of 129 characters does not.
  const std::pair<std::string, bool> cases[] = {
      {R"({"port":1,"token":"t"})", true},
      {R"({"token":"t","port":65535,"other":[1]})", true},
      {R"({"port":65536,"token":"t"})", false},
      {R"({"port":-1,"token":"t"})", false},
      {R"({"port":1.5,"token":"t"})", false},
      {R"({"port":"1","token":"t"})", false},
      {R"({"port":1,"token":7})", false},
      {R"({"port":1})", false},
      {R"({"port":1,"token":"t","port":2})", false},
      {R"({"port":1,"token":"a\nb"})", false},
      {R"({"port":1,"token":")" + std::string(129, 'a') + "\"}", false},
      {R"({"nested":{"port":1,"token":"t"}})", false},
      {"[1]", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(parse_endpoint(text).has_value(), valid) << text;
}

TEST(Endpoint, TokenLineIsTrimmedButOtherwiseExact) {
  const std::pair<std::string, bool> cases[] = {
      {kToken, true},         {"  " + kToken + "\t\r", true}, {std::string(64, 'A'), false},
      {kToken + "a", false},  {kToken.substr(1), false},      {"", false},
      {kToken + " x", false},
  };
  // Blanks, tabs and a carriage return around the token are dropped; case, length and anything
  // after an inner space still count.
  for (const auto& [line, accepted] : cases) EXPECT_EQ(token_line_matches(line, kToken), accepted) << line;
}

}  // namespace
}  // namespace velmara::mcp
