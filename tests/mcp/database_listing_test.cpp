// list_databases: the walk's rules, the connected drives, the facts of one file, the compare
// pool's refusals and the whole listing with its filters and caps, over folders made here.
#include "mcp/database_listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/fake_volumes.h"
#include "support/soundminer_database.h"
#include "support/temp_dir.h"

namespace velmara::mcp {
namespace {

namespace fs = std::filesystem;

// Builds folders of real, fake and odd files and checks what the listing makes of them, from the
// folder walk up to the finished JSON. write_bytes makes files by size alone, creating parent
// folders as needed, while SoundminerDatabase makes ones that can be opened as databases. The walk
// and the drive lookup are tested first, then the facts read from one file, and last
// list_databases_in, where the folder's list, the drive walk and the caps meet. Results whose
// order is not part of the contract are sorted before they are compared.
void write_bytes(const fs::path& file, std::size_t size) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(size, 'x');
}

// Paths are made relative to the root so that the expected lists do not depend on the temporary
// folder's name, and sorted because directory iteration has no fixed order.
std::vector<std::string> walked(const fs::path& root, unsigned depth) {
  std::vector<fs::path> list;
  find_sqlite_files(root, depth, list);
  std::vector<std::string> relative;
  for (const fs::path& path : list) relative.push_back(path.lexically_relative(root).string());
  std::sort(relative.begin(), relative.end());
  return relative;
}

TEST(FindSqliteFiles, TakesPlainSqliteFilesAndSkipsHiddenSystemAndLinkedEntries) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  // The suffix is matched without regard to case but must end the name, so -wal and .bak files
  // fall out. Names starting with a dot or a dollar sign are skipped for files and folders alike.
  for (const char* name :
       {"Main.SQLITE", "Main.sqlite-wal", "Main.sqlite.bak", "Main.db", ".Main.sqlite", "$Main.sqlite",
        "$RECYCLE.BIN/x.sqlite", ".Trashes/x.sqlite", "System Volume Information/x.sqlite", "a/one.sqlite",
        "a/b/two.sqlite", "a/b/c/three.sqlite", "a/b/c/d/four.sqlite"})
    write_bytes(root / name, 1);
  fs::create_symlink(root / "Main.SQLITE", root / "linked.sqlite");
  // This link points back to the root; a walk that followed it would meet the same files again
  // under a/up.
  fs::create_directory_symlink(root, root / "a" / "up");
  // A FIFO carries the right suffix but is not a regular file, so the name alone must not be
  // enough.
  ASSERT_EQ(::mkfifo((root / "x.sqlite").c_str(), 0600), 0);

  // Depth 0 reads the root's own files only. Depth 3 goes down three folders, which reaches
  // a/b/c/three.sqlite but not a/b/c/d/four.sqlite.
  EXPECT_EQ(walked(root, 0), (std::vector<std::string>{"Main.SQLITE"}));
  EXPECT_EQ(walked(root, 3), (std::vector<std::string>{"Main.SQLITE", "a/b/c/three.sqlite", "a/b/two.sqlite",
                                                       "a/one.sqlite"}));
  // A root that does not exist gives an empty list, not an error.
  EXPECT_TRUE(walked(root / "missing", 3).empty());
}

TEST(FindSqliteFiles, AFullListReadsNoMoreFoldersButAReadFolderAddsAllItsFiles) {
  test_support::TempDir dir;
  for (int i = 0; i < 250; ++i) write_bytes(dir.path() / "many" / fmt::format("{}.sqlite", i), 0);
  write_bytes(dir.path() / "later" / "late.sqlite", 0);
  // The list is passed to both calls, so what the first one found counts against the limit in the
  // second. The limit is checked between folders, not files: 250 files from one folder stay, then
  // late.sqlite is not added.
  std::vector<fs::path> list;
  find_sqlite_files(dir.path() / "many", 0, list);
  EXPECT_EQ(list.size(), 250u);
  find_sqlite_files(dir.path() / "later", 0, list);
  EXPECT_EQ(list.size(), 250u);
}

