/*
 * Makes TCP connections confined to the loopback interface, from both ends. One side listens on a
 * port the kernel picks and accepts; the other connects within a time bound and sends whole
 * buffers. Descriptors are close-on-exec, and a failed setup closes its socket before returning.
 */
#include "peers/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmara::peers {
namespace {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// One message a line, each waited for: never hold a line back to coalesce it.
void no_delay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

Result<LoopbackListener> listen_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("Could not open a socket: {}", std::strerror(errno));
  // Port 0 lets the kernel choose; getsockname below overwrites `address` with the real port,
  // which is returned in host byte order.
  sockaddr_in address = loopback_address(0);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int error = errno;
    ::close(fd);
    return fail("Could not listen on 127.0.0.1: {}", std::strerror(error));
  }
  return LoopbackListener{fd, ntohs(address.sin_port)};
}

int accept_loopback(int listener) {
  int fd;
  do {
    fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) no_delay(fd);
  return fd;
}

int connect_loopback(std::uint16_t port, std::chrono::milliseconds wait) {
  // Non-blocking only while connecting, since a blocking connect couldn't be bounded by `wait`.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address = loopback_address(port);
  int made = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (made < 0 && errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&waiting, 1, static_cast<int>(wait.count()));
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    // Writable means the attempt is over, not that it worked; SO_ERROR tells which. A poll that
    // times out gives 0 and so counts as failure.
    made = ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 ? 0 : -1;
  }
  // Callers get a blocking descriptor back, which send_all needs because it takes EAGAIN as a
  // failure.
  if (made < 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) < 0) {
    ::close(fd);
    return -1;
  }
  no_delay(fd);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE, which by default
    // ends the process.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace velmara::peers
