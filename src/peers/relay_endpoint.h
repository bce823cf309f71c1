// The endpoint file of the Soundminer relay, "soundminer-relay.json" in the application data
// folder: the relay's process id, its loopback port and its token as one compact JSON object
// (0600, the folder 0700 when it is the user's). The relay holds an exclusive lock on the file for
// as long as it runs; the kernel drops the lock with the process, so a file whose lock is free is
// stale (its relay is gone, killed or not) and every reader ignores it. The token is a secret:
// never logged.
//
// PublishedRelay: published (locked, in place) -> withdrawn (removed when the path still names
// our file; lock released). A relay that finds another's file live does not publish while that
// relay runs: it waits on the file's lock and publishes once the lock is free.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velmara::peers {

struct RelayEndpoint {
  pid_t pid = 0;
  std::uint16_t port = 0;
  std::string token;
  bool operator==(const RelayEndpoint&) const = default;
};

// app_data_dir() / "soundminer-relay.json".
std::filesystem::path relay_endpoint_path();

// {"pid":N,"port":P,"token":"..."}.
std::string relay_endpoint_text(const RelayEndpoint& endpoint);
// `pid` a positive integer, `port` 1 to 65535, `token` 64 lower-case hex digits, each once.
std::optional<RelayEndpoint> parse_relay_endpoint(std::string_view text);

// The endpoint of a live relay: none when the file is missing, not a regular file (a link is not
// followed), not the user's, unlocked (stale) or not a record.
std::optional<RelayEndpoint> read_live_relay_endpoint(const std::filesystem::path& path);

class PublishedRelay {
 public:
  PublishedRelay() = default;
  PublishedRelay(PublishedRelay&& other) noexcept;
  PublishedRelay& operator=(PublishedRelay&& other) noexcept;
  ~PublishedRelay();  // withdraws

  void withdraw();

 private:
  friend Result<PublishedRelay> publish_relay_endpoint(const std::filesystem::path&, const RelayEndpoint&);
  std::filesystem::path path_;
  int lock_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Writes the file through the one writer, locked before it is renamed into place, so a reader
// never sees it unlocked while its relay lives. Refused (ErrorKind::refused) when another relay's
// file is live, naming that relay's process.
Result<PublishedRelay> publish_relay_endpoint(const std::filesystem::path& path,
                                              const RelayEndpoint& endpoint);

// Returns once the relay file at `path` is not held: at once when there is none (or it cannot be
// opened), else when its relay ends, however it ends. Blocks in the kernel on the lock, never polls.
void await_relay_endpoint_free(const std::filesystem::path& path);

// The first line of a connection, less its line end, is the token: compared in constant time.
bool relay_token_matches(std::string_view line, std::string_view token);

}  // namespace velmara::peers
