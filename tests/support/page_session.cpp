// One blocking HTTP exchange with Beast, then the two secrets read out of its answer.
#include "support/page_session.h"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <regex>

#include "shell/security.h"

namespace velmara::test_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::string PageSession::websocket_protocols() const {
  return fmt::format("{}, {}{}", shell::kPageProtocol, shell::kPageKeyProtocolPrefix, page_key);
}

Result<PageSession> session_from_launch(std::string_view set_cookie, std::string_view document) {
  std::match_results<std::string_view::const_iterator> cookie;
  std::match_results<std::string_view::const_iterator> key;
  static const std::regex cookie_pattern("^(velmara-\\d+=[0-9a-f]{64});");
  static const std::regex key_pattern("url=/#k=([0-9a-f]{64})");
  if (!std::regex_search(set_cookie.begin(), set_cookie.end(), cookie, cookie_pattern) ||
      !std::regex_search(document.begin(), document.end(), key, key_pattern))
    return fail("no session in the launch answer");
  return PageSession{cookie[1].str(), key[1].str()};
}

Result<PageSession> open_page_session(std::uint16_t port, std::string_view token) {
  asio::io_context client;
  asio::ip::tcp::socket socket(client);
  boost::system::error_code error;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
  if (error) return fail("connect: {}", error.message());
  http::request<http::empty_body> request{http::verb::get, fmt::format("/?t={}", token), 11};
  request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  http::write(socket, request, error);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  if (!error) http::read(socket, buffer, response, error);
  if (error) return fail("launch: {}", error.message());
  auto session = session_from_launch(std::string(response[http::field::set_cookie]), response.body());
  if (!session) return fail("the launch was refused: {}", response.result_int());
  return session;
}

}  // namespace velmara::test_support
