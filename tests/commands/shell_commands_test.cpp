// The shell's commands: the storage mirror and the key-value store survive a reopen; the folder
// listing treats hostile paths as data.
#include "commands/shell_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "commands/args.h"

namespace velmara::commands {
namespace {

namespace fs = std::filesystem;

class ShellCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           fmt::format("velmara-shell-{}", ::testing::UnitTest::GetInstance()->random_seed());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  Result<Json> call(CommandTable& table, const std::string& name, Json args = Json::object()) {
    CommandContext context;
    return table.find(name)->sync_body(Args(name, std::move(args)), context);
  }

  fs::path root;
};

TEST_F(ShellCommands, StorageMirrorAndStoreFileSurviveAReopen) {
  {
    shell::UiStorage storage(root / "ui-storage.json");
    shell::KvStore store(root / "velmara-save-store");
    ShellServices services{&storage, &store, nullptr, ""};
    CommandTable table;
    register_shell_commands(table, services);
    ASSERT_TRUE(call(table, "shell_storage_set", Json{{"key", "preferencesInfo"}, {"value", "{\"a\":1}"}}));
    ASSERT_TRUE(call(table, "shell_storage_set", Json{{"key", "gone"}, {"value", "x"}}));
    ASSERT_TRUE(call(table, "shell_storage_remove", Json{{"key", "gone"}}));
    ASSERT_TRUE(call(table, "shell_store_set", Json{{"key", "results"}, {"value", {{{"id", 1}}}}}));
    EXPECT_EQ(call(table, "shell_store_get", Json{{"key", "missing"}}).value(), Json());
    auto not_text = call(table, "shell_storage_set", Json{{"key", "k"}, {"value", 3}});
    EXPECT_FALSE(not_text);
  }
  auto reopened = shell::UiStorage::open(root / "ui-storage.json");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->snapshot(), (Json{{"preferencesInfo", "{\"a\":1}"}}));
  shell::KvStore store(root / "velmara-save-store");
  EXPECT_EQ(store.get("results").value(), (Json{{{"id", 1}}}));
  // No stray staging files are left beside them.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(root)) files += entry.is_regular_file();
  EXPECT_EQ(files, 2u);
}

TEST_F(ShellCommands, DamagedFilesAreReportedNotSilentlyEmptied) {
  std::ofstream(root / "velmara-save-store") << "{not json";
  shell::KvStore store(root / "velmara-save-store");
  EXPECT_FALSE(store.get("results"));
  EXPECT_FALSE(store.set("results", 1));
  std::ifstream in(root / "velmara-save-store");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{not json");
}

TEST_F(ShellCommands, ListDirListsFoldersFirstAndRefusesRelativePaths) {
  fs::create_directories(root / "b dir");
  std::ofstream(root / "a.wav") << "x";
  std::ofstream(root / "$(touch pwned)") << "x";
  auto listed = list_folder(root.string() + "/");
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ((*listed)["path"], root.string());
  EXPECT_EQ((*listed)["parent"], root.parent_path().string());
  EXPECT_EQ((*listed)["entries"], (Json{{{"name", "b dir"}, {"dir", true}},
                                        {{"name", "$(touch pwned)"}, {"dir", false}},
                                        {{"name", "a.wav"}, {"dir", false}}}));
  EXPECT_FALSE(fs::exists(root / "pwned"));
  EXPECT_EQ((*list_folder("/"))["parent"], "/");
  for (const char* bad : {"relative/path", "", "../etc", "~"}) EXPECT_FALSE(list_folder(bad)) << bad;
  EXPECT_FALSE(list_folder((root / "missing").string()));
}

TEST_F(ShellCommands, WindowCommandsNeedTheWebviewAndOpenUrlOnlyWebAddresses) {
  shell::UiStorage storage(root / "ui-storage.json");
  shell::KvStore store(root / "velmara-save-store");
  ShellServices services{&storage, &store, nullptr, ""};
  CommandTable table;
  register_shell_commands(table, services);
  EXPECT_EQ(
      call(table, "window_open", Json{{"label", "preferences"}, {"url", "/preferences"}}).error().message,
      "unsupported");
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "/tmp/x", "-h"})
    EXPECT_FALSE(call(table, "open_url", Json{{"url", url}})) << url;
}

}  // namespace
}  // namespace velmara::commands
