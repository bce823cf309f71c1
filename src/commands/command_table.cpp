// The list of command groups that make up the command table.
#include "commands/command_table.h"

#include "commands/file_manager_commands.h"
#include "commands/shell_commands.h"

namespace velmara::commands {

// The groups register in turn on a table that is still open to change, and the caller gets it back
// as const, so registration ends here.
std::shared_ptr<const CommandTable> build_command_table(ShellServices& shell,
                                                        const std::function<void(CommandTable&)>& more) {
  auto table = std::make_shared<CommandTable>();
  register_version_commands(*table);
  register_file_manager_commands(*table, system_file_manager(), system_folders());
  register_shell_commands(*table, shell);
  register_search_commands(*table);
  register_database_commands(*table);
  register_store_commands(*table);
  register_process_commands(*table);
  register_audio_commands(*table);
  register_soundminer_commands(*table);
  // Runs last, so a name that `more` shares with a group above counts as the duplicate; an empty
  // function is skipped because calling one throws.
  if (more) more(*table);
  return table;
}

}  // namespace velmara::commands
