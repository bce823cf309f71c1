// One poll loop over every connection of the crowd. A connection is opened without blocking; once
// connected it sends its opening and is then watched only for the server's end of it (anything
// the server sends is read and dropped). Connections that fail to open (a full backlog, no
// descriptor) are tried again on the next round.
#include "support/connection_crowd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velmara::test_support {
namespace {

struct Slot {
  int fd = -1;
  bool connected = false;
};

int open_socket(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ConnectionCrowd::ConnectionCrowd(std::uint16_t port, std::size_t size, std::string opening)
    : port_(port), size_(size), opening_(std::move(opening)), thread_([this] { run(); }) {}

ConnectionCrowd::~ConnectionCrowd() {
  stop_ = true;
  thread_.join();
}

bool ConnectionCrowd::await_opened(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return progress_.wait_for(lock, limit, [&] { return opened_ >= count; });
}

void ConnectionCrowd::run() {
  std::vector<Slot> slots(size_);
  std::vector<pollfd> watched;
  std::vector<std::size_t> watched_slot;
  char sink[4096];
  while (!stop_) {
    watched.clear();
    watched_slot.clear();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      Slot& slot = slots[i];
      if (slot.fd < 0) {
        slot.fd = open_socket(port_);
        slot.connected = false;
        if (slot.fd < 0) continue;
      }
      watched.push_back({slot.fd, static_cast<short>(slot.connected ? POLLIN | POLLRDHUP : POLLOUT), 0});
      watched_slot.push_back(i);
    }
    // The time-out only lets the loop see the stop flag and retry connections that failed to open.
    if (::poll(watched.data(), watched.size(), 20) <= 0) continue;
    std::size_t newly_opened = 0;
    for (std::size_t w = 0; w < watched.size(); ++w) {
      if (watched[w].revents == 0) continue;
      Slot& slot = slots[watched_slot[w]];
      bool gone = (watched[w].revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
      if (!gone && !slot.connected) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        gone = error != 0 ||
               (!opening_.empty() && ::send(slot.fd, opening_.data(), opening_.size(), MSG_NOSIGNAL) !=
                                         static_cast<ssize_t>(opening_.size()));
        if (!gone) {
          slot.connected = true;
          ++newly_opened;
        }
      } else if (!gone) {
        ssize_t got = ::recv(slot.fd, sink, sizeof sink, 0);
        gone = got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
      }
      if (gone) {
        if (slot.connected) ++closed_;
        ::close(slot.fd);
        slot.fd = -1;
      }
    }
    if (newly_opened > 0) {
      {
        std::lock_guard lock(mutex_);
        opened_ += newly_opened;
      }
      progress_.notify_all();
    }
  }
  for (Slot& slot : slots)
    if (slot.fd >= 0) ::close(slot.fd);
}

}  // namespace velmara::test_support
