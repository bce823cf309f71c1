// The `--mcp` process mode: a bridge between an assistant app (JSON-RPC on standard input and
// output, one message per line) and the running application's link. It answers the fixed methods
// itself, forwards every other tools/call line unchanged over the link (starting the application
// when it is not running) and copies the application's answers back unchanged. Plain threads and
// blocking sockets; no window, no log, no asynchronous runtime.
//
// Link: none -> open (bridge_connect; one reader thread) -> ended (the reader saw its end: every
// request still waiting is answered with the closing failure) -> open again (keepalive within 3
// seconds, or a forwarded request).
#pragma once

namespace velmara::mcp {

// Ends the process with exit code 0 when standard input ends or cannot be read.
[[noreturn]] void run_mcp_bridge();

}  // namespace velmara::mcp
