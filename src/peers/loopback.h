// Blocking TCP on 127.0.0.1 for the Soundminer relay and its clients: a listener on a port the
// system chooses, with the system's backlog (a crowd of connections queues behind the client's
// for no longer than the relay takes to accept them), and a connection made within a time limit. Descriptors
// are close-on-exec; writes to a gone peer fail instead of raising SIGPIPE.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace velmara::peers {

struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
};

Result<LoopbackListener> listen_loopback();

// The next connection of the listener, close-on-exec; -1 when accepting failed.
int accept_loopback(int listener);

// -1 when no connection was made within `wait`.
int connect_loopback(std::uint16_t port, std::chrono::milliseconds wait);

// The whole buffer, or false at the first failure.
bool send_all(int fd, std::string_view bytes);

}  // namespace velmara::peers
