// The file-manager, folder and log commands over a temporary folder, with a recording file
// manager in place of the desktop's.
#include "commands/file_manager_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "commands/args.h"
#include "core/flags.h"
#include "support/temp_dir.h"

namespace velmara::commands {
namespace {

namespace fs = std::filesystem;

// Fixture that registers the group with callbacks that write down what would be shown on the
// desktop, and with folders that all lie under a temporary root. Commands run directly on the test
// thread, without a Router or an executor, so a command that blocks would hang its test.
class FileManagerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path();
    // Only the log folder is made here. The database and data folders stay absent, so a test can
    // see whether a command creates one or merely names it.
    fs::create_directories(root / "logs");
    FileManager manager{[this](const fs::path& file) -> Result<void> {
                          revealed.push_back(file.string());
                          return {};
                        },
                        [this](const fs::path& folder) -> Result<void> {
                          opened.push_back(folder.string());
                          return {};
                        }};
    FileManagerFolders folders{[this]() -> Result<fs::path> { return root / "Soundminer" / "Databases"; },
                               [this] { return root / "data"; }, [this] { return root / "logs"; }};
    register_file_manager_commands(table, manager, folders);
  }

  // Runs sync_body without looking at the command's kind, so it suits synchronous commands only.
  // An unknown name becomes an error result, not a null dereference. Each call gets a new default
  // context, so nothing carries over through it.
  Result<Json> call(const std::string& name, Json args = Json::object()) {
    const Command* command = table.find(name);
    if (command == nullptr) return fail("missing {}", name);
    CommandContext context;
    return command->sync_body(Args(name, std::move(args)), context);
  }
  // The temporary stream closes at the end of the statement, so the whole text is in the file
  // before the next command looks at it.
  void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  // A file that cannot be opened reads as an empty string, so comparing with the expected text
  // also fails when the file has vanished.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test_support::TempDir dir;
  fs::path root;
  CommandTable table;
  std::vector<std::string> revealed, opened;
};

