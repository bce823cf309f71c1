// ShowItems over the session bus with a short time-out; any D-Bus failure (no bus, no file
// manager service) falls back to opening the parent folder.
#include "shell/file_manager.h"

#include <gio/gio.h>

#include "platform/opener.h"

namespace velmara::shell {

namespace {

bool show_items_over_dbus(const std::filesystem::path& file) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GFile* location = g_file_new_for_path(file.c_str());
  char* uri = g_file_get_uri(location);
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  bool shown = reply != nullptr;
  if (reply != nullptr) g_variant_unref(reply);
  g_clear_error(&error);
  g_free(uri);
  g_object_unref(location);
  g_object_unref(bus);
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
