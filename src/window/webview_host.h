// The seam to the window module, velmara-window.so: the WebKitGTK windows and the native file
// dialogs, built as a library of their own and loaded only in webview mode, so that no other mode
// maps GTK. This header names what the library exports and includes no toolkit header; GTK runs on
// the thread that calls run(), and requests from other threads are handed to it and waited for.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "shell/window_host.h"

namespace velmara::window {

class WebviewHost : public shell::WindowHost {
 public:
  // Opens the main window and runs the toolkit until it is closed.
  virtual void run(const shell::WindowSpec& main_window) = 0;
  // Un-minimizes, shows and focuses the window with that label; nothing when it does not exist.
  // Queued for the toolkit's thread; returns at once.
  virtual void present(std::string label) = 0;
};

// What the library exports, under the C name kModuleEntrySymbol.
struct ModuleEntry {
  // Fails when no display can be opened.
  Result<std::unique_ptr<WebviewHost>> (*create)();
};

inline constexpr char kModuleFileName[] = "velmara-window.so";
inline constexpr char kModuleEntrySymbol[] = "velmara_window_module";

}  // namespace velmara::window
