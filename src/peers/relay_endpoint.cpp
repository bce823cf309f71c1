/*
 * Publishes, reads and withdraws the small locked JSON record through which clients find a running
 * relay. A publisher writes the record to a staged file, locks that file and then commits it to
 * its final name; a reader takes the lock, not the file's presence, as the sign of life.
 * relay_endpoint_text and parse_relay_endpoint are the two ends of the format. Device and inode
 * numbers kept from publishing let a withdrawing relay remove its own file and leave a successor's
 * alone.
 */
#include "peers/relay_endpoint.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/json_parse.h"
#include "platform/file_open.h"
#include "platform/file_writer.h"
#include "platform/folders.h"
#include "platform/random.h"

namespace velmara::peers {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTokenDigits = 64;
constexpr std::uint64_t kMaxEndpointBytes = 4096;

bool hex_token(std::string_view token) {
  if (token.size() != kTokenDigits) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

fs::path relay_endpoint_path() {
  return platform::app_data_dir() / "soundminer-relay.json";
}

std::string relay_endpoint_text(const RelayEndpoint& endpoint) {
  nlohmann::ordered_json record{{"pid", endpoint.pid}, {"port", endpoint.port}, {"token", endpoint.token}};
  return record.dump();
}

std::optional<RelayEndpoint> parse_relay_endpoint(std::string_view text) {
  auto parsed = app::parse_json_keeping_duplicates(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // Repeated keys survive parsing so that they can be seen here: a record with two ports is
  // refused instead of being settled by one of them.
  for (const auto& [key, value] : parsed->items())
    if (app::repeated_key_name(key)) return std::nullopt;
  auto pid = parsed->find("pid");
  auto port = parsed->find("port");
  auto token = parsed->find("token");
  if (pid == parsed->end() || port == parsed->end() || token == parsed->end()) return std::nullopt;
  if (!pid->is_number_unsigned() || !port->is_number_unsigned() || !token->is_string()) return std::nullopt;
  std::uint64_t pid_value = pid->get<std::uint64_t>();
  std::uint64_t port_value = port->get<std::uint64_t>();
  // The bounds are checked at 64 bits, before the casts: port 65537 would otherwise turn into 1,
  // and a pid above 0x7fffffff does not fit a positive pid_t.
  if (pid_value == 0 || pid_value > 0x7fffffff || port_value == 0 || port_value > 65535) return std::nullopt;
  std::string token_text = token->get<std::string>();
  if (!hex_token(token_text)) return std::nullopt;
  return RelayEndpoint{static_cast<pid_t>(pid_value), static_cast<std::uint16_t>(port_value),
                       std::move(token_text)};
}

std::optional<RelayEndpoint> read_live_relay_endpoint(const fs::path& path) {
  auto file = platform::open_for_reading(path, {.follow_link = false});
  if (!file || file->facts().st_uid != ::geteuid()) return std::nullopt;
  // A free lock: nobody holds the file, its relay is gone.
  if (::flock(file->fd(), LOCK_SH | LOCK_NB) == 0) return std::nullopt;
  // EWOULDBLOCK is the one failure that shows a holder; other errors prove nothing and count as no
  // relay.
  if (errno != EWOULDBLOCK) return std::nullopt;
  std::string text;
  char buffer[kMaxEndpointBytes + 1];
  for (;;) {
    ssize_t got = ::read(file->fd(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // The buffer is one byte longer than the limit, so a file of 4097 bytes is refused and one of
    // 4096 is still parsed.
    if (text.size() > kMaxEndpointBytes) return std::nullopt;
  }
  return parse_relay_endpoint(text);
}

PublishedRelay::PublishedRelay(PublishedRelay&& other) noexcept
    : path_(std::move(other.path_)),
      lock_(std::exchange(other.lock_, -1)),
      device_(other.device_),
      inode_(other.inode_) {}

PublishedRelay& PublishedRelay::operator=(PublishedRelay&& other) noexcept {
  if (this != &other) {
    withdraw();
    path_ = std::move(other.path_);
    lock_ = std::exchange(other.lock_, -1);
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

PublishedRelay::~PublishedRelay() {
  withdraw();
}

void PublishedRelay::withdraw() {
  if (lock_ < 0) return;
  struct stat now {};
  // A path that now names another inode is someone else's file and stays. The unlink comes before
  // the close, so the lock is still held while the name goes.
  if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_)
    ::unlink(path_.c_str());
  ::close(lock_);
  lock_ = -1;
}

Result<PublishedRelay> publish_relay_endpoint(const fs::path& path, const RelayEndpoint& endpoint) {
  if (auto other = read_live_relay_endpoint(path))
    return fail_as(ErrorKind::refused, "another relay (process {}) serves Send to Soundminer", other->pid);
  if (auto folder = platform::prepare_private_folder(path.parent_path()); !folder)
    return tl::unexpected(folder.error());
  // 0600 whatever stood there: the token is for this user only.
  auto staged = platform::StagedWrite::begin(path, {.keep_mode = false});
  if (!staged) return tl::unexpected(staged.error().error);
  std::string text = relay_endpoint_text(endpoint);
  if (auto written = staged->append({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      !written)
    return tl::unexpected(written.error());
  PublishedRelay published;
  // flock belongs to the open file, not to its name, so a lock taken on the staged file still
  // holds once that file is renamed.
  published.lock_ = ::open(staged->staged_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat facts {};
  if (published.lock_ < 0 || ::fstat(published.lock_, &facts) != 0 || ::flock(published.lock_, LOCK_EX) != 0)
    return fail("Could not lock {}: {}", staged->staged_path().string(), std::strerror(errno));
  published.device_ = facts.st_dev;
  published.inode_ = facts.st_ino;
  if (auto committed = staged->commit(); !committed) {
    ::close(std::exchange(published.lock_, -1));
    return tl::unexpected(committed.error().error);
  }
  // Set last: while path_ is empty, an early return closes the descriptor through withdraw() and
  // unlinks nothing.
  published.path_ = path;
  return published;
}

void await_relay_endpoint_free(const fs::path& path) {
  auto file = platform::open_for_reading(path, {.follow_link = false});
  if (!file) return;
  // The shared lock is granted when the exclusive holder lets go; a signal restarts the wait.
  while (::flock(file->fd(), LOCK_SH) != 0 && errno == EINTR) {
  }
}

bool relay_token_matches(std::string_view line, std::string_view token) {
  // One carriage return is dropped, so a line ended by CR LF matches too.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // An empty token matches no line, not even an empty one.
  return !token.empty() && platform::tokens_equal(line, token);
}

}  // namespace velmara::peers
