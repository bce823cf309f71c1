#include "mcp/connect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "app/json_parse.h"
#include "commands/args.h"
#include "logging/log.h"
#include "mcp/link_server.h"
#include "peers/claude_settings.h"
#include "peers/claude_settings_edit.h"
#include "peers/link.h"
#include "platform/file_open.h"
#include "runtime/blocking_pool.h"
#include "shell/json_file.h"
#include "text/utf8.h"

namespace velmara::mcp {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr std::string_view kDeletedSuffix = " (deleted)";

Json entry_for(const std::string& program) {
  Json entry = Json::object();
  entry["args"] = Json::array({"--mcp"});
  entry["command"] = program;
  return entry;
}

// The routed entry in the entry's own form: the server as the entry named it (a bare name stays
// bare: the relay looks it up on PATH as Claude Desktop would), its own arguments after "--", and
// every other member of the entry (its `env` above all) kept after `args` and `command`.
Json soundminer_bridge_entry(const std::string& program, const std::string& server,
                             const std::vector<std::string>& server_args, const Json& old) {
  Json args = Json::array({"--soundminer", server});
  if (!server_args.empty()) {
    args.push_back("--");
    for (const std::string& arg : server_args) args.push_back(arg);
  }
  Json entry = Json::object();
  entry["args"] = std::move(args);
  entry["command"] = program;
  if (old.is_object())
    for (const auto& [key, value] : old.items())
      if (key != "args" && key != "command") entry[key] = value;
  return entry;
}

// Claude Desktop's Soundminer connector run through this program's relay: the first Soundminer
// entry in name order keeps its server (or gets the one found), or "soundminer" is added when a
// server is found. The settings text is edited like the "velmara" entry.
Result<std::string> with_soundminer_rerouted(std::string text, const std::string& program) {
  auto settings = app::parse_json(text);
  std::optional<peers::SoundminerEntry> first =
      settings && settings->is_object() ? peers::first_soundminer_entry(*settings) : std::nullopt;
  std::optional<std::string> server = first ? first->server : std::nullopt;
  if (!server) server = soundminer_mcp_server_path();
  if (!first && !server) return text;
  Json old = first ? (*settings)["mcpServers"][first->name] : Json();
  return peers::with_server_entry(
      text, first ? first->name : "soundminer",
      soundminer_bridge_entry(program, server.value_or(""),
                              first ? first->server_args : std::vector<std::string>(), old));
}

// Settings that already hold what Connect writes: "velmara" runs the bridge, and the first
// Soundminer entry, if any, runs through the relay. Their backup is the file from before Connect.
bool set_up_by_connect(std::string_view text) {
  auto settings = app::parse_json(text);
  if (!settings || !settings->is_object()) return false;
  auto servers = settings->find("mcpServers");
  if (servers == settings->end() || !servers->is_object()) return false;
  auto velmara = servers->find("velmara");
  if (velmara == servers->end() || !velmara->is_object() || !velmara->contains("args") ||
      (*velmara)["args"] != Json::array({"--mcp"}))
    return false;
  auto first = peers::first_soundminer_entry(*settings);
  return !first || first->routed;
}

fs::path backup_path(const fs::path& settings) {
  return fs::path(settings.native() + ".bak");
}

// The backup holds what the settings held, API keys of other servers included: 0600 at most.
Result<void> backup_settings_file(const fs::path& settings, std::string_view bytes) {
  fs::path backup = backup_path(settings);
  struct stat facts {};
  if (::lstat(backup.c_str(), &facts) == 0 && S_ISREG(facts.st_mode) && (facts.st_mode & 077) != 0)
    ::chmod(backup.c_str(), facts.st_mode & 0600);
  return shell::write_file_atomically(backup, bytes);
}

}  // namespace

Result<std::string> own_program_path() {
  std::error_code error;
  fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error)
    return fail_as(ErrorKind::unreadable, "Couldn't find Velmara's own program file: {}", error.message());
  return usable_program_path(program.native());
}

Result<std::string> usable_program_path(std::string text) {
  if (!text::is_valid_utf8(text))
    return fail_as(
        ErrorKind::refused,
        "Velmara's program path isn't valid text, so Claude Desktop couldn't start it. Move Velmara "
        "to a folder whose name is plain text, then connect again.");
  if (text.ends_with(kDeletedSuffix))
    return fail_as(ErrorKind::refused,
                   "Velmara's program file was replaced or removed while it runs. Start Velmara again, then "
                   "connect again.");
  return text;
}

std::optional<std::string> soundminer_mcp_server_path() {
  auto server = peers::find_soundminer_server();
  if (!server) return std::nullopt;
  return server->string();
}

