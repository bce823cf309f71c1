// The shell's own commands, which the page's shell client uses: the page-storage mirror, the
// key-value store file, the folder listing of the in-page file chooser, OS information, the URL
// opener, and (in the WebKitGTK mode only) native file dialogs and the second window.
#pragma once

#include "commands/router.h"
#include "shell/kv_store.h"
#include "shell/ui_storage.h"
#include "shell/window_host.h"

namespace velmara::commands {

struct ShellServices {
  shell::UiStorage* ui_storage = nullptr;
  shell::KvStore* kv_store = nullptr;
  shell::WindowHost* windows = nullptr;  // null outside the WebKitGTK mode
  std::string base_url;                  // http://127.0.0.1:PORT, for second windows
};

// `shell` must outlive the table.
void register_shell_commands(CommandTable& table, ShellServices& shell);

// The entries of one folder for the in-page chooser: {path, parent, entries: [{name, dir}]},
// folders first, then by name. The path is data: it must be absolute and is only listed.
Result<Json> list_folder(const std::string& path);

}  // namespace velmara::commands
