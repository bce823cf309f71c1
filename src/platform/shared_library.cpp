// dlopen and dlsym with the loader's reason on failure; nothing is ever unloaded.
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace velmara::platform {

namespace {

std::string loader_reason() {
  const char* reason = dlerror();
  return reason != nullptr ? reason : "unknown reason";
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const std::string& soname) {
  void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail("Could not load {}: {}", soname, loader_reason());
  return SharedLibrary(handle);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
  dlerror();
  void* address = dlsym(handle_, name);
  if (address == nullptr) return fail("Could not find {}: {}", name, loader_reason());
  return address;
}

}  // namespace velmara::platform