TEST(ConnectedDrives, AreTheVolumeFoldersOfTheMediaRootsForThisUser) {
  test_support::FakeVolumes volumes;
  // Expected are media/<user>/<volume> and mnt/<volume>. The other mounts each break one rule:
  // another user's folder, the user folder itself, a mount nested too deep, and one outside both
  // roots.
  auto vol = volumes.mount(volumes.media() / "ann" / "SFX");
  volumes.mount(volumes.media() / "bob" / "Theirs");
  volumes.mount(volumes.media() / "ann");
  auto backup = volumes.mount(volumes.mnt() / "Backup");
  volumes.mount(volumes.mnt() / "Backup" / "nested");
  volumes.mount(volumes.root() / "elsewhere");
  platform::DriveLayer drives(volumes.environment());
  EXPECT_EQ(drives.connected_drives("ann"), (std::vector<std::string>{vol.string(), backup.string()}));
}

class DatabaseFactsTest : public ::testing::Test {
 protected:
  test_support::TempDir dir;
};

TEST_F(DatabaseFactsTest, SizeTimeCountAndWhatIsNotASoundminerDatabase) {
  fs::path main = dir.path() / "Main.old.sqlite";
  {
    test_support::SoundminerDatabase db(main);
    db.add("/SFX/a.wav");
    db.add("/SFX/b.wav");
  }
  McpJson facts = database_facts(main);
  EXPECT_EQ(facts["is_soundminer_database"], true);
  EXPECT_EQ(facts["records"], 2);
  // Only the last extension is removed from the name.
  EXPECT_EQ(facts["name"], "Main.old");
  EXPECT_EQ(facts["path"], main.string());
  std::string modified = facts["modified"].get<std::string>();
  std::string shape = modified;
  // Each digit becomes 9, so the layout of the time can be checked without knowing the time. The
  // cast is needed because isdigit is undefined for negative char values.
  for (char& c : shape) c = std::isdigit(static_cast<unsigned char>(c)) ? '9' : c;
  EXPECT_EQ(shape, "9999-99-99 99:99") << modified;

  { test_support::SoundminerDatabase empty(dir.path() / "Empty.sqlite"); }
  // A database without rows reports 0 records, unlike a file that is no Soundminer database, which
  // reports null.
  EXPECT_EQ(database_facts(dir.path() / "Empty.sqlite")["records"], 0);
  EXPECT_EQ(database_facts(dir.path() / "Empty.sqlite")["is_soundminer_database"], true);

  sqlite::Connection::open(dir.path() / "Other.sqlite", {.create = true})->exec("CREATE TABLE t (x)");
  // Sizes are in millions of bytes, rounded to one decimal with halves going up: 50,000 is 0.05
  // and gives 0.1, 49,999 gives 0.0, and 1,250,000 is 1.25 and gives 1.3.
  write_bytes(dir.path() / "Tenth.sqlite", 50'000);
  write_bytes(dir.path() / "Zero.sqlite", 0);
  write_bytes(dir.path() / "Under.sqlite", 49'999);
  write_bytes(dir.path() / "Rounded.sqlite", 1'250'000);
  struct Case {
    const char* name;
    const char* size_mb;
  };
  // Other.sqlite is a valid database without the expected table. Its size is left unchecked
  // because SQLite decides it.
  for (const Case& c :
       {Case{"Other.sqlite", nullptr}, Case{"Tenth.sqlite", "0.1"}, Case{"Zero.sqlite", "0.0"},
        Case{"Under.sqlite", "0.0"}, Case{"Rounded.sqlite", "1.3"}}) {
    McpJson other = database_facts(dir.path() / c.name);
    EXPECT_EQ(other["is_soundminer_database"], false) << c.name;
    EXPECT_TRUE(other["records"].is_null()) << c.name;
    if (c.size_mb) {
      EXPECT_EQ(other["size_mb"].dump(), c.size_mb) << c.name;
    }
  }

  McpJson gone = database_facts(dir.path() / "gone.sqlite");
  // A missing file still yields the full set of keys, with null for what could not be read. The
  // doubled braces are fmt's escape for literal ones.
  EXPECT_EQ(gone.dump(), fmt::format(R"({{"is_soundminer_database":false,"modified":null,"name":"gone",)"
                                     R"("path":"{}","records":null,"size_mb":null}})",
                                     (dir.path() / "gone.sqlite").string()));
  EXPECT_FALSE(fs::exists(dir.path() / "gone.sqlite"));
}

TEST_F(DatabaseFactsTest, TheComparePoolOpensOnlyRegularFiles) {
  ASSERT_EQ(::mkfifo((dir.path() / "x.sqlite").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder.sqlite");
  // Opening a FIFO for reading normally waits for a writer, so the file type has to be settled
  // without such an open.
  auto fifo = open_compare_pool(dir.path() / "x.sqlite");  // must not block
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "Not a regular file");
  EXPECT_FALSE(open_compare_pool(dir.path() / "folder.sqlite"));
  EXPECT_EQ(database_facts(dir.path() / "x.sqlite")["records"], nullptr);
}

// A temporary folder whose path holds no "velmara", which the listing filters out of the folder's list.
class PlainTempDir {
 public:
  PlainTempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer; the path is
    // copied from that buffer before the string goes away.
    std::string pattern = (fs::temp_directory_path() / "sm-listing-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~PlainTempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(ListDatabases, FiltersTakenPathsAndCapsTheDriveCandidates) {
  PlainTempDir dir;
  const fs::path folder = dir.path() / "SoundminerV6" / "Databases";
  const fs::path drive = dir.path() / "drive";
  fs::create_directories(folder);
  fs::create_directories(drive / "Libraries");
  for (const char* name : {"Main.sqlite", "velmara-Main.sqlite"}) {
    test_support::SoundminerDatabase db(folder / name);
  }
  write_bytes(folder / "Plain.sqlite", 10);  // no database: listed in the folder, dropped on a drive
  // Two more than the cap of 60, and real databases, so the cap alone can explain the two that are
  // missing.
  for (int i = 0; i < 62; ++i) {
    test_support::SoundminerDatabase db(drive / "Libraries" / fmt::format("velmara {:02}.sqlite", i));
  }

  McpJson recent = McpJson::array({McpJson{{"name", "Main"}, {"path", (folder / "Main.sqlite").string()}}});
  McpJson answer = list_databases_in(ListingPlaces{folder, {drive}}, true, recent);
  // The recent list is passed through unchanged. Main also stays in the folder's list below, so
  // being recent does not hide a file there.
  EXPECT_EQ(answer["recent"], recent);
  std::vector<std::string> in_folder;
  for (const McpJson& facts : answer["soundminer_folder"]) in_folder.push_back(facts["name"]);
  std::sort(in_folder.begin(), in_folder.end());
  EXPECT_EQ(in_folder, (std::vector<std::string>{"Main", "Plain"}));
  // Only the first 60 candidates are opened; "velmara" filters only the folder's own list.
  ASSERT_EQ(answer["on_drives"].size(), 60u);
  EXPECT_EQ(answer["on_drives"][0]["name"].get<std::string>().rfind("velmara ", 0), 0u);

  // The folder walked as a drive too: every path the folder's list took is left out there.
  McpJson again = list_databases_in(ListingPlaces{folder, {folder}}, true, McpJson::array());
  // velmara-Main.sqlite is absent here too, although the folder's list does not show it: a file
  // hidden by the name filter still counts as taken.
  EXPECT_EQ(again["on_drives"], McpJson::array());

  // Without the drive search the key is absent; with it and no drives, the key holds an empty
  // array.
  EXPECT_FALSE(
      list_databases_in(ListingPlaces{folder, {drive}}, false, McpJson::array()).contains("on_drives"));
  EXPECT_EQ(list_databases_in(ListingPlaces{}, true, McpJson::array()).dump(),
            R"({"on_drives":[],"recent":[],"soundminer_folder":[]})");
}

TEST(SearchDrivesArgument, OnlyJsonTrueSwitchesTheWalkOn) {
  EXPECT_TRUE(search_drives_argument(McpJson{{"search_drives", true}}));
  // The string "true" and the number 1 are not converted, and arguments that are no object count
  // as off.
  for (const McpJson& arguments :
       {McpJson{{"search_drives", false}}, McpJson{{"search_drives", "true"}}, McpJson{{"search_drives", 1}},
        McpJson::object(), McpJson(nullptr), McpJson::array({true})})
    EXPECT_FALSE(search_drives_argument(arguments)) << arguments.dump();
}

}  // namespace
}  // namespace velmara::mcp
