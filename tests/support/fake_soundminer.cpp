/*
 * Sets up a fake Soundminer in a temporary folder and reads back what its servers were sent. The
 * fixture steers those servers through this process's environment, which they inherit when they
 * start, so a FakeSoundminer has to exist before the code under test launches one. Servers append
 * to a shared log, and each query reads that log afresh. A second class runs a server under a
 * shell, so that its parent is another process.
 */
#include "support/fake_soundminer.h"

#include <stdlib.h>

#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/env.hpp>
#include <boost/process/environment.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/group.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>
#include <fstream>

namespace velmara::test_support {

namespace bp = boost::process;
namespace fs = std::filesystem;

fs::path fake_server_program() {
  return VELMARA_FAKE_SMMCPSERVER;
}

struct FakeSoundminer::Process {
  bp::child child;
};

struct OtherAppsServer::Process {
  bp::group group;
  bp::ipstream output;
  bp::child child;
};

namespace {

// Replaces an earlier copy and sets the mode to 0755, so the copy can be executed whatever the
// source's mode was.
void copy_program(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace

// server_ is built from dir_, which therefore has to stay declared before it. The variables belong
// to the whole process: a second FakeSoundminer would redirect the servers started after it to its
// own files.
FakeSoundminer::FakeSoundminer() : server_(dir_.path() / "Soundminer.app/Contents/Resources/SMMCPServer") {
  copy_program(fake_server_program(), server_);
  copy_program("/bin/sleep", dir_.path() / "Soundminer.app/Contents/MacOS/Soundminer");
  ::setenv("FAKE_SM_LOG", (dir_.path() / "received.log").c_str(), 1);
  ::setenv("FAKE_SM_STATE", (dir_.path() / "attempts").c_str(), 1);
  ::setenv("FAKE_SM_SCRIPT", "{}", 1);
  ::setenv("FAKE_SM_ONE_CLIENT", (dir_.path() / "connection").c_str(), 1);
}

FakeSoundminer::~FakeSoundminer() {
  stop();
}

// Does nothing when no decoy is held, so it can be called twice and again by the destructor. An
// error from ending the process is dropped.
void FakeSoundminer::stop() {
  if (!decoy_) return;
  std::error_code ignored;
  decoy_->child.terminate(ignored);
  decoy_.reset();
}

void FakeSoundminer::start() {
  decoy_ = std::make_unique<Process>();
  // The program is a copy of `sleep`, so the decoy ends by itself after 600 seconds.
  decoy_->child = bp::child(bp::exe = (dir_.path() / "Soundminer.app/Contents/MacOS/Soundminer").string(),
                            bp::args = {"600"}, bp::std_in < bp::null);
}

// A server reads its script once, at its start, so this reaches only servers started afterwards.
void FakeSoundminer::script(const nlohmann::json& script) {
  ::setenv("FAKE_SM_SCRIPT", script.dump().c_str(), 1);
}

namespace {

// Splits each line at its first space: "4711 fds 0 1 2" gives pid 4711 and the text "fds 0 1 2", a
// descriptor note. A log that does not exist yet gives an empty list.
std::vector<ServerLine> read_log(const fs::path& file, bool notes) {
  std::vector<ServerLine> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::size_t space = line.find(' ');
    ServerLine entry{std::stoi(line.substr(0, space)), line.substr(space + 1)};
    if (entry.text.starts_with("fds ") == notes) lines.push_back(std::move(entry));
  }
  return lines;
}

}  // namespace

std::vector<ServerLine> FakeSoundminer::received() const {
  return read_log(dir_.path() / "received.log", false);
}

std::vector<ServerLine> FakeSoundminer::descriptor_notes() const {
  return read_log(dir_.path() / "received.log", true);
}

// Matches a method or a tool's name, so "tools/call" finds calls to every tool. Lines that are no
// JSON object are passed over.
std::vector<nlohmann::json> FakeSoundminer::calls(const std::string& name) const {
  std::vector<nlohmann::json> found;
  for (const ServerLine& line : received()) {
    auto message = nlohmann::json::parse(line.text, nullptr, false);
    if (!message.is_object()) continue;
    std::string method = message.value("method", "");
    if (method == name || (method == "tools/call" && message["params"].value("name", "") == name))
      found.push_back(std::move(message));
  }
  return found;
}

OtherAppsServer::OtherAppsServer(const fs::path& server) : shell_(std::make_unique<Process>()) {
  nlohmann::json linger = {{"linger", true}};
  // The shell gets the server's path as $0, quoted so that spaces survive, and waits as its
  // parent. The group holds both processes.
  shell_->child = bp::child(bp::exe = "/bin/sh", bp::args = {"-c", "\"$0\" & wait", server.string()},
                            bp::env["FAKE_SM_SCRIPT"] = linger.dump(), shell_->group,
                            bp::std_in<bp::null, bp::std_out> shell_->output);
  std::string ready;
  std::getline(shell_->output, ready);  // the server runs once it has said so
}

OtherAppsServer::~OtherAppsServer() {
  std::error_code ignored;
  // Ending the shell alone would leave the server running; the group takes both, and the wait then
  // reaps the shell.
  shell_->group.terminate(ignored);
  shell_->child.wait(ignored);
}

}  // namespace velmara::test_support
