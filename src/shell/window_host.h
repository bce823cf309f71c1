// What the page may ask of the native window toolkit: file choosers and a second window. Only
// the WebKitGTK mode has one; in the other modes the page uses its in-page chooser and
// window.open.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace velmara::shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "zip"
};

struct FileDialogRequest {
  bool save = false;
  bool directory = false;
  bool multiple = false;
  bool files_and_folders = false;  // files and folders alike can be chosen
  std::string title;
  std::vector<FileFilter> filters;
  std::string default_path;  // a folder, or for save a proposed file path
};

struct WindowSpec {
  std::string label;  // "main", "preferences"
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // The chosen paths; empty when cancelled. Blocks the caller (never a runtime thread) until the
  // user answers.
  virtual Result<std::vector<std::string>> file_dialog(const FileDialogRequest& request) = 0;
  // Shows the window with that label, creating it when it does not exist.
  virtual Result<void> open_window(const WindowSpec& spec) = 0;
};

}  // namespace velmara::shell
