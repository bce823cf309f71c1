// The list of command groups that make up the command table.
#include "commands/command_table.h"

namespace velmara::commands {

std::shared_ptr<const CommandTable> build_command_table() {
  auto table = std::make_shared<CommandTable>();
  register_version_commands(*table);
  return table;
}

}  // namespace velmara::commands
