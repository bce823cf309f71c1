// Crash reports are checked in forked children (death tests), which write into the parent's
// temporary log folder.
#include "logging/crash_report.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "logging/file_log.h"
#include "platform/signal_stack.h"
#include "support/stack_overflow.h"
#include "support/temp_dir.h"

namespace velmara::logging {
namespace {

using test_support::TempDir;

// Reads the whole log into one string, so a search can span several lines. A log that was not
// written reads as empty text, and the searches then fail without an exception.
std::string read_log(const TempDir& temp) {
  std::ifstream file(temp.path() / "Velmara.log");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class CrashReport : public ::testing::Test {
 protected:
  // The "fast" style forks and carries on in the child, so `temp` is the same folder on both
  // sides. The "threadsafe" style would run the test again from its start.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  void crash(const std::function<void()>& how) {
    // The set-up stands inside the statement so that only the child logs and handles crashes. The
    // pattern is matched against the child's stderr, while the tests read the log file.
    EXPECT_DEATH(
        {
          start_file_log(temp.path());
          install_crash_report();
          how();
        },
        "PANIC on thread");
  }
  TempDir temp;
};

TEST_F(CrashReport, FatalSignalOnMainThread) {
  crash([] { raise(SIGSEGV); });
  std::string log = read_log(temp);
  EXPECT_NE(
      log.find(
          "][ERROR][velmara_lib::logging] PANIC on thread 'main': panicked at signal SIGSEGV (address 0x"),
      std::string::npos)
      << log;
  EXPECT_GT(std::count(log.begin(), log.end(), '\n'), 2) << "backtrace lines follow the entry";
}

TEST_F(CrashReport, ThreadNamesUnnamedAndNamed) {
  // A new Linux thread inherits its creator's name, so 'unnamed' also shows that an inherited name
  // is not reported as the thread's own.
  crash([] { std::thread([] { raise(SIGBUS); }).join(); });
  EXPECT_NE(read_log(temp).find("PANIC on thread 'unnamed': panicked at signal SIGBUS"), std::string::npos);
  // Removed so that the next search can find only what the second child writes.
  std::filesystem::remove(temp.path() / "Velmara.log");
  crash([] {
    std::thread([] {
      pthread_setname_np(pthread_self(), "fingerprint");
      raise(SIGFPE);
    }).join();
  });
  EXPECT_NE(read_log(temp).find("PANIC on thread 'fingerprint': panicked at signal SIGFPE"),
            std::string::npos);
}

TEST_F(CrashReport, StackOverflowOnAStartedThreadIsReported) {
  // A handler cannot run on a stack that is used up, and an alternate signal stack belongs to a
  // single thread.
  crash([] { platform::start_thread([] { test_support::overflow_stack(0); }).join(); });
  EXPECT_NE(read_log(temp).find("PANIC on thread 'unnamed': panicked at signal SIGSEGV"), std::string::npos)
      << read_log(temp);
}

TEST_F(CrashReport, UncaughtExceptionWithAndWithoutText) {
  crash([] { std::thread([] { throw std::runtime_error("decoder state lost"); }).join(); });
  EXPECT_NE(
      read_log(temp).find("PANIC on thread 'unnamed': panicked at std::terminate:\ndecoder state lost\n"),
      std::string::npos)
      << read_log(temp);
  std::filesystem::remove(temp.path() / "Velmara.log");
  crash([] {
    try {
      throw 7;
    } catch (...) {
      std::terminate();  // on the main thread, with a payload that is not text
    }
  });
  std::string log = read_log(temp);
  // The line break right after `std::terminate` sets this form apart from the one with text, which
  // goes on with a colon.
  EXPECT_NE(log.find("PANIC on thread 'main': panicked at std::terminate\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("SIGABRT"), std::string::npos) << "the abort that follows is not reported twice";
}

}  // namespace
}  // namespace velmara::logging
