// The `--soundminer <server path>` process mode: a relay between Claude Desktop's Soundminer
// connector (JSON-RPC on standard input and output, one message per line) and Soundminer's server
// program, started as its child, that lets Velmara's Send to Soundminer use the same server
// connection while Soundminer talks to one app at a time. Claude's lines reach the server, and the
// server's lines reach Claude, unchanged, line for line; nothing else is written to standard
// output. Once the server has answered Claude's `initialize`, the relay publishes a loopback
// endpoint with a fresh token (relay_endpoint.h); a Velmara connection that sends the token gets
// the server's handshake answer from the relay (no second `initialize` reaches the server), its
// notifications are dropped, and its requests go to the server under the relay's own ids
// (relay_ids.h), each as one whole line that never comes between the bytes of a Claude line.
// Log lines go to the log under "velmara_lib::soundminer_relay"; the token never does.
//
// Relay: starting (server started) -> relaying (Claude only) -> shared (endpoint published, after
// the answer to Claude's `initialize`, or once the relay whose endpoint was live then has ended)
// -> ending (Claude closed the input, or the server ended: endpoint withdrawn, connections shut,
// server given 2 s to leave, then killed) -> exit 0.
// A server path that is empty or not runnable starts nothing: every request is answered with a
// JSON-RPC error naming the path, and the process exits 1 when its input ends.
#pragma once

#include <string>

namespace velmara::peers {

// At most this many Velmara connections at once, each given 10 s to send its token.
inline constexpr int kMaxRelayConnections = 4;

// Never returns.
[[noreturn]] void run_soundminer_relay(const std::string& server_path);

}  // namespace velmara::peers
