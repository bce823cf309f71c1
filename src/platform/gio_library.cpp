// Binding GIO's functions by name from libgio (and the GLib libraries it needs).
#include "platform/gio_library.h"

#include "platform/shared_library.h"

namespace velmara::platform {

namespace {

Result<Gio> bind_gio() {
  auto library = SharedLibrary::open("libgio-2.0.so.0");
  if (!library) return tl::unexpected(library.error());
  Gio table;
#define VELMARA_BIND(name) \
  if (auto bound = library->bind(#name, table.name); !bound) return tl::unexpected(bound.error());
  VELMARA_GIO_FUNCTIONS(VELMARA_BIND)
#undef VELMARA_BIND
  return table;
}

}  // namespace

const Result<Gio>& gio_library() {
  static const Result<Gio> loaded = bind_gio();
  return loaded;
}

}  // namespace velmara::platform
