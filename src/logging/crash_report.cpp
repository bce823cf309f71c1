// Thread names: a thread that still carries the process's own name has none of its own, and is
// "main" when it is the thread that installed the report, else "unnamed". The local-time offset
// for entry stamps is taken once at install time, because localtime is not signal-safe.
#include "logging/crash_report.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <typeinfo>

#include "logging/log.h"

namespace velmara::logging {
namespace {

constexpr const char* kTarget = "velmara_lib::logging";
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// Atomic because the signal handler reads it while another thread may be changing the log file; -1
// means none.
std::atomic<int> live_log_fd{-1};
// Shared by both hooks, so the process writes one report: the SIGABRT that follows a reported
// std::terminate adds no second one.
std::atomic<bool> report_written{false};
pid_t main_thread_id = 0;
char process_name[16] = {};
long utc_offset_seconds = 0;
std::terminate_handler previous_terminate = nullptr;
// Entry i belongs to kFatalSignals[i]; the handler relies on this pairing to restore the right
// action.
struct sigaction previous_actions[sizeof(kFatalSignals) / sizeof(int)];
// Static because the kernel goes on using it after install_crash_report() returns. It is
// registered for the installing thread.
alignas(16) char alternate_stack[64 * 1024];

pid_t thread_id() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

// Copies the thread's display name into `out` (16 bytes).
void thread_name(char* out) {
  char own[16] = {};
  prctl(PR_GET_NAME, own, 0, 0, 0);
  if (own[0] != '\0' && std::strncmp(own, process_name, sizeof own) != 0) {
    std::memcpy(out, own, sizeof own);
  } else {
    std::strcpy(out, thread_id() == main_thread_id ? "main" : "unnamed");
  }
}

// A fixed buffer that signal handlers append to without allocating.
struct SafeText {
  // Not null-terminated: readers must use `size`. Text beyond 1024 bytes is dropped silently.
  char data[1024];
  std::size_t size = 0;
  void add(const char* text) {
    while (*text && size < sizeof data) data[size++] = *text++;
  }
  // Digits are produced lowest first, padded with zeros to `width`, then copied in reverse: 7 with
  // width 2 gives "07". `width` must not exceed the 24 digits of the buffer.
  void add_number(unsigned long value, int width = 0, int base = 10) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0 && count < 24);
    while (count < width) digits[count++] = '0';
    while (count > 0 && size < sizeof data) data[size++] = digits[--count];
  }
};

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    // A short write continues with the rest and an interrupted one is retried; any other error
    // gives up, as there is nowhere to report it.
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Civil date from days since 1970-01-01 (Howard Hinnant's algorithm); pure arithmetic.
void add_stamp(SafeText& text) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  long long local = static_cast<long long>(now.tv_sec) + utc_offset_seconds;
  long long days = local / 86400;
  long long seconds = local % 86400;
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder; this moves
  // it into 0..86399 of the day before.
  if (seconds < 0) seconds += 86400, days -= 1;
  // Shifts day 0 to 0000-03-01. With years starting in March the leap day comes last, and eras of
  // 400 years all have 146097 days. Day 0 of 1970 gives era 4, doe 135080, yoe 369, doy 306, mp
  // 10, hence day 1, month 1.
  days += 719468;
  long long era = (days >= 0 ? days : days - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(days - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned day = doy - (153 * mp + 2) / 5 + 1;
  unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next civil year: 369 +
  // 1600 + 1 = 1970.
  long long year = static_cast<long long>(yoe) + era * 400 + (month <= 2);
  text.add("[");
  text.add_number(static_cast<unsigned long>(year), 4);
  text.add("-");
  text.add_number(month, 2);
  text.add("-");
  text.add_number(day, 2);
  text.add("][");
  text.add_number(static_cast<unsigned long>(seconds / 3600), 2);
  text.add(":");
  text.add_number(static_cast<unsigned long>(seconds / 60 % 60), 2);
  text.add(":");
  text.add_number(static_cast<unsigned long>(seconds % 60), 2);
  text.add("]");
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGSYS:
      return "SIGSYS";
    default:
      return "signal";
  }
}

void on_fatal_signal(int signal, siginfo_t* info, void*) {
  if (!report_written.exchange(true)) {
    SafeText text;
    add_stamp(text);
    text.add("[ERROR][");
    text.add(kTarget);
    text.add("] PANIC on thread '");
    char name[16];
    thread_name(name);
    text.add(name);
    text.add("': panicked at signal ");
    text.add(signal_name(signal));
    // For these faults si_addr carries an address: the memory accessed or the failing instruction.
    if (signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL) {
      text.add(" (address 0x");
      text.add_number(reinterpret_cast<unsigned long>(info ? info->si_addr : nullptr), 0, 16);
      text.add(")");
    }
    text.add("\n");
    void* frames[64];
    int depth = backtrace(frames, 64);
    // The log file comes first, then standard error. backtrace_symbols_fd writes straight to the
    // descriptor, whereas backtrace_symbols would call malloc.
    for (int fd : {live_log_fd.load(), STDERR_FILENO}) {
      if (fd < 0) continue;
      write_all(fd, text.data, text.size);
      backtrace_symbols_fd(frames, depth, fd);
    }
  }
  // Hand over to the handler that was there before (the default action when there was none).
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == signal) sigaction(signal, &previous_actions[i], nullptr);
  }
  // The signal is blocked while its own handler runs, so this one stays pending until the handler
  // returns and then meets the action restored above.
  raise(signal);
}

