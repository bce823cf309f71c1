// Binding GIO's functions by name from libgio (and the GLib libraries it needs).
#include "platform/gio_library.h"

namespace velmara::platform {

namespace {

Result<Gio> bind_gio() {
  auto library = SharedLibrary::open("libgio-2.0.so.0");
  if (!library) return tl::unexpected(library.error());
  Gio table;
  VELMARA_GIO_FUNCTIONS(VELMARA_BIND_FUNCTION)
  return table;
}

}  // namespace

const Result<Gio>& gio_library() {
  static const Result<Gio> loaded = bind_gio();
  return loaded;
}

}  // namespace velmara::platform
