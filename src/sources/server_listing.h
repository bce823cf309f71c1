// Listing the user databases of a MySQL/MariaDB server (Soundminer's database server) with
// MariaDB Connector/C. The URL carries the login: it is never logged or kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velmara::sources {

// scheme://[user[:password]@]host[:port][/database][?socket=/path/to/socket]; user and password
// may be percent-encoded.
struct ServerAddress {
  std::string user;
  std::string password;
  std::string host;
  unsigned port = 0;
  std::string database;
  std::string socket;
};

std::optional<ServerAddress> parse_server_url(std::string_view url);

// The databases the server lists, less information_schema, performance_schema, mysql, sys, test
// and sm_waveforms. Before any connection is made, a "mysql://" URL is refused with its text and
// every scheme but "mariadb" (in any case) with "Unsupported database URL".
Result<std::vector<std::string>> list_server_databases(std::string_view url);

}  // namespace velmara::sources
