// The shell's commands: the storage mirror and the key-value store survive a reopen; the folder
// listing treats hostile paths as data; the search-source chooser asks the window for files and
// folders together.
#include "commands/shell_commands.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fstream>
#include <future>

#include "commands/args.h"
#include "commands/router.h"
#include "platform/folders.h"
#include "support/reply_value.h"
#include "support/temp_dir.h"

namespace velmara::commands {
namespace {

namespace fs = std::filesystem;

// Tests the shell's commands from three sides: direct calls on the storage classes and the folder
// listing, synchronous commands run straight from the command table, and asynchronous commands run
// through a Router. The fixture gives each test a temporary folder as root, and several tests
// write a file there, then open it again to see what was kept. Chooser tests go through call_async
// with a ScriptedWindows, which records each request, so they check both the reply and what the
// window was asked. A null window in ShellServices makes window commands answer "unsupported".
class ShellCommands : public ::testing::Test {
 protected:
  void SetUp() override { root = dir.path(); }

  // Runs the command's synchronous body directly, without a Router, on a fresh context. The result
  // of find is dereferenced unchecked, so the name must be a registered synchronous command;
  // asynchronous ones go through call_async.
  Result<Json> call(CommandTable& table, const std::string& name, Json args = Json::object()) {
    CommandContext context;
    return table.find(name)->sync_body(Args(name, std::move(args)), context);
  }

