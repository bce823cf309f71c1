// A crowd of local connections, as a process that means to lock a loopback server out would hold
// them: a thread of its own opens them to 127.0.0.1:port, sends each the same opening bytes (part
// of a header, or nothing) and reads nothing it is sent; every connection the server closes is
// opened again at once, so the crowd keeps its size for as long as it lives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace velmara::test_support {

class ConnectionCrowd {
 public:
  ConnectionCrowd(std::uint16_t port, std::size_t size, std::string opening);
  ~ConnectionCrowd();  // stops the thread, then closes every connection
  ConnectionCrowd(const ConnectionCrowd&) = delete;
  ConnectionCrowd& operator=(const ConnectionCrowd&) = delete;

  // Waits until `count` connections have been made in all (the first `size` included) and each
  // has sent its opening; false after `limit` without it.
  bool await_opened(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::size_t opened() const { return opened_; }
  // Connections the server closed so far (each opened again).
  std::size_t closed_by_server() const { return closed_; }

 private:
  void run();

  const std::uint16_t port_;
  const std::size_t size_;
  const std::string opening_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0};
  std::atomic<std::size_t> closed_{0};
  std::mutex mutex_;
  std::condition_variable progress_;
  std::thread thread_;
};

}  // namespace velmara::test_support
