// The endpoint file "mcp-endpoint.json" in the application data folder: the link server's port
// and token as one compact JSON object, rewritten whole at every start of the link server and
// never deleted. The folder is kept 0700 when it is the user's own and the file is 0600; the
// bridge reads only a regular file its user owns. The token is a secret: never logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velmara::mcp {

struct Endpoint {
  std::uint16_t port = 0;
  std::string token;
};

// app_data_dir() / "mcp-endpoint.json".
std::filesystem::path mcp_endpoint_path();

// {"port":N,"token":"..."}: no blank, no line end.
std::string endpoint_text(const Endpoint& endpoint);

// Creates the folder (and its parents), tightens it to 0700 when the user owns it, and replaces
// the file through the one atomic writer with mode 0600.
Result<void> write_endpoint_file(const std::filesystem::path& path, const Endpoint& endpoint);

// The record: `port` an integer 0 to 65535 and `token` a text, each exactly once; other members
// ignored. A token with a line end or longer than a token line is no record.
std::optional<Endpoint> parse_endpoint(std::string_view text);

// None when the file is missing, not a regular file (a link is not followed), not owned by the
// user, larger than any endpoint file, or not a record.
std::optional<Endpoint> read_endpoint_file(const std::filesystem::path& path);

// The first line of a connection, trimmed of white space at both ends, equals the token byte for
// byte; compared in constant time for equal lengths.
bool token_line_matches(std::string_view line, std::string_view token);

}  // namespace velmara::mcp
