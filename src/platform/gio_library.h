// GIO behind one seam (the trash, the file manager over D-Bus): libgio is loaded at its first use,
// never at start-up, and stays loaded.
#pragma once

#include <gio/gio.h>

#include "core/result.h"
#include "platform/shared_library.h"

namespace velmara::platform {

#define VELMARA_GIO_FUNCTIONS(F) \
  F(g_file_new_for_path)         \
  F(g_file_trash)                \
  F(g_file_get_uri)              \
  F(g_object_unref)              \
  F(g_error_free)                \
  F(g_io_error_quark)            \
  F(g_clear_error)               \
  F(g_free)                      \
  F(g_bus_get_sync)              \
  F(g_dbus_connection_call_sync) \
  F(g_variant_builder_init)      \
  F(g_variant_builder_add)       \
  F(g_variant_type_checked_)     \
  F(g_variant_new)               \
  F(g_variant_unref)

struct Gio {
  VELMARA_GIO_FUNCTIONS(VELMARA_DECLARE_FUNCTION)
};

// Loads the library once; every later call gives the same table or the same failure.
const Result<Gio>& gio_library();

}  // namespace velmara::platform
