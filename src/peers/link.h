// The client of Soundminer's MCP server `SMMCPServer`: finding the server program among this
// user's processes, starting it with piped standard input and output (server_process.h), or
// reaching the one a live Soundminer relay holds through the relay's loopback endpoint; the MCP
// handshake, requests and tool calls each bounded by a time-out, and ending the child (or the
// relay connection) again. Nothing is kept between jobs.
//
// Link: opening (child started or relay reached with its token, reader thread, `initialize`,
//       "notifications/initialized") -> open (requests one after another from one thread) ->
//       closed (child killed and reaped, or the connection shut). A failed handshake closes the
//       link. A link that ends unclosed is closed the same way.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "peers/relay_endpoint.h"

namespace velmara::peers {

// A line from the server longer than this stops the reader, as on the assistant link.
inline constexpr std::size_t kMaxServerLineBytes = 64ull * 1024 * 1024;

// The server program: beside the running Soundminer of this user (".app/Contents/MacOS/Soundminer"
// gives "Contents/Resources/SMMCPServer"), else `SMMCPServer` on PATH. It must be a regular
// executable owned by this user or root that neither group nor others may write.
std::optional<std::filesystem::path> find_soundminer_server(const std::filesystem::path& proc = "/proc");

// Whether a program other than this process runs a Soundminer server of this user (its parent is
// not this process).
bool soundminer_server_in_use(const std::filesystem::path& proc = "/proc");

class SoundminerLink;
Result<SoundminerLink> open_soundminer_link(const std::filesystem::path& server);

class SoundminerLink {
 public:
  struct State;
  explicit SoundminerLink(std::unique_ptr<State> state);
  SoundminerLink(SoundminerLink&&) noexcept;
  SoundminerLink& operator=(SoundminerLink&&) noexcept;
  ~SoundminerLink();  // closes the link when still open

 private:
  friend Result<Json> soundminer_request(SoundminerLink&, std::string_view, const nlohmann::json&,
                                         std::chrono::milliseconds);
  friend Result<SoundminerLink> open_soundminer_link(const std::filesystem::path&);
  friend Result<SoundminerLink> open_relayed_soundminer_link(const RelayEndpoint&);
  friend void close_soundminer_link(SoundminerLink&&);
  std::unique_ptr<State> state_;
};

// Starts the server and completes the handshake (`initialize` within 10 s).
Result<SoundminerLink> open_soundminer_link(const std::filesystem::path& server);

// Reaches the server through a live relay: its token, then the same handshake (the relay answers
// it without a second `initialize` to the server). Fails with "Couldn't reach Soundminer's relay"
// when the connection cannot be made within a second.
Result<SoundminerLink> open_relayed_soundminer_link(const RelayEndpoint& relay);

// The response's `result` (null when absent), skipping lines that are not the matching answer.
Result<Json> soundminer_request(SoundminerLink& link, std::string_view method, const nlohmann::json& params,
                                std::chrono::milliseconds timeout);

// "tools/call": the tool's content text decoded as JSON (or the text itself as a string).
Result<Json> soundminer_tool_call(SoundminerLink& link, std::string_view name,
                                  const nlohmann::json& arguments, std::chrono::milliseconds timeout);

// Kills and reaps the server, or shuts the relay connection; never fails.
void close_soundminer_link(SoundminerLink&& link);

}  // namespace velmara::peers