std::string backtrace_text() {
  void* frames[64];
  int depth = backtrace(frames, 64);
  std::string text;
  if (char** symbols = backtrace_symbols(frames, depth)) {
    for (int i = 0; i < depth; ++i) text += std::string(symbols[i]) + (i + 1 < depth ? "\n" : "");
    // The strings live in the same block as the pointer array, so one free releases them all.
    free(symbols);
  }
  return text;
}

// Runs as ordinary code, not in a signal handler, so it may allocate and use the logger.
void on_terminate() {
  if (!report_written.exchange(true)) {
    std::string description = "panicked at std::terminate";
    // Null when std::terminate was called without an active exception. Otherwise rethrowing is the
    // way to reach its type; a type not listed here leaves the description without a message.
    if (std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& crash) {
        description += std::string(":\n") + crash.what();
      } catch (const std::string& crash) {
        description += ":\n" + crash;
      } catch (const char* crash) {
        description += std::string(":\n") + (crash ? crash : "");
      } catch (...) {
      }
    }
    char name[16];
    thread_name(name);
    std::string backtrace = backtrace_text();
    auto& log = logger(kTarget);
    log.error("PANIC on thread '{}': {}\n{}", name, description, backtrace);
    // Flushed now because the process is about to abort.
    log.flush();
    std::string line =
        "PANIC on thread '" + std::string(name) + "': " + description + "\n" + backtrace + "\n";
    write_all(STDERR_FILENO, line.data(), line.size());
  }
  // If the earlier handler returns, or there was none, abort raises SIGABRT; on_fatal_signal then
  // finds report_written set and only hands over.
  if (previous_terminate) previous_terminate();
  std::abort();
}

}  // namespace

// Stores only the number: the descriptor is neither duplicated nor closed here.
void set_crash_log_fd(int fd) {
  live_log_fd.store(fd);
}

// The names, thread id and UTC offset are filled in before any handler is installed, because the
// handlers read them without locking. `installed` is a plain flag, so calls must not overlap; a
// repeated call would otherwise save these handlers as the previous ones and make them hand over
// to themselves.
void install_crash_report() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  main_thread_id = thread_id();
  prctl(PR_GET_NAME, process_name, 0, 0, 0);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  utc_offset_seconds = local.tm_gmtoff;
  void* warm_up[1];
  backtrace(warm_up, 1);  // loads the unwinder now, not inside a signal handler

  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  sigaltstack(&stack, nullptr);  // so a stack overflow can still be reported
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(kFatalSignals[i], &action, &previous_actions[i]);
  }
  previous_terminate = std::set_terminate(on_terminate);
}

}  // namespace velmara::logging
