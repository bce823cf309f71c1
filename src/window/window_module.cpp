// The loader side of the window module: dlopen, the one entry symbol, the host it creates.
#include "window/window_module.h"

#include <dlfcn.h>

#include <system_error>

namespace velmara::window {

namespace fs = std::filesystem;

Result<fs::path> module_beside_executable() {
  std::error_code error;
  fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail("Could not find the program's folder: {}", error.message());
  return executable.parent_path() / kModuleFileName;
}

Result<std::unique_ptr<WebviewHost>> open_webview_host(const fs::path& module) {
  auto loader_failure = [] {
    const char* reason = dlerror();
    return fail("Could not load the window module: {}", reason != nullptr ? reason : "unknown reason");
  };
  void* library = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return loader_failure();
  auto* entry = static_cast<const ModuleEntry*>(dlsym(library, kModuleEntrySymbol));
  if (entry == nullptr) {
    auto failure = loader_failure();
    dlclose(library);
    return failure;
  }
  // The library stays loaded: the host's code and the toolkit live in it.
  return entry->create();
}

}  // namespace velmara::window
