// The one table of the page's named commands. Every command group registers its commands in
// build_command_table; a name registered twice aborts at start-up.
#pragma once

#include <functional>
#include <memory>

#include "commands/router.h"

namespace velmara::commands {

struct ShellServices;

// `shell` carries the running shell's storage, store file and window services; it must outlive
// the table. `more` registers the commands of modules above this one (the assistant server's).
std::shared_ptr<const CommandTable> build_command_table(ShellServices& shell,
                                                        const std::function<void(CommandTable&)>& more = {});

// Each command group, one per file: declare yours here and call it from build_command_table.
void register_version_commands(CommandTable& table);
void register_search_commands(CommandTable& table);
void register_database_commands(CommandTable& table);
void register_store_commands(CommandTable& table);
void register_process_commands(CommandTable& table);
void register_audio_commands(CommandTable& table);
void register_soundminer_commands(CommandTable& table);

}  // namespace velmara::commands
