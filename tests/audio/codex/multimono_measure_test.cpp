// The dual-mono measurement mode: the walk, the rows and their number forms, the exit codes.
#include "audio/codex/multimono_measure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "support/audio_files.h"
#include "support/temp_dir.h"

namespace velmara::codex {
namespace {

namespace fs = std::filesystem;
using test_support::Bytes;

// Builds a 48 kHz, 16-bit PCM file in memory. The samples are interleaved, so six values with two
// channels make three frames.
Bytes wav16(uint16_t channels, const std::vector<int16_t>& interleaved) {
  return test_support::riff_image(
      {{"fmt ", test_support::wav_fmt(1, channels, 48000, 16)}, {"data", test_support::pcm16(interleaved)}});
}

std::string read_stream(std::FILE* file) {
  // After writing, the stream stands at its end, so reading must start with a rewind, which also
  // makes the switch from writing to reading valid. The stream stays open and the caller closes
  // it.
  std::rewind(file);
  std::string text;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  return text;
}

// The table fixes the text of each number. The shortest form is written out in full even at 1e21,
// with no exponent, and the two-decimal form keeps the minus sign of a value that rounds to zero.
TEST(MeasureCsvTest, NumberFormsAndQuoting) {
  struct Case {
    double value;
    std::string shortest;
    std::string two;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case& c : std::vector<Case>{{0, "0", "0.00"},
                                         {0.5, "0.5", "0.50"},
                                         {std::ldexp(1.0, -15), "0.000030517578125", "0.00"},
                                         {-0.001, "-0.001", "-0.00"},
                                         {-62.3456, "-62.3456", "-62.35"},
                                         {1e21, "1000000000000000000000", "1000000000000000000000.00"},
                                         {inf, "inf", "inf"},
                                         {-inf, "-inf", "-inf"}}) {
    EXPECT_EQ(shortest_decimal(c.value), c.shortest) << c.value;
    EXPECT_EQ(two_decimals(c.value), c.two) << c.value;
  }
  // NaN has no place in the table because it is not equal to itself; in the two-decimal form it is
  // printed like negative infinity.
  EXPECT_EQ(two_decimals(std::numeric_limits<double>::quiet_NaN()), "-inf");
  EXPECT_EQ(csv_quoted("a\"b,c"), "\"a\"\"b,c\"");
  // The measured columns stay empty and the quoted message takes the last one, so a failed file
  // still lines up with the header.
  EXPECT_EQ(error_row("x.wav", "wav", "bad"), "\"x.wav\",wav,,,,,,,,,,,,\"bad\"");
}

// Of the files created here, three are collected: the copy, the mono file and the unreadable one.
// Only two of them give a row, since the mono file has nothing to compare.
TEST(MeasureCsvTest, FolderGivesHeaderAndRowsInWalkOrder) {
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "sub");
  // The upper-case extension is accepted by the walk and appears as wav in the row, while the path
  // keeps its spelling.
  test_support::write_file(dir.path() / "sub" / "copy.WAV", wav16(2, {1000, 1000, -2000, -2000, 300, 300}));
  test_support::write_file(dir.path() / "sub" / "mono.wav", wav16(1, {1, 2, 3}));
  test_support::write_file(dir.path() / "notes.txt", test_support::text("hello"));
  test_support::write_file(dir.path() / "say \"hi\".wav", test_support::text("not audio at all"));
  // The link leads back to the folder that contains it. A walk that followed it would find the
  // same files again, and the count of three would not hold.
  fs::create_directory_symlink(dir.path(), dir.path() / "sub" / "loop");

  std::vector<fs::path> files;
  collect_audio_files(dir.path(), files);
  ASSERT_EQ(files.size(), 3u);

  std::FILE* out = std::tmpfile();
  // A file that cannot be decoded becomes a row with a message and does not change the exit code.
  ASSERT_EQ(run_measure_dual_mono(dir.path().string(), out), 0);
  std::istringstream lines(read_stream(out));
  std::fclose(out);
  std::string line;
  std::vector<std::string> rows;
  while (std::getline(lines, line)) rows.push_back(line);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], kMeasureCsvHeader);
  std::string copy_row = "\"" + (dir.path() / "sub" / "copy.WAV").string() +
                         "\",wav,2,3,true,0,0.00,false,-inf,-inf,false,false,1,";
  // The quotes in the file name are doubled inside the quoted field. Only the start of this row is
  // fixed, because the text of the decoding error follows.
  std::string bad_prefix = "\"" + dir.path().string() + "/say \"\"hi\"\".wav\",wav,,,,,,,,,,,,\"";
  bool copy_seen = false;
  bool bad_seen = false;
  // The two rows are accepted in either order, so the test does not depend on how the file system
  // lists the folder.
  for (size_t i = 1; i < rows.size(); ++i) {
    copy_seen = copy_seen || rows[i] == copy_row;
    bad_seen = bad_seen || rows[i].rfind(bad_prefix, 0) == 0;
  }
  EXPECT_TRUE(copy_seen) << rows[1] << "\n" << rows[2];
  EXPECT_TRUE(bad_seen) << rows[1] << "\n" << rows[2];
}

TEST(MeasureCsvTest, OneSideSilentRowAndMissingFolder) {
  test_support::TempDir dir;
  // The left side is silent in all three frames. The level difference is then infinite, and the
  // last filled field is 2 for the second channel, where the copy row above has 1.
  test_support::write_file(dir.path() / "a.wav", wav16(2, {0, 1000, 0, -1000, 0, 500}));
  std::atomic<uint64_t> counter{0};
  auto row = measure_dual_mono_row(dir.path() / "a.wav", counter, 1);
  ASSERT_TRUE(row);
  EXPECT_NE(row->find(",wav,2,3,false,"), std::string::npos);
  EXPECT_NE(row->find(",inf,false,"), std::string::npos);
  EXPECT_TRUE(row->ends_with(",false,true,2,")) << *row;
  // Measuring one file moves the shared counter by one.
  EXPECT_EQ(counter.load(), 1u);

  std::FILE* out = std::tmpfile();
  // A folder that does not exist still gives the header and exit code 0, the same as a folder
  // without audio.
  EXPECT_EQ(run_measure_dual_mono((dir.path() / "absent").string(), out), 0);
  EXPECT_EQ(read_stream(out), std::string(kMeasureCsvHeader) + "\n");
  std::fclose(out);
}

TEST(MeasureCsvTest, FailedWriteGivesExitCodeOne) {
  std::FILE* full = std::fopen("/dev/full", "w");
  // Writes to this Linux device fail as if the disk were full. The folder is empty, so the header
  // is the only output, and such a short text sits in the stdio buffer until it is flushed; the
  // failure can be noticed only if the flush is checked as well.
  ASSERT_NE(full, nullptr);
  test_support::TempDir dir;
  EXPECT_EQ(run_measure_dual_mono(dir.path().string(), full), 1);
  std::fclose(full);
}

}  // namespace
}  // namespace velmara::codex