  test_support::TempDir dir;
  fs::path root;
};

TEST_F(ShellCommands, StorageMirrorAndStoreFileSurviveAReopen) {
  {
    // The inner block destroys both stores before the files are opened again, so the checks below
    // can only see what reached the disk.
    shell::UiStorage storage(root / "ui-storage.json");
    shell::KvStore store(root / "velmara-save-store");
    // The services hold plain pointers, so the storage and the store are declared first and
    // outlive them.
    ShellServices services{&storage, &store, nullptr, ""};
    CommandTable table;
    register_shell_commands(table, services);
    ASSERT_TRUE(call(table, "shell_storage_set", Json{{"key", "preferencesInfo"}, {"value", "{\"a\":1}"}}));
    ASSERT_TRUE(call(table, "shell_storage_set", Json{{"key", "gone"}, {"value", "x"}}));
    ASSERT_TRUE(call(table, "shell_storage_remove", Json{{"key", "gone"}}));
    ASSERT_TRUE(call(table, "shell_store_set", Json{{"key", "results"}, {"value", {{{"id", 1}}}}}));
    // A key that was never set is a success holding null, not an error.
    EXPECT_EQ(call(table, "shell_store_get", Json{{"key", "missing"}}).value(), Json());
    // Mirror values must be text: the number 3 is refused, and the snapshot below shows that no
    // "k" was stored.
    auto not_text = call(table, "shell_storage_set", Json{{"key", "k"}, {"value", 3}});
    EXPECT_FALSE(not_text);
  }
  auto reopened = shell::UiStorage::open(root / "ui-storage.json");
  ASSERT_TRUE(reopened);
  // The value comes back as the same string, although its text is itself JSON: the mirror does not
  // parse it.
  EXPECT_EQ(reopened->snapshot(), (Json{{"preferencesInfo", "{\"a\":1}"}}));
  shell::KvStore store(root / "velmara-save-store");
  EXPECT_EQ(store.get("results").value(), (Json{{{"id", 1}}}));
  // No stray staging files are left beside them.
  std::size_t files = 0;
  // Each regular file adds 1 and anything else 0, so 2 means just ui-storage.json and
  // velmara-save-store.
  for (const auto& entry : fs::directory_iterator(root)) files += entry.is_regular_file();
  EXPECT_EQ(files, 2u);
}

// Every page load carries the whole mirror: a value or key past its bound is refused and
// nothing changes; a file that holds one from before opens without it.
TEST_F(ShellCommands, PageStorageRefusesWhatIsPastItsBounds) {
  shell::UiStorage storage(root / "ui-storage.json");
  // A value of exactly the bound is accepted, so the limit is inclusive; the first case below is
  // one byte longer.
  ASSERT_TRUE(storage.set("presets", std::string(shell::kMaxStorageValueBytes, 'p')));
  struct Case {
    std::string key;
    std::size_t value_bytes;
    const char* refusal;
  };
  // Each case breaks one bound alone. The first overwrites the existing "presets" with 2097152 + 1
  // bytes; the second pairs a key of 1024 + 1 bytes with a value of a single byte.
  const Case cases[] = {
      {"presets", shell::kMaxStorageValueBytes + 1,
       "Page storage keeps values of at most 2 MiB; presets (2097153 bytes) was not saved"},
      {std::string(shell::kMaxStorageKeyBytes + 1, 'k'), 1,
       "Page storage keeps keys of at most 1 KiB; one of 1025 bytes was not saved"},
  };
  for (const Case& c : cases) {
    auto refused = storage.set(c.key, std::string(c.value_bytes, 'v'));
    ASSERT_FALSE(refused) << c.refusal;
    EXPECT_EQ(refused.error().message, c.refusal);
  }
  // Comparing the whole snapshot shows both that the old "presets" value outlived the refused
  // overwrite and that the long key was not added.
  EXPECT_EQ(storage.snapshot(), (Json{{"presets", std::string(shell::kMaxStorageValueBytes, 'p')}}));

  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened below.
  std::ofstream(root / "old-storage.json")
      << Json{{"huge", std::string(shell::kMaxStorageValueBytes + 1, 'h')}, {"small", "s"}}.dump();
  auto reopened = shell::UiStorage::open(root / "old-storage.json");
  ASSERT_TRUE(reopened);
  // Only the oversized entry is dropped; its neighbour still loads.
  EXPECT_EQ(reopened->snapshot(), (Json{{"small", "s"}}));
}

// The whole mirror is bounded too: values each within their bound fill it, the one that would pass
// it is refused, a value replaced in place counts only once, and a file past it opens cut.
TEST_F(ShellCommands, PageStorageRefusesASetThatWouldPassItsTotal) {
  shell::UiStorage storage(root / "ui-storage.json");
  const std::string full(shell::kMaxStorageValueBytes, 'v');
  // Three values of 2097152 bytes make 6291456, under the 8 MiB (8388608) total. A fourth full
  // value is already refused.
  for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(storage.set(key, full));
  auto refused = storage.set("d", full);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Page storage keeps at most 8 MiB in all; d (2097152 bytes) was not saved");
  EXPECT_FALSE(storage.snapshot().contains("d"));
  // Were the old value still counted, this would look like a fourth full value and be refused as
  // "d" was.
  ASSERT_TRUE(storage.set("a", full));  // the same size again, in place
  // Setting nullopt removes the key and gives its room back.
  ASSERT_TRUE(storage.set("a", std::nullopt));
  ASSERT_TRUE(storage.set("d", full));  // the room a removal freed

  Json saved = Json::object();
  for (const char* key : {"a", "b", "c", "d", "e"}) saved[key] = full;
  std::ofstream(root / "large-storage.json") << saved.dump();
  auto reopened = shell::UiStorage::open(root / "large-storage.json");
  ASSERT_TRUE(reopened);
  // Entries that no longer fit are left out whole, not shortened: "a", "b" and "c" stay, "d" and
  // "e" go.
  EXPECT_EQ(reopened->snapshot(), (Json{{"a", full}, {"b", full}, {"c", full}}));
}

TEST_F(ShellCommands, DamagedFilesAreReportedNotSilentlyEmptied) {
  std::ofstream(root / "velmara-save-store") << "{not json";
  // The constructor reports nothing about the damage; it shows in the result of each later get or
  // set.
  shell::KvStore store(root / "velmara-save-store");
  EXPECT_FALSE(store.get("results"));
  // The write must fail as well: a store that took the damaged file for an empty one would replace
  // its contents here.
  EXPECT_FALSE(store.set("results", 1));
  std::ifstream in(root / "velmara-save-store");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{not json");
}

TEST_F(ShellCommands, ListDirListsFoldersFirstAndRefusesRelativePaths) {
  fs::create_directories(root / "b dir");
  std::ofstream(root / "a.wav") << "x";
  // A legal file name that a shell would run as a command; the listing must return it as plain
  // text.
  std::ofstream(root / "$(touch pwned)") << "x";
  // The trailing slash is dropped from the reported path, so "path" equals root itself.
  auto listed = list_folder(root.string() + "/");
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ((*listed)["path"], root.string());
  EXPECT_EQ((*listed)["parent"], root.parent_path().string());
  // Folders come first, so "b dir" leads although "a.wav" sorts before it; among the files "$"
  // sorts before "a".
  EXPECT_EQ((*listed)["entries"], (Json{{{"name", "b dir"}, {"dir", true}},
                                        {{"name", "$(touch pwned)"}, {"dir", false}},
                                        {{"name", "a.wav"}, {"dir", false}}}));
  EXPECT_FALSE(fs::exists(root / "pwned"));
  // The root folder is its own parent, so going up from it stays there.
  EXPECT_EQ((*list_folder("/"))["parent"], "/");
  // Neither an empty path nor "~" is expanded to a folder; both are refused like other relative
  // paths.
  for (const char* bad : {"relative/path", "", "../etc", "~"}) EXPECT_FALSE(list_folder(bad)) << bad;
  // The part before a NUL names a folder that exists: it must not be listed in its place.
  auto cut = list_folder(root.string() + std::string(1, '\0') + "/b dir");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "The path holds a NUL character");
  // A missing folder is an error, not an empty listing.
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
  // None of these is a web address; "-h" would even read as an option if it reached a command-line
  // program.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "/tmp/x", "-h"})
    EXPECT_FALSE(call(table, "open_url", Json{{"url", url}})) << url;
}

// A window toolkit that answers every chooser with fixed paths and remembers what it was asked.
class ScriptedWindows : public shell::WindowHost {
 public:
  // An empty answer plays the part of a cancelled chooser.
  explicit ScriptedWindows(std::vector<std::string> answer) : answer_(std::move(answer)) {}
  // Keeps a copy of the request for the test to inspect. This runs on the pool thread without a
  // lock, which works because call_async joins the pool before the test reads the list.
  Result<std::vector<std::string>> file_dialog(const shell::FileDialogRequest& request) override {
    asked.push_back(request);
    return answer_;
  }
  Result<void> open_window(const shell::WindowSpec&) override { return {}; }
  std::vector<shell::FileDialogRequest> asked;

