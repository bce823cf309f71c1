// A stand-in for Soundminer's MCP server, for tests and benchmarks: JSON-RPC on standard input
// and output, one message per line, with `initialize` and the five tools Send to Soundminer
// calls. A compiled program, so /proc shows it as its own executable. Scripted by the JSON object
// in FAKE_SM_SCRIPT:
//   "exit": true           ends at once            "linger": true   prints "ready", then waits
//   "banner": [lines]      printed at the start    "before": {name: [lines]} printed before an answer
//   "reply": {name: line}  replaces an answer      "text": {tool: text}      a tool's content text
//   "isError": {tool: true}                        "unreachable": N (readiness checks that answer
//                                                  "not reachable", counted in FAKE_SM_STATE)
//   "delay_ms": {tool: N}  answers it N ms late    "exit_on": tool  ends when it is called
// where a name is a method or a tool, and "{id}" in a line stands for the request's id. Every
// line received is appended to FAKE_SM_LOG as "<pid> <line>"; at the start "<pid> fds <list>"
// names the open descriptors, followed by " args <JSON array>" when it was given arguments and
// by " env NAME=value" for the variable FAKE_SM_SHOW_ENV names. Soundminer talks to one app at a time: with
// FAKE_SM_ONE_CLIENT naming a lock file, only the server holding its lock (taken at the start, or at the
// first tool call that finds it free, and kept until the server ends) reaches Soundminer; the others' tool
// calls answer "not reachable".
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

json script;
std::string log_path;

void log_line(const std::string& text) {
  if (log_path.empty()) return;
  std::string line = std::to_string(::getpid()) + " " + text + "\n";
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string open_descriptors() {
  std::string list;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return list;
  int own = ::dirfd(folder);
  while (dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
    list += (list.empty() ? "" : " ") + std::string(entry->d_name);
  }
  ::closedir(folder);
  return list;
}

void say(std::string line, const json& id) {
  for (std::size_t at; (at = line.find("{id}")) != std::string::npos;) line.replace(at, 4, id.dump());
  std::cout << line << "\n" << std::flush;
}

const json* scripted(const char* part, const std::string& name) {
  auto section = script.find(part);
  if (section == script.end() || !section->contains(name)) return nullptr;
  return &(*section)[name];
}

// Whether this server holds Soundminer's one connection.
bool holds_soundminer() {
  static int held = -1;
  const char* lock = std::getenv("FAKE_SM_ONE_CLIENT");
  if (lock == nullptr || held >= 0) return true;
  int fd = ::open(lock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  held = fd;
  return true;
}

// The readiness check of the first unreachable attempts fails; the count lives in a file.
bool unreachable_now() {
  int limit = script.value("unreachable", 0);
  const char* state = std::getenv("FAKE_SM_STATE");
  if (limit == 0 || state == nullptr) return false;
  int seen = 0;
  std::ifstream(state) >> seen;
  if (seen >= limit) return false;
  std::ofstream(state) << seen + 1;
  return true;
}

json tool_text(const std::string& tool, const json& arguments, bool first_readiness) {
  if (!holds_soundminer())
    return R"({"ok":false,"error":"Soundminer is not reachable: another app holds its connection"})";
  if (const json* text = scripted("text", tool)) return *text;
  if (tool == "get_current_database") {
    if (first_readiness && unreachable_now()) return R"({"ok":false,"error":"Soundminer is not reachable"})";
    return R"({"name":"Library","type":"local"})";
  }
  if (tool == "add_to_ram_database") {
    std::size_t count = arguments.contains("file_paths") ? arguments["file_paths"].size() : 0;
    return json{{"ok", true}, {"added", count}, {"failed", 0}}.dump();
  }
  if (tool == "list_databases")
    return R"({"databases":[{"name":"Library","type":"local"},{"name":"RAM DB","type":"ram"}]})";
  if (tool == "switch_database") return R"({"ok":true})";
  if (tool == "search_audio") return R"({"results":[]})";
  return R"({"ok":false,"error":"no such tool"})";
}

}  // namespace

int main(int argc, char** argv) {
  const char* text = std::getenv("FAKE_SM_SCRIPT");
  script = json::parse(text != nullptr ? text : "{}", nullptr, false);
  if (!script.is_object()) script = json::object();
  if (const char* log = std::getenv("FAKE_SM_LOG")) log_path = log;
  std::string note = "fds " + open_descriptors();
  if (argc > 1) note += " args " + json(std::vector<std::string>(argv + 1, argv + argc)).dump();
  if (const char* shown = std::getenv("FAKE_SM_SHOW_ENV")) {
    const char* value = std::getenv(shown);
    note += std::string(" env ") + shown + "=" + (value != nullptr ? value : "");
  }
  log_line(note);
  holds_soundminer();
  if (script.value("exit", false)) return 0;
  if (script.value("linger", false)) {
    std::cout << "ready\n" << std::flush;
    for (;;) ::pause();
  }
  for (const auto& line : script.value("banner", json::array())) std::cout << line.get<std::string>() << "\n";
  std::cout << std::flush;

  bool readiness_seen = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    log_line(line);
    json message = json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("id")) continue;
    const json id = message["id"];
    const std::string method = message.value("method", "");
    const json params = message.value("params", json::object());
    std::string name = method == "tools/call" ? params.value("name", "") : method;
    if (method == "tools/call" && script.value("exit_on", "") == name) return 0;
    if (const json* delay = scripted("delay_ms", name))
      std::this_thread::sleep_for(std::chrono::milliseconds(delay->get<int>()));
    if (const json* before = scripted("before", name))
      for (const auto& extra : *before) say(extra.get<std::string>(), id);
    if (const json* reply = scripted("reply", name)) {
      say(reply->get<std::string>(), id);
      continue;
    }
    json result;
    if (method == "initialize") {
      result = {{"protocolVersion", "2025-06-18"},
                {"capabilities", {{"tools", json::object()}}},
                {"serverInfo", {{"name", "SMMCPServer"}, {"version", "test"}}}};
    } else if (method == "tools/call") {
      bool first = name == "get_current_database" && !readiness_seen;
      if (name == "get_current_database") readiness_seen = true;
      json content = tool_text(name, params.value("arguments", json::object()), first);
      const json* error = scripted("isError", name);
      result = {{"content", json::array({{{"type", "text"}, {"text", content}}})},
                {"isError", error != nullptr && error->get<bool>()}};
    } else {
      say(json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "Method not found"}}}}
              .dump(),
          id);
      continue;
    }
    say(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump(), id);
  }
  return 0;
}
