/*
 * Gives benchmarks two outside measures: the wall time of a spawned find, and a count of file
 * opens taken from an inotify descriptor. The counter's constructor sets the watches and the
 * kernel then queues events until drain() empties the queue. A drain() just before the measured
 * work therefore discards earlier opens.
 */
#include "folder_walks.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

namespace velmara::bench {

double find_printf_seconds(const std::filesystem::path& folder) {
  const std::string tree = folder.string();
  char* argv[] = {const_cast<char*>("find"), const_cast<char*>(tree.c_str()), const_cast<char*>("-printf"),
                  const_cast<char*>("%s %T@\n"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "find", &actions, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "find could not start\n");
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  return seconds;
}

FileOpenCounter::FileOpenCounter(const std::vector<std::filesystem::path>& folders)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  // Watches are not recursive: a file in a subfolder counts only when that subfolder is listed
  // too.
  for (const auto& folder : folders) ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
}

FileOpenCounter::~FileOpenCounter() {
  ::close(fd_);
}

std::size_t FileOpenCounter::drain() {
  std::size_t opens = 0;
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    // The descriptor is non-blocking, so an empty queue gives -1 instead of waiting, and that ends
    // the loop.
    if (got <= 0) break;
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if ((event->mask & IN_OPEN) && !(event->mask & IN_ISDIR)) ++opens;
      // Events vary in size: len counts the name bytes after the header, padding included.
      at += sizeof(inotify_event) + event->len;
    }
  }
  return opens;
}

}  // namespace velmara::bench
