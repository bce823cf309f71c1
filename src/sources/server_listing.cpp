// SHOW DATABASES over one short-lived Connector/C connection; the connector is loaded at the first
// listing.
#include "sources/server_listing.h"

#include <mysql.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include "sources/database.h"
#include "platform/shared_library.h"

namespace velmara::sources {
namespace {

// Splits a database server URL into its parts and asks that server for its database names. The
// listing checks the scheme, parses the URL, gets the connector's function table, connects, runs
// one query and filters the names. User, password, database and socket pass through percent
// decoding, while host and port are used as written. The connection and the result are held by
// owners that release them through the same function table, which therefore has to outlive them;
// it does, because it is a static.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two characters must follow the sign: "%41" gives "A", while "%4" at the end is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    // The number parser stops at the first character that isn't a hex digit, so "%4G" ends one
    // short and is refused.
    if (error != std::errc() || end != text.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    // Together with the loop's own step this passes all three characters of the escape.
    i += 2;
  }
  return out;
}

// MariaDB's client library is loaded at the first listing, never at start-up, and stays loaded.
#define VELMARA_MARIADB_FUNCTIONS(F) \
  F(mysql_init)                      \
  F(mysql_optionsv)                  \
  F(mysql_real_connect)              \
  F(mysql_error)                     \
  F(mysql_query)                     \
  F(mysql_store_result)              \
  F(mysql_fetch_row)                 \
  F(mysql_fetch_lengths)             \
  F(mysql_free_result)               \
  F(mysql_close)

// Holds the connector's functions by name. The list above is expanded here to declare them and
// again in bind_mariadb_client to fill them, so a new function is added to the list alone.
struct MariadbClient {
  VELMARA_MARIADB_FUNCTIONS(VELMARA_DECLARE_FUNCTION)
};

Result<MariadbClient> bind_mariadb_client() {
  auto library = platform::SharedLibrary::open("libmariadb.so.3");
  if (!library) return tl::unexpected(library.error());
  MariadbClient table;
  VELMARA_MARIADB_FUNCTIONS(VELMARA_BIND_FUNCTION)
  return table;
}

// The static is initialised once, even with concurrent first calls. A failed load is kept too, so
// later calls return the same error without another try.
const Result<MariadbClient>& mariadb_client() {
  static const Result<MariadbClient> loaded = bind_mariadb_client();
  return loaded;
}

struct MysqlClose {
  const MariadbClient* client;
  void operator()(MYSQL* mysql) const { client->mysql_close(mysql); }
};
struct ResultFree {
  const MariadbClient* client;
  void operator()(MYSQL_RES* result) const { client->mysql_free_result(result); }
};

}  // namespace

std::optional<ServerAddress> parse_server_url(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return std::nullopt;  // the connector reads C strings
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  ServerAddress address;
  auto query_start = rest.find('?');
  std::string_view query =
      query_start == std::string_view::npos ? std::string_view() : rest.substr(query_start + 1);
  // The query is cut off before the path is looked for, otherwise a slash in the socket's path
  // could be taken for the start of the database name. A "?" or "/" inside the login must be
  // percent-encoded.
  rest = rest.substr(0, query_start);
  auto path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  if (path_start != std::string_view::npos) {
    auto database = percent_decode(rest.substr(path_start + 1));
    if (!database) return std::nullopt;
    address.database = *database;
  }
  // The last "@" ends the login, so "u:a@b@db" gives password "a@b" and host "db".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view login = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first colon separates the two, so a password may hold colons but a user name needs them
    // encoded.
    auto colon = login.find(':');
    auto user = percent_decode(login.substr(0, colon));
    if (!user) return std::nullopt;
    address.user = *user;
    if (colon != std::string_view::npos) {
      auto password = percent_decode(login.substr(colon + 1));
      if (!password) return std::nullopt;
      address.password = *password;
    }
  }
  // host, host:port, [v6], [v6]:port
  std::string_view port;
  // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:3306" gives host "::1"
  // and port "3306". Without brackets the last colon is taken as the port separator.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(':'))
      port = after.substr(1);
    else if (!after.empty())
      return std::nullopt;
    authority = authority.substr(1, close - 1);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    port = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
  }
  // An empty port, as in "db:", leaves 0, which the connector takes as its default port.
  if (!port.empty()) {
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), address.port);
    if (error != std::errc() || end != port.data() + port.size() || address.port > 65535) return std::nullopt;
  }
  address.host = std::string(authority);
  for (std::size_t start = 0; start < query.size();) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    auto equals = pair.find('=');
    // A bare "socket" without "=" also equals the key, so the second test is needed before the
    // value is cut out. Other keys are ignored, and a later socket replaces an earlier one.
    if (pair.substr(0, equals) == "socket" && equals != std::string_view::npos) {
      auto socket = percent_decode(pair.substr(equals + 1));
      if (!socket) return std::nullopt;
      address.socket = *socket;
    }
  }
  if (address.host.empty() && address.socket.empty()) return std::nullopt;
  return address;
}