 private:
  std::vector<std::string> answer_;
};

// Sends one asynchronous command through a Router and returns its reply once everything has
// finished. The locals are captured by reference, so the function may not return before run and
// join are done.
Result<Json> call_async(ShellServices& services, const std::string& name, Json args) {
  namespace asio = boost::asio;
  auto table = std::make_shared<CommandTable>();
  register_shell_commands(*table, services);
  auto context = std::make_shared<CommandContext>();
  // Nothing runs the serial context, so a command tested here must be able to reply without it.
  asio::io_context serial, runtime;
  asio::thread_pool blocking{1};
  context->runtime = runtime.get_executor();
  context->blocking = blocking.get_executor();
  Router router(table, context, serial.get_executor(), runtime.get_executor());
  std::promise<Result<Json>> reply;
  // The chooser runs on the blocking pool: keep the runtime alive until the reply is in.
  auto work = asio::make_work_guard(runtime);
  EXPECT_TRUE(router.invoke({name, std::move(args)}, [&](Result<core::Reply> r) {
    reply.set_value(test_support::reply_value(std::move(r)));
    // Releases the guard so that runtime.run() can return; without a reply it would wait for ever.
    work.reset();
  }));
  runtime.run();
  blocking.join();
  return reply.get_future().get();
}

TEST(PickSearchSource, ChoosesFilesAndFoldersInTheWindowAndIsUnsupportedWithout) {
  ShellServices headless{nullptr, nullptr, nullptr, ""};
  EXPECT_EQ(call_async(headless, "pick_search_source", Json{{"start", nullptr}, {"message", nullptr}})
                .error()
                .message,
            "unsupported");

  // The start folder must exist, because a missing one is replaced by the home folder and the
  // default_path check below would fail.
  test_support::TempDir databases;
  ScriptedWindows windows({"/sfx/Library.sqlite", "/sfx/Field"});
  ShellServices window{nullptr, nullptr, &windows, ""};
  auto picked = call_async(window, "pick_search_source",
                           Json{{"start", databases.path().string()}, {"message", "Compare against"}});
  ASSERT_TRUE(picked) << picked.error().message;
  // Two plain strings in one pair of braces make a JSON array; a second pair of braces would turn
  // them into an object with one key.
  EXPECT_EQ(*picked, (Json{"/sfx/Library.sqlite", "/sfx/Field"}));
  ASSERT_EQ(windows.asked.size(), 1u);
  const shell::FileDialogRequest& request = windows.asked[0];
  EXPECT_TRUE(request.files_and_folders);
  EXPECT_TRUE(request.multiple);
  EXPECT_FALSE(request.save);
  EXPECT_EQ(request.title, "Compare against");
  EXPECT_EQ(request.default_path, databases.path().string());

  ScriptedWindows cancelled({});
  ShellServices window2{nullptr, nullptr, &cancelled, ""};
  // Both arguments may be absent, and a cancelled chooser replies null, not an empty array.
  EXPECT_EQ(*call_async(window2, "pick_search_source", Json::object()), Json());
  EXPECT_EQ(cancelled.asked[0].title, "Choose a Soundminer database or folders to search");
  EXPECT_FALSE(call_async(window2, "pick_search_source", Json{{"start", 3}}));
}

// A chooser never opens on a folder that is not there (a fresh home has no Soundminer folder):
// it opens at the home folder instead, a save keeping its file name.
TEST(FileDialogs, StartAtTheHomeFolderWhenTheAskedFolderIsMissing) {
  test_support::TempDir there;
  const std::string home = platform::home_dir().value().string();
  // Two levels are missing below a folder that exists: the chooser must open at home, not at the
  // nearest existing parent.
  const std::string missing = (there.path() / "SoundminerV6" / "Databases").string();
  struct Case {
    const char* command;
    std::string asked;
    // The default_path the window should receive for the path in asked.
    std::string opened;
  };
  const Case cases[] = {
      {"pick_search_source", missing, home},
      {"pick_search_source", there.path().string(), there.path().string()},
      {"dialog_open", missing, home},
      {"dialog_open", "", home},
      {"dialog_open", there.path().string(), there.path().string()},
      {"dialog_save", missing + "/Results.json", home + "/Results.json"},
      {"dialog_save", (there.path() / "Results.json").string(), (there.path() / "Results.json").string()},
  };
  for (const Case& c : cases) {
    // A new window for each case keeps its request at index 0.
    ScriptedWindows windows({});
    ShellServices window{nullptr, nullptr, &windows, ""};
    const char* key = std::string(c.command) == "pick_search_source" ? "start" : "defaultPath";
    ASSERT_TRUE(call_async(window, c.command, Json{{key, c.asked}})) << c.command;
    ASSERT_EQ(windows.asked.size(), 1u);
    EXPECT_EQ(windows.asked[0].default_path, c.opened) << c.command << " " << c.asked;
  }
}

}  // namespace
}  // namespace velmara::commands
