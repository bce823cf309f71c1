// Outside libraries that only some work needs (decoding other formats, playback, the trash,
// server listing, digests, ZIP files), loaded at their first use instead of at exec, so a start-up
// maps none of them. A loaded library stays for the life of the process: its code may still be
// running in a callback or an exit handler.
#pragma once

#include <string>

#include "core/result.h"

namespace velmara::platform {

class SharedLibrary {
 public:
  // dlopen of `soname` (for example "libSDL2-2.0.so.0"), symbols bound now and kept local; fails
  // with the loader's reason.
  static Result<SharedLibrary> open(const std::string& soname);

  // Points `to` at the function `name` of this library or of the libraries it needs; fails with
  // the loader's reason.
  template <class Function>
  Result<void> bind(const char* name, Function*& to) const {
    auto address = symbol(name);
    if (!address) return tl::unexpected(address.error());
    to = reinterpret_cast<Function*>(*address);
    return {};
  }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  Result<void*> symbol(const char* name) const;
  void* handle_;
};

}  // namespace velmara::platform

// A function table over a library is written from one list macro that names each function as
// F(name). VELMARA_DECLARE_FUNCTION declares the table's member, typed as the library declares the
// function; VELMARA_BIND_FUNCTION binds the member of the local `table` from the local `library`
// (a Result<SharedLibrary> that holds one) or returns the loader's reason from the enclosing
// function.
#define VELMARA_DECLARE_FUNCTION(name) decltype(&::name) name = nullptr;
#define VELMARA_BIND_FUNCTION(name) \
  if (auto bound = library->bind(#name, table.name); !bound) return tl::unexpected(bound.error());
