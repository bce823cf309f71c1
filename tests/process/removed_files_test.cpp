// The removed files as the disk holds them: what is acted on and whose saved data may be
// forgotten, whichever Unicode spelling the removed record carries.
#include "process/removed_files.h"

#include <gtest/gtest.h>

#include "process/process_fixture.h"
#include "support/temp_dir.h"

namespace velmara::process {
namespace {

namespace fs = std::filesystem;

TEST(RemovedFilesTest, ARecordSpelledOtherwiseActsOnTheFileFoundAndKeepsItsSavedDataWhenItStays) {
  test_support::TempDir dir;
  const fs::path on_disk = dir.path() / "Cafe\u0301.wav";  // NFD, as a Mac copy names it
  testing::write_text(on_disk, "audio");
  const std::string stored = (dir.path() / "Caf\u00e9.wav").string();  // NFC, as Soundminer writes it
  RemovedFiles files = expand_removed_files({stored}, rewrite::TrashFile{});
  EXPECT_EQ(files.expanded, std::vector<std::string>{on_disk.string()});
  ASSERT_EQ(files.facts.size(), 1u);
  EXPECT_EQ(files.facts[0].error, 0);
  EXPECT_EQ(files.forget, std::vector<std::string>{on_disk.string()});
  // A staying record keeps the file: its saved data is not forgotten either.
  leave_out_kept_files(files, {{on_disk.string(), KeptReason::in_use}});
  EXPECT_TRUE(files.expanded.empty());
  EXPECT_TRUE(files.forget.empty());
  EXPECT_EQ(files.kept, (std::vector<KeptFile>{{on_disk.string(), "a remaining record still uses it"}}));
}

}  // namespace
}  // namespace velmara::process
