// The crash report. install_crash_report() (once, on the main thread, after the log file is
// started) hooks std::terminate and the fatal signals. Each writes one error entry
// "PANIC on thread '<name>': panicked at <where>[:\n<message>]\n<backtrace>" to the log file and
// to standard error, then hands over to the handler that was installed before it. The signal
// handler uses only async-signal-safe calls (no allocation, no locks, no stdio) and writes to the
// live log file's descriptor, which the log sink keeps published.
#pragma once

namespace velmara::logging {

void install_crash_report();

// Called by the log sink whenever its live file changes (-1: none).
void set_crash_log_fd(int fd);

}  // namespace velmara::logging
