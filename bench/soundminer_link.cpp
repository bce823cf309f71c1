// The Soundminer link end to end. (1) Send to Soundminer of 1,000 paths against the fake server,
// from the call to the reply (server found, started, handshake, readiness check, the five tool
// calls, closed), against the same request lines piped into the fake server from the shell
// (its start and handshake: the floor). Aim: within 1.5 times. (2) find_soundminer_server, run
// on every send, with no Soundminer running (every process looked at, then PATH), against
// `pgrep -f Soundminer`. Aim: within 2 times. Medians of several runs, load average beside each.
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/system.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "peers/link.h"
#include "peers/send_to_ram.h"
#include "support/report.h"

namespace bp = boost::process;
namespace fs = std::filesystem;

namespace {

using velmara::bench::load_average;

// Milliseconds: the median of `runs` calls after one that warms up.
double median_ms(int runs, const std::function<void()>& work) {
  return velmara::bench::warm_median_seconds(runs, work) * 1000.0;
}

void copy_program(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
}

// The lines the send writes, for the shell's run.
std::string request_lines(const std::vector<std::string>& paths) {
  using nlohmann::json;
  auto call = [](int id, const char* tool, json arguments) {
    return json{{"id", id},
                {"jsonrpc", "2.0"},
                {"method", "tools/call"},
                {"params", {{"arguments", arguments}, {"name", tool}}}}
        .dump();
  };
  std::vector<std::string> lines = {
      json{{"id", 1},
           {"jsonrpc", "2.0"},
           {"method", "initialize"},
           {"params",
            {{"capabilities", json::object()},
             {"clientInfo", {{"name", "Velmara"}, {"version", "2.0.2"}}},
             {"protocolVersion", "2025-06-18"}}}}
          .dump(),
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      call(2, "get_current_database", json::object()),
      call(3, "add_to_ram_database", {{"clear_first", false}, {"file_paths", paths}}),
      call(4, "get_current_database", json::object()),
      call(5, "list_databases", json::object()),
      call(6, "switch_database", {{"name", "RAM DB"}}),
      call(7, "search_audio", {{"n_results", 1}, {"query", ""}}),
  };
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  fs::path folder = fs::temp_directory_path() / fmt::format("velmara-bench-soundminer-{}", ::getpid());
  fs::path server = folder / "Soundminer.app/Contents/Resources/SMMCPServer";
  fs::path decoy = folder / "Soundminer.app/Contents/MacOS/Soundminer";
  copy_program(FAKE_SMMCPSERVER, server);
  copy_program("/bin/sleep", decoy);
  ::unsetenv("FAKE_SM_LOG");
  ::unsetenv("FAKE_SM_SCRIPT");
  ::setenv("PATH", "/usr/bin:/bin", 1);

  std::vector<std::string> paths;
  for (int i = 0; i < 1000; ++i)
    paths.push_back(fmt::format("/media/me/Sound Effects/Library {}/Take {:04}.wav", i / 100, i));
  fs::path lines = folder / "requests.jsonl";
  std::ofstream(lines) << request_lines(paths);

  {
    bp::child soundminer(bp::exe = decoy.string(), bp::args = {"600"}, bp::std_in < bp::null);
    double send = median_ms(15, [&] {
      auto reply = velmara::peers::send_to_soundminer_ram(paths, false);
      if (!reply) std::fprintf(stderr, "send failed: %s\n", reply.error().message.c_str());
    });
    double piped = median_ms(15, [&] {
      bp::system(bp::exe = "/bin/sh",
                 bp::args = {"-c", "\"$0\" < \"$1\" > /dev/null", server.string(), lines.string()});
    });
    std::printf(
        "send to RAM, 1,000 paths:  median %7.2f ms, shell pipe %7.2f ms, ratio %.2f (aim <= 1.5), %s\n",
        send, piped, send / piped, load_average().c_str());
    soundminer.terminate();
  }

  double find = median_ms(50, [] { (void)velmara::peers::find_soundminer_server(); });
  double pgrep = median_ms(50, [] {
    bp::system(bp::exe = "/usr/bin/pgrep", bp::args = {"-f", "Soundminer"}, bp::std_out > bp::null);
  });
  std::printf("find_soundminer_server:    median %7.2f ms, pgrep -f %7.2f ms, ratio %.2f (aim <= 2), %s\n",
              find, pgrep, find / pgrep, load_average().c_str());
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
