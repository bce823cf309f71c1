// The `--soundminer <server> [-- <args>...]` process mode: a relay between Claude Desktop's
// Soundminer connector (JSON-RPC on standard input and output, one message per line) and
// Soundminer's server program, started as its child with the given arguments, that lets Velmara's
// Send to Soundminer use the same server connection while Soundminer talks to one app at a time.
// Claude's lines reach the server, and the server's lines reach Claude, unchanged, line for line;
// nothing else is written to standard output. Once the server has answered Claude's
// `initialize`, the relay publishes a loopback endpoint with a fresh token (relay_endpoint.h); a
// Velmara connection that sends the token gets the server's handshake answer from the relay (no
// second `initialize` reaches the server), its notifications are dropped, and its requests go to
// the server under the relay's own ids (relay_ids.h), each as one whole line that never comes
// between the bytes of a Claude line. Log lines go to the log under
// "velmara_lib::soundminer_relay"; the token never does.
//
// A bare server name (no "/") is looked up in the folders of PATH, as Claude Desktop looks up a
// command, and only a program that passes check_program (server_process.h) is started, through
// the descriptor that was checked. Velmara connections are admitted as the link server admits
// its own (runtime/admission_gate.h): 2 s for the token, a newer connection taking the place of
// the oldest waiting one when those are many, the token holders counted apart. Nothing the
// server does can block the relay: lines to it and to Claude leave through bounded queues
// (line_outlet.h), and one that fills ends the relay with a line in the log.
//
// Relay: starting (server started) -> relaying (Claude only) -> shared (endpoint published, after
// the answer to Claude's `initialize`, or once the relay whose endpoint was live then has ended)
// -> ending (Claude closed the input, the server ended, a queue filled, or SIGTERM, SIGINT or
// SIGHUP came: endpoint withdrawn, connections shut, the server given 1 s to leave, then its
// process group killed; a signal kills the group at once) -> exit (0; 128 + the signal's number).
// A server path that is empty or not runnable starts nothing: every request is answered with a
// JSON-RPC error naming the path, and the process exits 1 when its input ends.
#pragma once

#include <string>
#include <vector>

namespace velmara::peers {

// At most this many Velmara connections that sent the token at once.
inline constexpr int kMaxRelayConnections = 4;

// Never returns.
[[noreturn]] void run_soundminer_relay(const std::string& server_path,
                                       const std::vector<std::string>& server_args);

}  // namespace velmara::peers
