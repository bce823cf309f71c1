/*
 * Changes environment variables for the length of a test and checks which folders are derived from
 * them: an absolute XDG variable wins, then HOME, then the password database. The environment
 * belongs to the whole process, so no other thread may read or change it meanwhile.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace velmara::platform {
namespace {

// Sets or unsets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The old value is copied before the change, as setenv may invalidate the pointer from getenv.
  // An empty string sets the variable to nothing; nullopt removes it.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Not copied, so the name must outlive the object; string literals do.
  const char* name_;
  // Empty if the variable was unset before, in which case the destructor unsets it again.
  std::optional<std::string> old_;
};

TEST(Folders, XdgVariablesWinWhenAbsolute) {
  ScopedEnv home("HOME", "/home/sam");
  ScopedEnv data("XDG_DATA_HOME", "/data/sam");
  ScopedEnv config("XDG_CONFIG_HOME", "/config/sam");
  EXPECT_EQ(app_data_dir(), "/data/sam/Velmara");
  EXPECT_EQ(log_dir(), "/data/sam/Velmara/Logs");
  EXPECT_EQ(roaming_data_dir(), "/config/sam");
  EXPECT_EQ(home_dir(), "/home/sam");
}

TEST(Folders, EmptyOrRelativeXdgVariablesFallBackToHome) {
  ScopedEnv home("HOME", "/home/sam");
  for (const char* ignored : {"", "relative/share"}) {
    ScopedEnv data("XDG_DATA_HOME", ignored);
    ScopedEnv config("XDG_CONFIG_HOME", ignored);
    EXPECT_EQ(local_data_dir(), "/home/sam/.local/share");
    EXPECT_EQ(app_data_dir(), "/home/sam/.local/share/Velmara");
    EXPECT_EQ(roaming_data_dir(), "/home/sam/.config");
  }
}

TEST(Folders, WithoutHomeVariableThePasswordDatabaseAnswers) {
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  auto home_folder = home_dir();
  ASSERT_TRUE(home_folder.has_value());  // every account in the test machine's passwd has one
  EXPECT_EQ(app_data_dir(), *home_folder / ".local/share/Velmara");
}

}  // namespace
}  // namespace velmara::platform
