// A fake Soundminer for the link's tests: a temporary "Soundminer.app" whose Contents/MacOS/
// Soundminer is a copy of `sleep` (the decoy process discovery looks for) and whose
// Contents/Resources/SMMCPServer is the fake server, scripted through the environment, logging
// what it receives, and reaching Soundminer only while no other server holds its one connection. A second
// server can be kept running by another parent, as another app's.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velmara::test_support {

// The fake server program built beside the tests.
std::filesystem::path fake_server_program();

struct ServerLine {
  int pid = 0;
  std::string text;
};

class FakeSoundminer {
 public:
  FakeSoundminer();  // builds the bundle; Soundminer is not running yet
  ~FakeSoundminer();
  FakeSoundminer(const FakeSoundminer&) = delete;
  FakeSoundminer& operator=(const FakeSoundminer&) = delete;

  void start();  // the decoy Soundminer process
  void stop();   // ends it again
  void script(const nlohmann::json& script);
  const std::filesystem::path& server() const { return server_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  // Lines received by every server started so far, without the descriptor notes.
  std::vector<ServerLine> received() const;
  std::vector<ServerLine> descriptor_notes() const;
  // The JSON messages of one method (or one tool for "tools/call"), in order.
  std::vector<nlohmann::json> calls(const std::string& name) const;

 private:
  struct Process;
  TempDir dir_;
  std::filesystem::path server_;
  std::unique_ptr<Process> decoy_;
};

// A Soundminer server held by another parent (a shell), as another app holds one.
class OtherAppsServer {
 public:
  explicit OtherAppsServer(const std::filesystem::path& server);  // returns once it runs
  ~OtherAppsServer();
  OtherAppsServer(const OtherAppsServer&) = delete;
  OtherAppsServer& operator=(const OtherAppsServer&) = delete;

 private:
  struct Process;
  std::unique_ptr<Process> shell_;
};

}  // namespace velmara::test_support
