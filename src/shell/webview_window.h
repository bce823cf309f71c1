// The WebKitGTK windows: the main window on the loopback URL, a second window on demand, and
// GtkFileChooserNative dialogs. GTK runs on the thread that calls run(); requests from other
// threads are handed to it and waited for.
#pragma once

#include <memory>

#include "shell/window_host.h"

namespace velmara::shell {

class WebviewHost : public WindowHost {
 public:
  // Fails when no display can be opened.
  static Result<std::unique_ptr<WebviewHost>> create();
  ~WebviewHost() override;

  // Opens the main window and runs the toolkit until it is closed.
  void run(const WindowSpec& main_window);

  Result<std::vector<std::string>> file_dialog(const FileDialogRequest& request) override;
  Result<void> open_window(const WindowSpec& spec) override;

  struct Impl;

 private:
  explicit WebviewHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmara::shell