Result<std::vector<std::string>> list_server_databases(std::string_view url) {
  if (auto refusal = server_url_refusal(url)) return fail_text(*refusal);
  // Only the connector's own scheme is a server to list; "x://host" connects nowhere.
  if (url_scheme(url) != "mariadb") return tl::unexpected(config_error("Unsupported database URL"));
  auto address = parse_server_url(url);
  // The message leaves the URL out because it may hold the password.
  if (!address) return fail("Failed to connect to database: {}", "the address is not a database server URL");

  // Reached only after the URL has passed, so a bad address never loads the library.
  const auto& loaded = mariadb_client();
  if (!loaded) return fail("Failed to connect to database: {}", loaded.error().message);
  const MariadbClient& client = *loaded;
  std::unique_ptr<MYSQL, MysqlClose> mysql(client.mysql_init(nullptr), MysqlClose{&client});
  if (!mysql) return fail("Failed to connect to database: {}", "out of memory");
  // In seconds; the options have to be set before connecting to apply to it.
  unsigned timeout = 10;
  client.mysql_optionsv(mysql.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  client.mysql_optionsv(mysql.get(), MYSQL_OPT_READ_TIMEOUT, &timeout);
  // On Unix the connector takes "localhost" as a request for the local socket, which suits a URL
  // that gives only a socket.
  const char* host = address->host.empty() ? "localhost" : address->host.c_str();
  if (client.mysql_real_connect(mysql.get(), host, address->user.c_str(), address->password.c_str(),
                                address->database.empty() ? nullptr : address->database.c_str(),
                                address->port, address->socket.empty() ? nullptr : address->socket.c_str(),
                                0) == nullptr) {
    return fail("Failed to connect to database: {}", client.mysql_error(mysql.get()));
  }
  if (client.mysql_query(mysql.get(), "SHOW DATABASES") != 0) {
    return fail("Failed to execute query: {}", client.mysql_error(mysql.get()));
  }
  // Fetches the whole result at once. Declared after the connection, so it is freed before the
  // connection closes.
  std::unique_ptr<MYSQL_RES, ResultFree> result(client.mysql_store_result(mysql.get()), ResultFree{&client});
  if (!result) return fail("Failed to execute query: {}", client.mysql_error(mysql.get()));

  constexpr std::array<std::string_view, 6> kHidden = {
      "information_schema", "performance_schema", "mysql", "sys", "test", "sm_waveforms"};
  std::vector<std::string> names;
  while (MYSQL_ROW row = client.mysql_fetch_row(result.get())) {
    // The lengths belong to the row just fetched, so they are asked for again on each pass.
    unsigned long* lengths = client.mysql_fetch_lengths(result.get());
    if (row[0] == nullptr) continue;
    std::string name(row[0], lengths[0]);
    // The comparison is exact, so a database called "Test" stays in the list.
    if (std::find(kHidden.begin(), kHidden.end(), name) == kHidden.end()) names.push_back(std::move(name));
  }
  // A successful result therefore holds at least one name.
  if (names.empty()) return fail("No user databases found on the server");
  return names;
}

}  // namespace velmara::sources
