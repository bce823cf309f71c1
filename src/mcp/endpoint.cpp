// Endpoint file writing, reading and the token check.
#include "mcp/endpoint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "mcp/message.h"
#include "platform/file_open.h"
#include "platform/file_writer.h"
#include "platform/folders.h"
#include "shell/json_file.h"
#include "shell/security.h"
#include "text/trim.h"

namespace velmara::mcp {

namespace fs = std::filesystem;

namespace {

// The largest file read_endpoint_file accepts; its buffer is one byte longer so that a bigger file
// shows itself.
constexpr std::size_t kMaxEndpointFileBytes = 4096;

// An existing file of the user's with looser bits is tightened before it is replaced (the writer
// keeps a replaced file's bits). A link or another user's file is left for the writer to refuse.
void tighten_existing(const fs::path& path) {
  auto file = platform::open_for_reading(path, {.follow_link = false});
  if (!file) return;
  const struct stat& info = file->facts();
  // fchmod acts on the file already opened and checked, whatever the name refers to by then. Its
  // failure is ignored and the write goes ahead.
  if (info.st_uid == ::geteuid() && (info.st_mode & 07777) != 0600) (void)::fchmod(file->fd(), 0600);
}

}  // namespace

fs::path mcp_endpoint_path() {
  return platform::app_data_dir() / "mcp-endpoint.json";
}

std::string endpoint_text(const Endpoint& endpoint) {
  nlohmann::ordered_json record{{"port", endpoint.port}, {"token", endpoint.token}};
  return record.dump();
}

Result<void> write_endpoint_file(const fs::path& path, const Endpoint& endpoint) {
  // If the private folder can't be prepared, nothing is written and that error is returned.
  if (auto folder = platform::prepare_private_folder(path.parent_path()); !folder) return folder;
  tighten_existing(path);
  return shell::write_file_atomically(path, endpoint_text(endpoint));
}

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  // Nesting is bounded before the parser sees the text.
  if (json_nesting_depth(text) > kMaxNesting) return std::nullopt;
  int ports = 0;
  int tokens = 0;
  // The parsed object keeps one value per key, so repeats can be seen only during parsing. Depth 1
  // means keys of the outermost object: {"port":1,"port":2} counts two ports and is refused, while
  // a "port" further inside is not counted.
  auto count_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
      if (parsed == "port") ++ports;
      if (parsed == "token") ++tokens;
    }
    return true;
  };
  // The false turns exceptions off; malformed text gives a discarded value, tested next.
  nlohmann::json record = nlohmann::json::parse(text, count_keys, false);
  if (record.is_discarded() || !record.is_object() || ports != 1 || tokens != 1) return std::nullopt;
  const auto& port = record["port"];
  const auto& token = record["token"];
  if (!port.is_number_integer() || !token.is_string()) return std::nullopt;
  // The parser stores non-negative whole numbers as unsigned, so each form needs one bound: 65535
  // passes, 65536 and -1 are refused. 8080.0 already failed the integer test.
  if (port.is_number_unsigned() ? port.get<std::uint64_t>() > 65535 : port.get<std::int64_t>() < 0)
    return std::nullopt;
  std::string token_text = token.get<std::string>();
  // The token is compared with a single line, so one containing a line break could not be matched.
  if (token_text.size() > kMaxTokenLineBytes || token_text.find_first_of("\r\n") != std::string::npos)
    return std::nullopt;
  return Endpoint{static_cast<std::uint16_t>(port.get<std::int64_t>()), std::move(token_text)};
}

std::optional<Endpoint> read_endpoint_file(const fs::path& path) {
  auto file = platform::open_for_reading(path, {.follow_link = false});
  // A link or a file owned by another user counts as no endpoint at all.
  if (!file || file->facts().st_uid != ::geteuid()) return std::nullopt;
  char buffer[kMaxEndpointFileBytes + 1];
  std::size_t filled = 0;
  // read() may return less than asked for, so it is repeated until the file ends or the buffer is
  // full; an interrupted call is tried again.
  for (;;) {
    ssize_t got = ::read(file->fd(), buffer + filled, sizeof buffer - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
    if (filled == sizeof buffer) break;
  }
  // 4,096 bytes pass. A longer file fills the extra byte and is refused whole, not parsed from its
  // beginning.
  if (filled == 0 || filled > kMaxEndpointFileBytes) return std::nullopt;
  return parse_endpoint(std::string_view(buffer, filled));
}

bool token_line_matches(std::string_view line, std::string_view token) {
  std::string_view trimmed = text::trim_unicode_space(line);
  // An empty token matches nothing; otherwise a blank line, trimmed to nothing, would equal it.
  if (token.empty()) return false;
  return shell::tokens_equal(trimmed, token);
}

}  // namespace velmara::mcp
