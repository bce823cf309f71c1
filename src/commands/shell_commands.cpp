// Commands over the shell's services. Paths and keys from the page are data: storage keys only
// name entries of our own files, list_dir only lists, open_url opens web addresses only.
#include "commands/shell_commands.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "commands/args.h"
#include "platform/file_open.h"
#include "platform/folders.h"
#include "platform/opener.h"
#include "platform/os_info.h"

namespace velmara::commands {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// The path is checked as text first, then opened and read into memory, then sorted, and the reply
// is built last, so a failure to open the folder answers an error and no partial reply. Links are
// not resolved: the `path` sent back is the given one tidied as text.
Result<Json> list_folder(const std::string& path) {
  // The system would list the folder named by the part before the NUL.
  if (path.find('\0') != std::string::npos)
    return fail_text(std::string(platform::kNulInPathText), ErrorKind::refused);
  fs::path folder(path);
  // A relative path would be read against the process's working directory, which the page knows
  // nothing about, so it is refused before the disk is touched.
  if (!folder.is_absolute()) return fail("Not an absolute folder path: {}", path);
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return fail("Could not list {}: {}", path, error.message());
  struct Entry {
    std::string name;
    bool dir;
  };
  std::vector<Entry> found;
  // A read error part way ends the loop, and the entries found so far are still listed.
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    // Kept apart from `error`, so one entry whose type can't be read doesn't end the listing; it
    // is listed as a file. is_directory follows links, so a link to a folder counts as a folder.
    std::error_code type_error;
    found.push_back({it->path().filename().string(), it->is_directory(type_error)});
  }
  // Names compare byte by byte, so capitals come before small letters: folders `b` and `Z` and a
  // file `a` give `Z`, `b`, `a`.
  std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.name < b.name;
  });
  Json listed = Json::array();
  for (const Entry& entry : found) listed.push_back({{"name", entry.name}, {"dir", entry.dir}});
  fs::path normal = folder.lexically_normal();
  // The trailing slash has to go before parent_path: `/music/fx/` would give `/music/fx` as its
  // own parent, while `/music/fx` gives `/music`. The size test keeps the root `/` whole.
  std::string shown = normal.string();
  if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  // The root has no relative part and is its own parent, so going up from `/` stays at `/`.
  std::string parent = normal.has_relative_path() ? fs::path(shown).parent_path().string() : shown;
  return Json{{"path", shown}, {"parent", parent}, {"entries", std::move(listed)}};
}

