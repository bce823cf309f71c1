// The window module's toolkit side: GTK and WebKitGTK live here and nowhere else, built into
// velmara-window.so. Every GTK call runs on the toolkit's thread; other threads queue a closure
// with g_idle_add and wait for its answer.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <future>
#include <map>
#include <memory>

#include "window/webview_host.h"

namespace velmara::window {

namespace {

using shell::FileDialogRequest;
using shell::FileFilter;
using shell::WindowSpec;

// The open windows by label, and the callback for the end of the main one. The map has no lock, so
// it is read and changed on the GTK thread only. It does not own the widgets: an entry is valid
// until the window's "destroy" handler erases it.
struct Windows {
  std::map<std::string, GtkWidget*> by_label;
  std::function<void()> on_main_closed;
};

// Queues `work` for the GTK thread without waiting for it.
void post_to_gtk_thread(std::function<void()> work) {
  // g_idle_add carries a single pointer, so the closure is moved to the heap and its ownership
  // passes to the callback.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* w = static_cast<std::function<void()>*>(data);
        (*w)();
        delete w;
        // Removing the source makes the closure run once; keeping it would call the closure that
        // was just deleted.
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)));
}

// Runs `work` on the GTK thread and waits for it.
template <class T>
T on_gtk_thread(std::function<T()> work) {
  // std::function needs a copyable closure and a promise can only be moved, so the promise is
  // shared between the closure and this frame.
  auto done = std::make_shared<std::promise<T>>();
  std::future<T> result = done->get_future();
  post_to_gtk_thread([work = std::move(work), done] { done->set_value(work()); });
  // Blocks until the GTK loop has run the closure. Calling this on the GTK thread would wait
  // forever, because that thread could not get back to its idle queue.
  return result.get();
}

// Builds a window around one web view, enters it under its label and shows it. Must run on the GTK
// thread. `windows` must outlive the window, because the destroy handler keeps its address.
GtkWidget* make_window(Windows& windows, const WindowSpec& spec) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  GtkWidget* view = webkit_web_view_new();
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), spec.url.c_str());
  // window.close() in the page (File > Quit, the Preferences window's own close) closes the window.
  g_signal_connect(
      view, "close",
      G_CALLBACK(+[](WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }), window);
  // A second window with the same label would replace this entry, so open_window looks the label
  // up before it calls here.
  windows.by_label[spec.label] = window;
  // The handler's own copy of the label, needed because `spec` is only borrowed for this call
  // while the window can close much later.
  struct Closed {
    Windows* windows;
    std::string label;
  };
  // This form of connect takes a destroy notifier, which frees the Closed record when the handler
  // goes away with the window.
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* closed = static_cast<Closed*>(data);
        // The entry goes before the callback runs, so no lookup can find a widget that is being
        // destroyed.
        closed->windows->by_label.erase(closed->label);
        if (closed->label == "main" && closed->windows->on_main_closed) closed->windows->on_main_closed();
      }),
      new Closed{&windows, spec.label}, +[](gpointer data, GClosure*) { delete static_cast<Closed*>(data); },
      GConnectFlags(0));
  gtk_widget_show_all(window);
  return window;
}

// Copies the selected paths out of GTK's list. The caller owns both the list and the strings in
// it, so each string is freed after its copy and the list at the end. No selection gives a null
// list and an empty result.
std::vector<std::string> take_filenames(GtkFileChooser* files) {
  std::vector<std::string> chosen;
  GSList* names = gtk_file_chooser_get_filenames(files);
  for (GSList* item = names; item != nullptr; item = item->next) {
    chosen.emplace_back(static_cast<char*>(item->data));
    g_free(item->data);
  }
  g_slist_free(names);
  return chosen;
}

void add_filters(GtkFileChooser* files, const std::vector<FileFilter>& filters) {
  for (const FileFilter& filter : filters) {
    // A new filter has a floating reference, which the chooser takes over when it is added, so
    // nothing is released here.
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    // Extensions come without a dot: "wav" becomes the pattern "*.wav".
    for (const std::string& extension : filter.extensions)
      gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
    gtk_file_chooser_add_filter(files, gtk_filter);
  }
}

// GTK's open chooser enters a folder on its accept response instead of returning it, so the
// chooser of files and folders answers with a response of its own and reads the selection; an
// empty selection chooses the folder on show.
constexpr int kChooseResponse = 1;

// Shows the mixed chooser and returns the picked paths, or an empty list when it is cancelled or
// closed. Must run on the GTK thread.
std::vector<std::string> run_files_and_folders(GtkWindow* parent, const FileDialogRequest& request) {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(request.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Choose", kChooseResponse, nullptr);
  GtkFileChooser* files = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(files, TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kChooseResponse);
  add_filters(files, request.filters);
  if (!request.default_path.empty()) gtk_file_chooser_set_current_folder(files, request.default_path.c_str());
  std::vector<std::string> chosen;
  // gtk_dialog_run spins a nested main loop, so closures queued by other threads still run while
  // the dialog is open.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == kChooseResponse) {
    chosen = take_filenames(files);
    if (chosen.empty()) {
      // GTK returns null when the folder on show has no local path; the result then stays empty.
      if (gchar* folder = gtk_file_chooser_get_current_folder(files)) {
        chosen.emplace_back(folder);
        g_free(folder);
      }
    }
  }
  // Destroyed only after the selection has been read, since the chooser is part of the dialog.
  gtk_widget_destroy(dialog);
  return chosen;
}

