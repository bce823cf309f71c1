// get_current_version: the version text configured for the build.
#include "commands/args.h"
#include "commands/command_table.h"
#include "commands/version.h"

namespace velmara::commands {

void register_version_commands(CommandTable& table) {
  table.add_sync("get_current_version",
                 [](const Args&, CommandContext&) -> Result<Json> { return std::string(kPackageVersion); });
}

}  // namespace velmara::commands