namespace {

// An empty path, a missing one and one that can't be examined all count as no folder; nothing is
// thrown.
bool is_folder(const std::string& path) {
  std::error_code error;
  return !path.empty() && fs::is_directory(path, error);
}

// A chooser opens where the page asked when that folder is there, else at the home folder (a
// toolkit given a missing folder starts wherever it likes: a fresh home's .config, say). A save
// keeps its proposed file name.
void start_where_there(shell::FileDialogRequest& request) {
  // With no home folder there is nothing to fall back on, and the request keeps the page's path as
  // it came.
  auto home = platform::home_dir();
  if (!home) return;
  std::string& path = request.default_path;
  if (!request.save) {
    if (!is_folder(path)) path = home->string();
    return;
  }
  // For a save the path ends in a file name, so the part before the last slash is tested. If
  // `/music/gone` is missing, `/music/gone/take.wav` becomes `take.wav` in the home folder. A bare
  // `take.wav` has no folder to test and is left alone, and `/take.wav` is tested against `/`.
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;
  std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  if (!is_folder(folder)) path = (*home / path.substr(slash + 1)).string();
}

// A failed read of an argument is returned as the error, while an absent one gets a default: empty
// text or false.
Result<shell::FileDialogRequest> read_dialog(const Args& args, bool save) {
  shell::FileDialogRequest request;
  request.save = save;
  VELMARA_TRY_READ(title, args.optional<std::string>("title"));
  VELMARA_TRY_READ(directory, args.optional<bool>("directory"));
  VELMARA_TRY_READ(multiple, args.optional<bool>("multiple"));
  VELMARA_TRY_READ(default_path, args.optional<std::string>("defaultPath"));
  VELMARA_TRY_READ(filters, args.optional<Json>("filters"));
  request.title = title.value_or("");
  request.directory = directory.value_or(false);
  request.multiple = multiple.value_or(false);
  request.default_path = default_path.value_or("");
  // Must come after `save` and `default_path` are set, since it reads the first to decide how to
  // treat the second.
  start_where_there(request);
  // Filters are read leniently: anything but an array is ignored, items that aren't objects are
  // skipped, and extensions that aren't strings are dropped. An object without a usable name or
  // extensions still adds a filter with those parts empty.
  if (filters && filters->is_array()) {
    for (const Json& filter : *filters) {
      if (!filter.is_object()) continue;
      shell::FileFilter entry;
      if (filter.contains("name") && filter["name"].is_string())
        entry.name = filter["name"].get<std::string>();
      if (filter.contains("extensions") && filter["extensions"].is_array())
        for (const Json& extension : filter["extensions"])
          if (extension.is_string()) entry.extensions.push_back(extension.get<std::string>());
      request.filters.push_back(std::move(entry));
    }
  }
  return request;
}

// Dialogs wait for the user: on the blocking pool, never on the serial executor.
AsyncBody dialog_command(ShellServices& shell, bool save) {
  // The coroutine reads `shell` and `save` out of this closure, so the registered body has to stay
  // alive until a running dialog has finished.
  return [&shell, save](const Args& args, CommandContext& context) -> asio::awaitable<Result<Json>> {
    if (shell.windows == nullptr) co_return fail("unsupported");
    auto request = read_dialog(args, save);
    if (!request) co_return tl::unexpected(request.error());
    co_await asio::post(context.blocking, asio::use_awaitable);
    auto chosen = shell.windows->file_dialog(*request);
    co_await asio::post(context.runtime, asio::use_awaitable);
    if (!chosen) co_return tl::unexpected(chosen.error());
    // An empty choice answers null, which also keeps front() below from being called on an empty
    // list.
    if (chosen->empty()) co_return Json();
    // The reply's shape follows the request, not the number chosen: an open with `multiple`
    // answers an array even for one path, anything else a single string.
    if (request->multiple && !save) co_return Json(*chosen);
    co_return Json(chosen->front());
  };
}

// The search source: Soundminer databases and folders chosen together in one native chooser.
// Without a native window the page uses its in-page chooser, so this answers "unsupported".
AsyncBody pick_search_source(ShellServices& shell) {
  return [&shell](const Args& args, CommandContext& context) -> asio::awaitable<Result<Json>> {
    // Arguments are read before the window check, so a bad one is reported as such even where the
    // answer would be "unsupported".
    auto start = args.optional<std::string>("start");
    if (!start) co_return tl::unexpected(start.error());
    auto message = args.optional<std::string>("message");
    if (!message) co_return tl::unexpected(message.error());
    if (shell.windows == nullptr) co_return fail("unsupported");
    shell::FileDialogRequest request;
    request.multiple = true;
    request.files_and_folders = true;
    request.title = message->value_or("Choose a Soundminer database or folders to search");
    request.default_path = start->value_or("");
    start_where_there(request);
    request.filters.push_back({"Soundminer Database", {"sqlite"}});
    co_await asio::post(context.blocking, asio::use_awaitable);
    auto chosen = shell.windows->file_dialog(request);
    co_await asio::post(context.runtime, asio::use_awaitable);
    if (!chosen) co_return tl::unexpected(chosen.error());
    if (chosen->empty()) co_return Json();
    // Always an array when something was chosen, unlike dialog_open, whose shape depends on
    // `multiple`.
    co_return Json(*chosen);
  };
}

}  // namespace