// The host that the module hands out. Its windows' handlers point into windows_, so the object has
// to outlive them.
class GtkWebviewHost final : public WebviewHost {
 public:
  void run(const WindowSpec& main_window) override;
  Result<std::vector<std::string>> file_dialog(const FileDialogRequest& request) override;
  Result<void> open_window(const WindowSpec& spec) override;
  void present(std::string label) override;

 private:
  Windows windows_;
};

void GtkWebviewHost::run(const WindowSpec& main_window) {
  // Set before the window exists, so that closing "main" ends gtk_main() below and lets run()
  // return.
  windows_.on_main_closed = [] { gtk_main_quit(); };
  make_window(windows_, main_window);
  gtk_main();
}

Result<void> GtkWebviewHost::open_window(const WindowSpec& spec) {
  // Waits for the GTK thread, so it must be called from another one. A label that is already open
  // only brings its window forward: the new spec's URL, title and size are not applied.
  return on_gtk_thread<Result<void>>([this, spec]() -> Result<void> {
    auto found = windows_.by_label.find(spec.label);
    if (found != windows_.by_label.end()) {
      gtk_window_present(GTK_WINDOW(found->second));
      return {};
    }
    make_window(windows_, spec);
    return {};
  });
}

void GtkWebviewHost::present(std::string label) {
  // The lookup happens when the closure runs, not when it is queued, so a window closed in between
  // is simply not found.
  post_to_gtk_thread([this, label = std::move(label)] {
    auto found = windows_.by_label.find(label);
    if (found == windows_.by_label.end()) return;
    GtkWindow* window = GTK_WINDOW(found->second);
    gtk_window_deiconify(window);
    gtk_widget_show(found->second);
    gtk_window_present(window);
  });
}

Result<std::vector<std::string>> GtkWebviewHost::file_dialog(const FileDialogRequest& request) {
  return on_gtk_thread<Result<std::vector<std::string>>>(
      [this, request]() -> Result<std::vector<std::string>> {
        // Without a main window the dialog has no parent and stands alone.
        auto main = windows_.by_label.find("main");
        GtkWindow* parent = main == windows_.by_label.end() ? nullptr : GTK_WINDOW(main->second);
        if (request.files_and_folders) return run_files_and_folders(parent, request);
        // `save` wins over `directory` when both are set, and `files_and_folders` above wins over
        // both.
        GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(request.title.c_str(), parent, action, nullptr, nullptr);
        GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
        // A save dialog names one file, so `multiple` is dropped for it.
        gtk_file_chooser_set_select_multiple(files, request.multiple && !request.save);
        if (request.save) gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
        add_filters(files, request.filters);
        if (!request.default_path.empty()) {
          std::string path = request.default_path;
          if (request.save) {
            // For saving, the default path is split into folder and suggested name:
            // "/home/mix/take.wav" opens "/home/mix" with "take.wav" filled in. A path without a
            // slash is only a name. The other dialogs take the whole path as the folder.
            std::size_t slash = path.rfind('/');
            if (slash != std::string::npos) {
              gtk_file_chooser_set_current_folder(files, path.substr(0, slash).c_str());
              gtk_file_chooser_set_current_name(files, path.substr(slash + 1).c_str());
            } else {
              gtk_file_chooser_set_current_name(files, path.c_str());
            }
          } else {
            gtk_file_chooser_set_current_folder(files, path.c_str());
          }
        }
        std::vector<std::string> chosen;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT)
          chosen = take_filenames(files);
        // A native chooser is a plain GObject and not a widget, so it is released with unref and
        // not gtk_widget_destroy.
        g_object_unref(chooser);
        // Cancelling is no failure: it gives a successful, empty list.
        return chosen;
      });
}

Result<std::unique_ptr<WebviewHost>> create_host() {
  // Unlike gtk_init, the check variant returns false when there is no display instead of ending
  // the process, so the caller gets an error to report.
  if (!gtk_init_check(nullptr, nullptr)) return fail("Could not open a display for the window");
  return std::make_unique<GtkWebviewHost>();
}

}  // namespace

}  // namespace velmara::window

extern "C" {
// The module's one export, found by the loader with dlsym.
__attribute__((visibility("default"))) extern const velmara::window::ModuleEntry velmara_window_module;
// A const object has internal linkage in C++ by default; the extern declaration above is what lets
// dlsym see it, and C linkage keeps its name unmangled.
const velmara::window::ModuleEntry velmara_window_module{&velmara::window::create_host};
}
