// The view of a user without root's powers, for a test that runs as root: the running test again,
// alone, in a child process that has dropped to the user "nobody". A test calls it after its own
// checks; as any other user it does nothing, since the test has just run with that view. Where no
// child can run as nobody, the test reports itself skipped with the reason.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace velmara::test_support {

// Whether "nobody" can run `file`: every folder on its way and the file itself open to others.
inline bool others_can_run(const std::filesystem::path& file) {
  for (std::filesystem::path at = file;; at = at.parent_path()) {
    struct stat facts {};
    if (::stat(at.c_str(), &facts) != 0 || (facts.st_mode & S_IXOTH) == 0) return false;
    if (at == at.parent_path()) return true;
  }
}

inline void expect_passes_unprivileged() {
  if (::geteuid() != 0) return;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  ASSERT_NE(test, nullptr);
  std::error_code error;
  const std::string binary = std::filesystem::read_symlink("/proc/self/exe", error).string();
  ASSERT_FALSE(error) << error.message();
  // A checkout inside a folder closed to others (as `mktemp -d` makes) can't be run as nobody.
  if (!others_can_run(binary)) GTEST_SKIP() << binary << " can't be run by the user nobody";
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  const passwd* nobody = ::getpwnam("nobody");
  const uid_t uid = nobody ? nobody->pw_uid : 65534;
  const gid_t gid = nobody ? nobody->pw_gid : 65534;
  char* argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only calls that are safe after a fork of a threaded process, up to the exec.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::chdir("/") != 0)
      ::_exit(126);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A machine that won't let this process become nobody, or nobody run the binary: no answer.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 126)
    GTEST_SKIP() << "this process can't become the user nobody";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "the user nobody can't run " << binary;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << test->name() << " failed as the user nobody (its output is above); wait status " << status;
}

}  // namespace velmara::test_support