// The handlers keep a reference to `shell` and read its pointers at each call. `ui_storage` and
// `kv_store` are used without a null test and must be set before a command runs; `windows` may
// stay null.
void register_shell_commands(CommandTable& table, ShellServices& shell) {
  table.add_sync("shell_storage_set", [&shell](const Args& args, CommandContext&) -> Result<Json> {
    VELMARA_TRY_READ(key, args.required<std::string>("key"));
    VELMARA_TRY_READ(value, args.required<std::string>("value"));
    VELMARA_TRY(shell.ui_storage->set(key, value));
    return Json();
  });
  table.add_sync("shell_storage_remove", [&shell](const Args& args, CommandContext&) -> Result<Json> {
    VELMARA_TRY_READ(key, args.required<std::string>("key"));
    // Removal is a set with no value, so an empty string stored under a key is not the same
    // request as removing it.
    VELMARA_TRY(shell.ui_storage->set(key, std::nullopt));
    return Json();
  });

  table.add_sync("shell_store_get", [&shell](const Args& args, CommandContext&) -> Result<Json> {
    VELMARA_TRY_READ(key, args.required<std::string>("key"));
    return shell.kv_store->get(key);
  });
  // The value may be any JSON here, whereas shell_storage_set takes strings.
  table.add_sync("shell_store_set", [&shell](const Args& args, CommandContext&) -> Result<Json> {
    VELMARA_TRY_READ(key, args.required<std::string>("key"));
    VELMARA_TRY_READ(value, args.required<Json>("value"));
    VELMARA_TRY(shell.kv_store->set(key, value));
    return Json();
  });
  table.add_sync("shell_store_delete", [&shell](const Args& args, CommandContext&) -> Result<Json> {
    VELMARA_TRY_READ(key, args.required<std::string>("key"));
    VELMARA_TRY(shell.kv_store->remove(key));
    return Json();
  });

  table.add_sync("list_dir", [](const Args& args, CommandContext&) -> Result<Json> {
    VELMARA_TRY_READ(path, args.required<std::string>("path"));
    return list_folder(path);
  });

  // Without a home folder both `home` and `desktop` are empty strings. `desktop` is just the home
  // folder with `Desktop` joined on; nothing checks that it exists.
  table.add_sync("os_info", [](const Args&, CommandContext&) -> Result<Json> {
    platform::OsInfo info = platform::os_info();
    auto home = platform::home_dir();
    return Json{{"name", info.name},
                {"version", info.version},
                {"family", info.family},
                {"arch", info.arch},
                {"locale", info.locale},
                {"home", home ? home->string() : ""},
                {"desktop", home ? (*home / "Desktop").string() : ""}};
  });

  table.add_sync("open_url", [](const Args& args, CommandContext&) -> Result<Json> {
    VELMARA_TRY_READ(url, args.required<std::string>("url"));
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0)
      return fail("Only web addresses can be opened: {}", url);
    VELMARA_TRY(platform::open_with_desktop(url));
    return Json();
  });

  table.add_async("dialog_open", dialog_command(shell, false));
  table.add_async("dialog_save", dialog_command(shell, true));
  table.add_async("pick_search_source", pick_search_source(shell));

  table.add_sync("window_open", [&shell](const Args& args, CommandContext&) -> Result<Json> {
    if (shell.windows == nullptr) return fail("unsupported");
    VELMARA_TRY_READ(label, args.required<std::string>("label"));
    VELMARA_TRY_READ(route, args.required<std::string>("url"));
    VELMARA_TRY_READ(title, args.optional<std::string>("title"));
    VELMARA_TRY_READ(width, args.optional<double>("width"));
    VELMARA_TRY_READ(height, args.optional<double>("height"));
    // The route is appended directly to `base_url`, which ends with the port; without the leading
    // slash its text would run into the port.
    if (route.empty() || route.front() != '/') return fail("A window shows a page route, not {}", route);
    // Sizes arrive as doubles and lose their fraction: 1050.7 becomes 1050. A missing width or
    // height falls back on its own, so one can be given without the other.
    VELMARA_TRY(shell.windows->open_window(
        shell::WindowSpec{label, shell.base_url + route, title.value_or("Velmara"),
                          static_cast<int>(width.value_or(1050)), static_cast<int>(height.value_or(800))}));
    return Json();
  });
}

}  // namespace velmara::commands
