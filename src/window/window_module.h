// Loading the window module: velmara-window.so, looked up beside the executable, opened with
// dlopen in webview mode only and kept loaded for the life of the process (GTK cannot be
// unloaded). Nothing here includes or links a toolkit.
#pragma once

#include <filesystem>
#include <memory>

#include "core/result.h"
#include "window/webview_host.h"

namespace velmara::window {

// The module's path beside the running executable.
Result<std::filesystem::path> module_beside_executable();

// Loads the module at `module` and creates the host. Fails with the loader's reason when the
// library cannot be loaded, and with the toolkit's when no display can be opened.
Result<std::unique_ptr<WebviewHost>> open_webview_host(const std::filesystem::path& module);

}  // namespace velmara::window
