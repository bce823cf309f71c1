// ShowItems over the session bus with a short time-out; any D-Bus failure (no bus, no file
// manager service) falls back to opening the parent folder.
#include "shell/file_manager.h"

#include "platform/gio_library.h"
#include "platform/opener.h"

namespace velmara::shell {

namespace {

// Blocks the calling thread until the file manager answers or the call times out. False means the
// caller still has to show something itself.
bool show_items_over_dbus(const std::filesystem::path& file) {
  const auto& gio = platform::gio_library();
  if (!gio) return false;
  GError* error = nullptr;
  GDBusConnection* bus = gio->g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    gio->g_clear_error(&error);
    return false;
  }
  // The GFile serves to build the URI, which escapes the path: a space becomes %20.
  GFile* location = gio->g_file_new_for_path(file.c_str());
  char* uri = gio->g_file_get_uri(location);
  GVariantBuilder uris;
  gio->g_variant_builder_init(&uris, gio->g_variant_type_checked_("as"));
  gio->g_variant_builder_add(&uris, "s", uri);
  // "(ass)" is the array of URIs plus an empty startup id. g_variant_new consumes the builder and
  // the call takes over the floating tuple, so neither is released here. The time-out is 3000 ms.
  GVariant* reply = gio->g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", gio->g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
      &error);
  bool shown = reply != nullptr;
  if (reply != nullptr) gio->g_variant_unref(reply);
  // Does nothing when the call succeeded, as the error is then still null.
  gio->g_clear_error(&error);
  gio->g_free(uri);
  gio->g_object_unref(location);
  gio->g_object_unref(bus);
  return shown;
}

}  // namespace

Result<void> reveal_in_file_manager(const std::filesystem::path& file) {
  if (show_items_over_dbus(file)) return {};
  return platform::open_with_desktop(file.parent_path().string());
}

Result<void> open_folder_in_file_manager(const std::filesystem::path& folder) {
  return platform::open_with_desktop(folder.string());
}

}  // namespace velmara::shell
