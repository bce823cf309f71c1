// The assembled command table: every group registers without clashes; the router's own command.
#include "commands/command_table.h"

#include <gtest/gtest.h>

#include "commands/args.h"
#include "commands/shell_commands.h"
#include "commands/version.h"

namespace velmara::commands {
namespace {

TEST(CommandTable, GetCurrentVersionRepliesThePackageVersion) {
  ShellServices shell;
  auto table = build_command_table(shell);
  const Command* command = table->find("get_current_version");
  ASSERT_NE(command, nullptr);
  ASSERT_EQ(command->kind, CommandKind::Sync);
  CommandContext context;
  auto reply = command->sync_body(Args("get_current_version", Json::object()), context);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "2.0.2");
}

}  // namespace
}  // namespace velmara::commands
