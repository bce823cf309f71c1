// The count is one map behind a mutex, reached only while counting is on; other opens pay one
// atomic load. The C library's functions are found with dlsym(RTLD_NEXT).
#include "open_counter.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

std::atomic<bool> counting{false};
std::mutex opens_mutex;
std::map<std::string, int> opens;
std::string counted_prefix;

// The prefix is set before counting starts and stays while it runs.
void count_open(const char* path) {
  if (!counting.load() || path == nullptr) return;
  if (std::strncmp(path, counted_prefix.c_str(), counted_prefix.size()) != 0) return;
  std::lock_guard lock(opens_mutex);
  ++opens[path];
}

template <class Fn>
Fn next_symbol(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace velmara::bench {

void start_counting_opens(std::string prefix) {
  std::lock_guard lock(opens_mutex);
  opens.clear();
  counted_prefix = std::move(prefix);
  counting = true;
}

std::map<std::string, int> stop_counting_opens() {
  counting = false;
  std::lock_guard lock(opens_mutex);
  std::map<std::string, int> counted;
  counted.swap(opens);
  return counted;
}

}  // namespace velmara::bench

extern "C" {
int open(const char* path, int flags, ...) {
  static auto real = next_symbol<int (*)(const char*, int, ...)>("open");
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
  va_end(args);
  count_open(path);
  return real(path, flags, mode);
}
// On LP64 Linux open64 is open: one body serves both names.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int openat(int dir, const char* path, int flags, ...) {
  static auto real = next_symbol<int (*)(int, const char*, int, ...)>("openat");
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
  va_end(args);
  count_open(path);
  return real(dir, path, flags, mode);
}
}