Json mcp_server_entry() {
  auto program = own_program_path();
  return entry_for(program ? *program : std::string());
}

Json read_connect_status() {
  auto path = peers::claude_config_path();
  Json settings = path ? peers::read_json_object_file(*path) : Json::object();
  std::error_code error;
  bool installed = path && path->has_parent_path() && fs::is_directory(path->parent_path(), error);
  bool connected = false;
  bool soundminer = false;
  if (auto servers = settings.find("mcpServers"); servers != settings.end() && servers->is_object()) {
    connected = servers->contains("velmara");
    for (const auto& [name, entry] : servers->items())
      soundminer = soundminer || peers::is_soundminer_entry(name);
  }
  Json snippet = Json::object();
  snippet["mcpServers"]["velmara"] = mcp_server_entry();
  Json status = Json::object();
  status["claude_installed"] = installed;
  status["claude_connected"] = connected;
  status["soundminer"] = soundminer;
  status["soundminer_shared"] = peers::claude_shares_soundminer(settings);
  status["snippet"] = snippet.dump(2, ' ', false, Json::error_handler_t::replace);
  status["connections"] = mcp_connection_count.load();
  return status;
}

Result<Json> mcp_connect_claude() {
  auto path = peers::claude_config_path();
  if (!path || !path->has_parent_path())
    return fail_as(ErrorKind::not_found, "Couldn't find Claude Desktop's settings folder");
  std::error_code error;
  if (!fs::is_directory(path->parent_path(), error))
    return fail_as(ErrorKind::not_found,
                   "Claude Desktop doesn't seem to be installed: open it once, then try again.");
  if (peers::claude_desktop_running())
    return fail_as(
        ErrorKind::refused,
        "Quit Claude Desktop first (Claude \u203a Quit), then click Connect again. While it's open, "
        "Claude Desktop saves over its settings file and would undo this.");
  auto program = own_program_path();
  if (!program) return tl::unexpected(program.error());

  // A linked settings file is edited where it lies.
  fs::path target = *path;
  std::error_code absent;
  if (fs::is_symlink(fs::symlink_status(target, absent))) {
    target = fs::weakly_canonical(target, error);
    if (error) return fail_text(error.message(), ErrorKind::unreadable);
  }

  std::string text;
  bool exists = fs::exists(fs::symlink_status(target, absent));
  if (exists) {
    // Made read-only by the user: that choice is theirs. Checked on the mode, as root may write
    // anything.
    struct stat facts {};
    if (::stat(target.c_str(), &facts) == 0 && S_ISREG(facts.st_mode) &&
        ((facts.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0))
      return fail_text(std::string(kReadOnlySettingsText), ErrorKind::refused);
    auto read = platform::read_regular_file(target, peers::kMaxSettingsBytes);
    if (!read && read.error().os_error == EFBIG)
      return fail_text(std::string(kLargeSettingsText), ErrorKind::refused);
    if (!read) return fail_text(read.error().error.message, ErrorKind::unreadable);
    text = std::move(*read);
  }
  auto edited = peers::with_velmara_entry(text, entry_for(*program)).and_then([&](std::string with_velmara) {
    return with_soundminer_rerouted(std::move(with_velmara), *program);
  });
  if (!edited) return tl::unexpected(edited.error());
  // A second Connect keeps the backup of the first: the user's own entries stay in it.
  std::error_code missing;
  bool keep_backup =
      set_up_by_connect(text) && fs::is_regular_file(fs::symlink_status(backup_path(*path), missing));
  if (exists && !keep_backup) {
    if (auto backed_up = backup_settings_file(*path, text); !backed_up)
      return tl::unexpected(backed_up.error());
  }
  if (auto written = shell::write_file_atomically(target, *edited); !written)
    return tl::unexpected(written.error());
  logging::logger("velmara_lib::mcp::connect").info("MCP: added Velmara to {}", path->string());
  return read_connect_status();
}

void register_connect_commands(commands::CommandTable& table) {
  table.add_async(
      "mcp_connect_status",
      [](const commands::Args&, commands::CommandContext& context) -> asio::awaitable<Result<Json>> {
        auto work = []() -> Result<Json> { return read_connect_status(); };
        co_return co_await runtime::on_blocking_pool(context.blocking, work);
      });
  table.add_async(
      "mcp_connect_claude",
      [](const commands::Args&, commands::CommandContext& context) -> asio::awaitable<Result<Json>> {
        auto work = [] { return mcp_connect_claude(); };
        co_return co_await runtime::on_blocking_pool(context.blocking, work);
      });
}

}  // namespace velmara::mcp
