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
  std::smatch cookie;
  std::smatch key;
  std::string set_cookie(response[http::field::set_cookie]);
  if (!std::regex_search(set_cookie, cookie, std::regex("^(velmara-\\d+=[0-9a-f]{64});")) ||
      !std::regex_search(response.body(), key, std::regex("url=/#k=([0-9a-f]{64})")))
    return fail("the launch was refused: {}", static_cast<int>(response.result_int()));
  return PageSession{cookie[1], key[1]};
}

}  // namespace velmara::test_support