TEST_F(FileManagerCommands, RevealFilesReportsEveryMissingFileAfterTryingAll) {
  write(root / "a.wav", "x");
  // An empty list is a success that counts 0, not an argument error.
  EXPECT_EQ(call("reveal_files", Json{{"paths", Json::array()}}).value(), "Successfully revealed 0 file(s)");
  auto reply =
      call("reveal_files", Json{{"paths", {(root / "gone.wav").string(), (root / "a.wav").string()}}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message,
            fmt::format("Some files failed to open: File does not exist: {}", (root / "gone.wav").string()));
  // The missing file came first in the list, yet a.wav was still shown: an error is collected and
  // the loop goes on.
  EXPECT_EQ(revealed, (std::vector<std::string>{(root / "a.wav").string()}));
  EXPECT_EQ(call("reveal_files", Json{{"paths", {(root / "a.wav").string()}}}).value(),
            "Successfully revealed 1 file(s)");
}

// The file manager is shown the file the disk holds, whichever Unicode spelling the page sends.
TEST_F(FileManagerCommands, RevealFilesShowsTheFileUnderTheSpellingOnDisk) {
  // Both the folder and the file are stored decomposed while the request is composed, so the match
  // has to work for each part of the path. For example, the request has é as U+00E9 and the disk
  // has e followed by U+0301, which differ byte for byte. Naïve.wav tests the opposite direction.
  fs::create_directories(root / "Cre\u0300me");
  write(root / "Cre\u0300me" / "Cafe\u0301.wav", "x");  // NFD, as a Mac copy names it
  write(root / "Na\u00efve.wav", "x");                  // NFC
  auto reply =
      call("reveal_files",
           Json{{"paths",
                 {(root / "Cr\u00e8me" / "Caf\u00e9.wav").string(), (root / "Nai\u0308ve.wav").string()}}});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(revealed, (std::vector<std::string>{(root / "Cre\u0300me" / "Cafe\u0301.wav").string(),
                                                (root / "Na\u00efve.wav").string()}));
}

TEST_F(FileManagerCommands, FolderQuestions) {
  write(root / "file.txt", "x");
  fs::create_directories(root / "dir");
  // A link to a folder counts as a folder, so the check has to follow links.
  fs::create_symlink(root / "dir", root / "link");
  struct Case {
    fs::path path;
    bool folder;
  };
  for (const Case& c : {Case{root / "dir", true}, Case{root / "link", true}, Case{root / "file.txt", false},
                        Case{root / "nothing", false}})
    EXPECT_EQ(call("check_folder_exists", Json{{"path", c.path.string()}}).value(), c.folder) << c.path;

  std::string kept = "sqlite://" + (root / "file.txt").string();
  std::string gone = "sqlite://" + (root / "gone.sqlite").string();
  Json paths = {kept, gone, "Folder Search /nowhere", "sqlite://", "SQLITE:///gone", "x", kept};
  EXPECT_EQ(call("validate_recent_db_paths", Json{{"paths", paths}}).value(),
            (Json{kept, "Folder Search /nowhere", "SQLITE:///gone", "x", kept}));

  // Neither folder exists at this point, so both replies are paths put together from the
  // configured folders and do not depend on what is on disk.
  EXPECT_EQ(call("get_save_store_path").value(), (root / "data" / "velmara-save-store").string());
  EXPECT_EQ(call("get_database_folder").value(), (root / "Soundminer" / "Databases").string());
}

TEST_F(FileManagerCommands, OpenDatabaseFolderCreatesItFirst) {
  fs::path folder = root / "Soundminer" / "Databases";
  EXPECT_EQ(call("open_database_folder").value(), fmt::format("Opened folder: {}", folder.string()));
  // Both missing levels, Soundminer and Databases, have to be created, since the fixture made
  // neither.
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(opened, (std::vector<std::string>{folder.string()}));
  EXPECT_EQ(call("open_log_folder").value(), Json());
}

TEST_F(FileManagerCommands, ExportLogsWritesSystemInfoFirstThenEveryLogFile) {
  write(root / "logs" / "Velmara.log", "line one\n");
  write(root / "logs" / "Velmara.1.log", std::string(100000, 'z'));
  // Only files directly in the log folder are exported; the listing must not mention this
  // subfolder.
  fs::create_directories(root / "logs" / "sub");
  std::string dest = (root / "out.zip").string();
  EXPECT_EQ(call("export_logs", Json{{"dest", dest}}).value(), dest);

  std::string listing;
  {
    // One shell runs three steps: -t checks each entry against its checksum, -Z1 prints the bare
    // names one per line, and -p prints the text of system-info.txt. Because of `&&`, the exit
    // status is 0 only when all three succeed.
    FILE* pipe = ::popen(
        fmt::format("unzip -t '{}' && unzip -Z1 '{}' && unzip -p '{}' system-info.txt", dest, dest, dest)
            .c_str(),
        "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) listing.append(buffer, got);
    EXPECT_EQ(::pclose(pipe), 0) << listing;
  }
  EXPECT_NE(listing.find("No errors detected"), std::string::npos) << listing;
  // The newline right after the name selects the -Z1 listing, because the -t lines put a status
  // after each name. Positions in that listing follow the order of the archive's entries.
  std::size_t names = listing.find("system-info.txt\n");
  ASSERT_NE(names, std::string::npos);
  EXPECT_LT(names, listing.find("Velmara.log\n"));
  EXPECT_NE(listing.find("Velmara.1.log\n"), std::string::npos);
  EXPECT_EQ(listing.find("sub"), std::string::npos);
  EXPECT_NE(listing.find("Velmara v2.0.2\nExported: "), std::string::npos);
  EXPECT_NE(listing.find("\nOS: linux"), std::string::npos);
}

TEST_F(FileManagerCommands, ExportLogsErrors) {
  auto unwritable = call("export_logs", Json{{"dest", (root / "no" / "such" / "x.zip").string()}});
  ASSERT_FALSE(unwritable);
  // rfind with position 0 tests for a prefix; the system's own reason follows it and is left open.
  EXPECT_EQ(unwritable.error().message.rfind(
                fmt::format("Could not create {}: ", (root / "no" / "such" / "x.zip").string()), 0),
            0u);

  // The export adds an entry of this name itself, so a log file with the same name makes the
  // export fail. Unlike the failures in the next test, this one leaves a file at the destination.
  write(root / "logs" / "system-info.txt", "clash");
  auto clash = call("export_logs", Json{{"dest", (root / "clash.zip").string()}});
  ASSERT_FALSE(clash);
  EXPECT_TRUE(fs::exists(root / "clash.zip"));
}

TEST_F(FileManagerCommands, ExportLogsNeverWritesThroughALinkNorOverAFileItCannotFinish) {
  // A link at the destination used to have its target truncated and overwritten.
  write(root / "logs" / "Velmara.log", "line one\n");
  write(root / "precious.txt", "keep me");
  fs::create_symlink(root / "precious.txt", root / "logs.zip");
  auto linked = call("export_logs", Json{{"dest", (root / "logs.zip").string()}});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message,
            fmt::format("Could not create {}: Is a symbolic link", (root / "logs.zip").string()));
  EXPECT_EQ(read(root / "precious.txt"), "keep me");
  EXPECT_TRUE(fs::is_symlink(root / "logs.zip"));

  // A write, fsync or rename that fails keeps the previous archive and leaves no staged file.
  const std::string dest = (root / "out.zip").string();
  // Each round asks the plan for a fault at step n and goes on until a round ends without the
  // fault having fired, which means the export has fewer than n steps that can fail.
  bool fired = true;
  std::uint64_t n = 1;
  for (; fired; ++n) {
    SCOPED_TRACE(n);
    // Written again each round, so that every failure is measured against the same earlier
    // archive.
    write(dest, "previous");
    platform::FaultPlan plan(n);
    auto exported = export_logs_zip(dest, root / "logs", &plan);
    fired = plan.fired();
    // The four entries are logs, precious.txt, logs.zip and out.zip; a fifth would be a staged
    // file left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 4);
    if (!exported) {
      EXPECT_EQ(exported.error().message.rfind(fmt::format("Could not create {}: ", dest), 0), 0u);
      EXPECT_EQ(read(dest), "previous");
    } else {
      EXPECT_NE(read(dest), "previous");
    }
  }
  // The increment also runs after the last round. With faults at n = 1 and 2 and none at 3, n ends
  // at 4, so this demands at least two steps that were made to fail.
  EXPECT_GT(n, 3u);
}

// Hostile names answer at once: a FIFO as the destination used to block the synchronous
// executor, and with it every synchronous command; a FIFO or a link to nothing among the logs is
// left out; a NUL never lets the system see a shorter name.
TEST_F(FileManagerCommands, HostileNamesNeverBlockNorNameAnotherFile) {
  write(root / "logs" / "Velmara.log", "line one\n");
  // Opening a FIFO for reading waits for a writer, and opening it for writing waits for a reader.
  // Neither exists here, so an ordinary open would never return.
  ASSERT_EQ(::mkfifo((root / "logs" / "pipe.log").c_str(), 0600), 0);
  fs::create_symlink(root / "logs" / "gone.log", root / "logs" / "dangling.log");
  ASSERT_EQ(::mkfifo((root / "logs.zip").c_str(), 0600), 0);
  // A system call would stop at the NUL and see logs.zip, the FIFO. The message about the NUL, and
  // not the one about the file type, shows that the name was checked before the disk was asked.
  const std::string nul = (root / "logs.zip").string() + std::string(1, '\0') + ".x";
  struct Case {
    std::string dest;
    std::string message;
  };
  for (const Case& c : {Case{(root / "logs.zip").string(), "Not a regular file"},
                        Case{nul, "The path holds a NUL character"}}) {
    auto exported = call("export_logs", Json{{"dest", c.dest}});
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error().message, fmt::format("Could not create {}: {}", c.dest, c.message));
  }
  auto exported = call("export_logs", Json{{"dest", (root / "out.zip").string()}});
  ASSERT_TRUE(exported) << exported.error().message;
  const std::string archive = read(root / "out.zip");
  // Zip archives store entry names uncompressed, so searching the raw bytes is enough.
  EXPECT_NE(archive.find("Velmara.log"), std::string::npos);
  EXPECT_EQ(archive.find("pipe.log"), std::string::npos);
  EXPECT_EQ(archive.find("dangling.log"), std::string::npos);

  // Cut at the NUL this is the root folder, which exists, so an answer of false shows that the
  // full name counted.
  const std::string folder_with_nul = root.string() + std::string(1, '\0') + "/x";
  EXPECT_EQ(*call("check_folder_exists", Json{{"path", folder_with_nul}}), false);
  EXPECT_EQ(call("reveal_files", Json{{"paths", {folder_with_nul}}}).error().message,
            "Some files failed to open: File does not exist: " + folder_with_nul);
  EXPECT_TRUE(revealed.empty());
}

TEST_F(FileManagerCommands, SignalsSetTheProcessFlags) {
  core::transfer_cancelled = false;
  // The counter belongs to the process and other tests may have moved it, so only the difference
  // is checked: each cancel adds one, a repeated one too.
  std::uint64_t before = core::waveform_generation.load();
  EXPECT_EQ(call("velmara_cancel_transfer").value(), Json());
  EXPECT_TRUE(core::transfer_cancelled.load());
  call("cancel_waveform");
  call("cancel_waveform");
  EXPECT_EQ(core::waveform_generation.load(), before + 2);
  EXPECT_EQ(call("mcp_window_ready").value(), Json());
  EXPECT_TRUE(core::window_ready.load());
}

}  // namespace
}  // namespace velmara::commands
