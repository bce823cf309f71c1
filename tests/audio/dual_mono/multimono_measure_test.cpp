// The dual-mono measurement mode: the walk, the rows and their number forms, the exit codes.
#include "audio/dual_mono/multimono_measure.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "audio/codecs/wav.h"
#include "support/audio_files.h"
#include "support/shrinking_file.h"
#include "support/temp_dir.h"

namespace velmara::dual_mono {
namespace {

// The fourteen columns every row must fill. The last, error, is empty on a measured row, which
// therefore ends in a comma. The tests match rows by position and by their endings, so adding or
// moving a column breaks the expected tails below, not just this string.
constexpr std::string_view kCsvHeader =
    ""
    "path,format,channels,frames,bit_identical,max_abs_diff,level_diff_db,inverted,worst_residual_db,mean_"
    "residual_db,stopped_early,one_side_silent,keep_channel,error";

namespace fs = std::filesystem;
using test_support::Bytes;

// Builds a whole WAV file in memory: format tag 1 is integer PCM, at 48 kHz and 16 bits. Samples
// alternate by channel, so a stereo list of six values makes three frames.
Bytes wav16(uint16_t channels, const std::vector<int16_t>& interleaved) {
  return test_support::riff_image(
      {{"fmt ", test_support::wav_fmt(1, channels, 48000, 16)}, {"data", test_support::pcm16(interleaved)}});
}

// Rewinds first, because the stream was just written and C requires a reposition between writing
// and reading. The stream stays open, so the caller still has to close it.
std::string read_stream(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  return text;
}

TEST(MeasureCsvTest, NumberFormsAndQuoting) {
  struct Case {
    double value;
    std::string shortest;
    std::string two;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The edge cases of the two number forms. 2^-15 is one step of a 16-bit sample and must print
  // all its digits, and 1e21 is where many formatters switch to an exponent. In the two-decimal
  // form -0.001 rounds to zero but keeps its sign.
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
  // NaN shares the text of negative infinity, so no "nan" can reach the CSV through this form.
  EXPECT_EQ(two_decimals(std::numeric_limits<double>::quiet_NaN()), "-inf");
  EXPECT_EQ(csv_quoted("a\"b,c"), "\"a\"\"b,c\"");
  // Eleven empty fields stand between the format and the quoted error, for channels through
  // keep_channel, so an error row has the same fourteen columns as a measured one.
  EXPECT_EQ(error_row("x.wav", "wav", "bad"), "\"x.wav\",wav,,,,,,,,,,,,\"bad\"");
}

TEST(MeasureCsvTest, FolderGivesHeaderAndRowsInWalkOrder) {
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "sub");
  test_support::write_file(dir.path() / "sub" / "copy.WAV", wav16(2, {1000, 1000, -2000, -2000, 300, 300}));
  test_support::write_file(dir.path() / "sub" / "mono.wav", wav16(1, {1, 2, 3}));
  test_support::write_file(dir.path() / "notes.txt", test_support::text("hello"));
  test_support::write_file(dir.path() / "say \"hi\".wav", test_support::text("not audio at all"));
  // The link points back at the folder that contains it, so a walk that followed it would find the
  // same files again at ever deeper paths.
  fs::create_directory_symlink(dir.path(), dir.path() / "sub" / "loop");

  std::vector<fs::path> files;
  collect_audio_files(dir.path(), files);
  // copy.WAV counts despite its upper-case extension, and so does the file of plain text named
  // .wav, since the walk goes by extension. notes.txt is left out.
  ASSERT_EQ(files.size(), 3u);

  std::FILE* out = std::tmpfile();
  ASSERT_EQ(run_measure_dual_mono(dir.path().string(), out), 0);
  std::istringstream lines(read_stream(out));
  std::fclose(out);
  std::string line;
  std::vector<std::string> rows;
  while (std::getline(lines, line)) rows.push_back(line);
  // One line fewer than header plus three files: the mono file is walked but gives no row, while
  // the unreadable one gives an error row.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], kCsvHeader);
  // Three identical frames: no difference, a level difference of 0.00 dB, residuals of -inf
  // because nothing remains after subtraction, and channel 1 kept. The final comma leaves the
  // error empty.
  std::string copy_row = "\"" + (dir.path() / "sub" / "copy.WAV").string() +
                         "\",wav,2,3,true,0,0.00,false,-inf,-inf,false,false,1,";
  // The quotes in the file name are doubled inside the quoted path. The match stops at the error's
  // opening quote, so the message itself is free to vary.
  std::string bad_prefix = "\"" + dir.path().string() + "/say \"\"hi\"\".wav\",wav,,,,,,,,,,,,\"";
  bool copy_seen = false;
  bool bad_seen = false;
  // Either row may come first, because the order in which a directory lists its entries is
  // unspecified.
  for (size_t i = 1; i < rows.size(); ++i) {
    copy_seen = copy_seen || rows[i] == copy_row;
    bad_seen = bad_seen || rows[i].rfind(bad_prefix, 0) == 0;
  }
  EXPECT_TRUE(copy_seen) << rows[1] << "\n" << rows[2];
  EXPECT_TRUE(bad_seen) << rows[1] << "\n" << rows[2];
}

// Files start most work first, a window at a time, yet the rows keep the walk's order, with one
// worker or many, across more than the windows the walk may run ahead.
TEST(MeasureCsvTest, RowsKeepTheWalkOrderWhateverOrderTheFilesStartIn) {
  test_support::TempDir dir;
  for (int i = 0; i < 700; ++i) {
    // Lengths run from 1 to 500 frames and jump about: file 13 has 481 frames, file 14 has 19.
    // Starting the largest first therefore differs greatly from the walk's order, and rows written
    // as they finish would come out shuffled.
    const std::vector<int16_t> frames(2 * static_cast<size_t>(1 + (i * 37) % 500), static_cast<int16_t>(i));
    test_support::write_file(dir.path() / fmt::format("f{}.wav", i), wav16(2, frames));
  }
  std::vector<fs::path> files;
  collect_audio_files(dir.path(), files);
  ASSERT_EQ(files.size(), 700u);
  for (int threads : {1, 8}) {
    // The limit lasts as long as this object, so each pass of the loop runs under its own thread
    // count and the old limit is gone before the next one is set.
    tbb::global_control workers(tbb::global_control::max_allowed_parallelism, threads);
    std::FILE* out = std::tmpfile();
    ASSERT_EQ(run_measure_dual_mono(dir.path().string(), out), 0);
    std::istringstream lines(read_stream(out));
    std::fclose(out);
    std::string line;
    std::getline(lines, line);
    // The expected order comes from a separate walk of the same unchanged folder. Comparing line
    // by line catches a swapped, missing or repeated row at the first place it happens.
    for (const fs::path& file : files) {
      ASSERT_TRUE(std::getline(lines, line)) << threads;
      ASSERT_EQ(line.rfind(csv_quoted(file.string()) + ",wav,2,", 0), 0u) << threads << ": " << line;
    }
    // No line may be left after the last file, which rules out extra rows.
    EXPECT_FALSE(std::getline(lines, line)) << threads;
  }
}

TEST(MeasureCsvTest, OneSideSilentRowAndMissingFolder) {
  test_support::TempDir dir;
  // The first channel is all zeros and the second is not, so the row has to choose channel 2.
  test_support::write_file(dir.path() / "a.wav", wav16(2, {0, 1000, 0, -1000, 0, 500}));
  std::atomic<uint64_t> counter{0};
  auto row = measure_dual_mono_row(dir.path() / "a.wav", counter, 1);
  ASSERT_TRUE(row);
  EXPECT_NE(row->find(",wav,2,3,false,"), std::string::npos);
  // Against a silent first channel the level difference is infinite, and it is written as "inf"
  // with inverted false.
  EXPECT_NE(row->find(",inf,false,"), std::string::npos);
  // Read from the end: an empty error, channel 2 to keep, one side silent, and no early stop.
  EXPECT_TRUE(row->ends_with(",false,true,2,")) << *row;
  EXPECT_EQ(counter.load(), 1u);

  std::FILE* out = std::tmpfile();
  // A folder that doesn't exist counts as an empty one: the header is still written and the exit
  // code is 0.
  EXPECT_EQ(run_measure_dual_mono((dir.path() / "absent").string(), out), 0);
  EXPECT_EQ(read_stream(out), std::string(kCsvHeader) + "\n");
  std::fclose(out);
}

TEST(MeasureCsvTest, FailedWriteGivesExitCodeOne) {
  // On Linux, writes to this device fail as if the disk were full. The folder is empty, so the
  // header is all there is to write. It fits in the stream's buffer, so the failure may not show
  // until a flush, and the exit code must still report it.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  test_support::TempDir dir;
  EXPECT_EQ(run_measure_dual_mono(dir.path().string(), full), 1);
  std::fclose(full);
}

// The process's peak resident memory above what was resident when the peak was last reset
// (VmHWM after writing 5 to clear_refs), in MiB.
class PeakMemory {
 public:
  // The peak is reset before the baseline is read. The temporary stream closes at the end of its
  // statement, so the "5" has reached the kernel by the time the status file is opened.
  void reset() {
    std::ofstream("/proc/self/clear_refs") << "5";
    start_kib_ = status_kib("VmRSS:");
  }
  double above_start_mib() const { return static_cast<double>(status_kib("VmHWM:") - start_kib_) / 1024.0; }

 private:
  // Finds the line that starts with the key, such as "VmRSS:   12345 kB", and parses what follows:
  // stoll skips the blanks and stops at the unit. A missing key gives 0.
  static int64_t status_kib(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
    return 0;
  }
  int64_t start_kib_ = 0;
};

// Like wav16 but with a free sample rate, which the 1 Hz case needs.
Bytes wav16_at(uint16_t channels, uint32_t rate, const std::vector<int16_t>& interleaved) {
  return test_support::riff_image(
      {{"fmt ", test_support::wav_fmt(1, channels, rate, 16)}, {"data", test_support::pcm16(interleaved)}});
}

// A linear congruential generator whose unsigned arithmetic wraps at 2^32, so a given seed yields
// the same samples on every run. The upper 16 bits are used because the low bits of such a
// generator repeat after short periods. From seed 0 the first state is 1013904223, giving the
// sample 15470.
std::vector<int16_t> noise16(size_t count, uint32_t seed) {
  std::vector<int16_t> samples(count);
  for (auto& sample : samples) {
    seed = seed * 1664525u + 1013904223u;
    sample = static_cast<int16_t>(seed >> 16);
  }
  return samples;
}

// 16-bit stereo samples reach the meter as stored, little-endian in a WAV file and big-endian in
// an AIFF file; the row is the one the same samples give as 32-bit floats, for a copy, a scaled
// copy, a close copy, an inverted copy and one whose second half differs.
TEST(MeasureCsvTest, StoredSixteenBitStereoGivesTheRowOfTheSameFloats) {
  test_support::TempDir dir;
  const size_t frames = 20000;
  std::vector<int16_t> left(frames);
  for (size_t i = 0; i < frames; ++i)
    left[i] = static_cast<int16_t>(20000 * std::sin(0.003 * i) + (i * 7) % 301);
  struct Case {
    const char* name;
    int16_t (*right)(int16_t sample, size_t frame);
  };
  // The lambdas capture nothing, so they convert to the plain function pointer in Case. The left
  // channel stays roughly within -20000 to 20300, so negating it or adding 2 can't overflow 16
  // bits. "late" matches for 12000 of the 20000 frames, then diverges.
  const std::vector<Case> cases = {
      {"copy", [](int16_t s, size_t) { return s; }},
      {"half", [](int16_t s, size_t) { return static_cast<int16_t>(s / 2); }},
      {"close", [](int16_t s, size_t f) { return static_cast<int16_t>(f % 11 == 0 ? s + 2 : s); }},
      {"inverted", [](int16_t s, size_t) { return static_cast<int16_t>(-s); }},
      {"late", [](int16_t s, size_t f) { return static_cast<int16_t>(f < 12000 ? s : s / 3 + 900); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> interleaved;
    Bytes floats;
    for (size_t f = 0; f < frames; ++f)
      for (int16_t sample : {left[f], c.right(left[f], f)}) {
        interleaved.push_back(sample);
        // Dividing by 32768 is exact: a 16-bit integer fits a float's mantissa and the divisor is
        // a power of two. That is why the rows can be compared as text, with no tolerance. For
        // example, -16384 becomes -0.5, bits 0xBF000000, stored below as 00 00 00 BF.
        const auto bits = std::bit_cast<uint32_t>(static_cast<float>(sample) / 32768.0f);
        for (int b = 0; b < 4; ++b) floats.push_back(static_cast<uint8_t>(bits >> (8 * b)));
      }
    const fs::path wav = dir.path() / (std::string(c.name) + ".wav");
    const fs::path aif = dir.path() / (std::string(c.name) + ".aif");
    const fs::path as_floats = dir.path() / (std::string(c.name) + "_float.wav");
    test_support::write_file(wav, wav16(2, interleaved));
    test_support::write_file(
        aif, test_support::form_image(
                 {{"COMM", test_support::aiff_comm(2, frames, 16, 48000)},
                  {"SSND", test_support::aiff_ssnd(test_support::pcm16(interleaved, true))}}));
    test_support::write_file(
        as_floats,
        test_support::riff_image({{"fmt ", test_support::wav_fmt(3, 2, 48000, 32)}, {"data", floats}}));
    std::atomic<uint64_t> counter{0};
    // Checks and removes the path and format, which differ between the three files, so that what
    // remains can be compared directly.
    auto fields = [&](const fs::path& path) {
      const std::optional<std::string> row = measure_dual_mono_row(path, counter, 3);
      EXPECT_TRUE(row);
      const std::string head = csv_quoted(path.string()) + "," + path.extension().string().substr(1) + ",";
      EXPECT_EQ(row.value_or("").rfind(head, 0), 0u) << row.value_or("");
      return row.value_or("").substr(head.size());
    };
    const std::string expected = fields(as_floats);
    // Guards the comparison itself: without it, three files failing with the same error would also
    // count as equal.
    EXPECT_TRUE(expected.rfind("2,", 0) == 0 && expected.ends_with(",")) << expected;
    EXPECT_EQ(fields(wav), expected);
    EXPECT_EQ(fields(aif), expected);
  }
}

// Inputs that once took gigabytes, crashed or hung the run: each gives its row (or none) with a
// small, fixed peak of memory whatever the audio's length or rate.
TEST(MeasureHostileInputs, EachGivesItsRowWithBoundedMemory) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "library";
  fs::create_directories(root);
  fs::create_directories(dir.path() / "outside");

  // STREAMINFO alone, claiming 2^36 - 1 samples.
  Bytes lying = {'f', 'L', 'a', 'C', 0x80, 0,    0,    34,   0x10, 0,    0x10, 0,    0,
                 0,   0,   0,   0,   0,    0x0A, 0xC4, 0x42, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Fills up the 42 bytes of a marker, a block header and a 34-byte STREAMINFO. No audio frame
  // follows, so the claimed 68719476735 samples meet zero decoded ones.
  lying.resize(42, 0);
  test_support::write_file(root / "lying.flac", lying);
  // 62 s of 8-channel digital silence in 65535-frame blocks: a few hundred bytes of FLAC.
  test_support::run_command(
      "sox -D -n -r 48000 -c 8 -b 16 -t wav - trim 0 62 2>/dev/null | flac -s --lax "
      "--no-padding --blocksize=65535 -o '" +
      (root / "silent.flac").string() + "' - 2>&1");
  // Stops here if the external tools produced no file, rather than failing later with a confusing
  // row.
  ASSERT_TRUE(fs::exists(root / "silent.flac"));
  // Two million frames at 1 Hz: one meter block per frame.
  std::vector<int16_t> slow(4'000'000);
  // Halving the index gives both samples of a frame the same value, so the channels are identical
  // and the meter has no difference to stop on.
  for (size_t i = 0; i < slow.size(); ++i) slow[i] = static_cast<int16_t>((i / 2) % 20000);
  test_support::write_file(root / "one_hertz.wav", wav16_at(2, 1, slow));
  // A data chunk that claims more bytes than the file holds.
  Bytes cut = wav16(2, noise16(2000, 7));
  // Cuts inside the sample data: the header still announces 4000 bytes of samples, but about half
  // of them are there.
  cut.resize(cut.size() / 2);
  test_support::write_file(root / "cut.wav", cut);
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here, so
  // it has to be recognised by its type before such an open.
  ASSERT_EQ(::mkfifo((root / "pipe.wav").c_str(), 0600), 0);
  fs::create_symlink(root / "gone.wav", root / "dangling.wav");
  // Each link names the other, so resolving either one never reaches a file.
  fs::create_symlink(root / "loop_b.wav", root / "loop_a.wav");
  fs::create_symlink(root / "loop_a.wav", root / "loop_b.wav");
  test_support::write_file(dir.path() / "outside" / "real.wav", wav16(2, {1, 1, 2, 2}));
  fs::create_symlink(dir.path() / "outside" / "real.wav", root / "out.wav");
  fs::create_directory_symlink(dir.path() / "outside", root / "out_folder");

  struct Case {
    std::string name;
    std::string row_tail;  // what the row ends with after the quoted path
  };
  // Measured rows end with an empty error, failed ones with a quoted message after eleven empty
  // fields. silent.flac has 62 × 48000 = 2976000 frames.
  const std::vector<Case> cases = {
      {"lying.flac", ",flac,,,,,,,,,,,,\"FLAC decoding error: decoded 0 of 68719476735 samples\""},
      {"silent.flac", ",flac,8,2976000,true,0,0.00,false,-inf,-inf,false,false,1,"},
      {"one_hertz.wav", ",wav,2,2000000,true,0,0.00,false,-inf,-inf,false,false,1,"},
      {"cut.wav", ",wav,,,,,,,,,,,,\"failed to fill whole buffer\""},
      {"pipe.wav", ",wav,,,,,,,,,,,,\"Not a regular file\""},
      {"dangling.wav", std::string(",wav,,,,,,,,,,,,\"") + kDanglingSymbolicLink + "\""},
      {"loop_a.wav", ",wav,,,,,,,,,,,,\"Symbolic link loop: too many levels of links\""},
  };
  PeakMemory peak;
  for (const Case& c : cases) {
    std::atomic<uint64_t> counter{0};
    // Reset right before the call, so that memory the test still holds, such as the four million
    // samples above, belongs to the baseline and not to the measurement.
    peak.reset();
    auto row = measure_dual_mono_row(root / c.name, counter, 1);
    const double used = peak.above_start_mib();
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(*row, "\"" + (root / c.name).string() + "\"" + c.row_tail);
    // Low enough to catch decoding a whole file at once: silent.flac as 32-bit floats would take
    // 2976000 × 8 × 4 bytes, about 91 MiB.
    EXPECT_LT(used, 48.0) << c.name;
  }

  // The walk lists every case and follows neither link out of the folder.
  std::vector<fs::path> files;
  collect_audio_files(root, files);
  std::vector<std::string> names;
  for (const auto& file : files) names.push_back(file.filename().string());
  // Sorted because directory order is unspecified. The comparison then checks that broken and
  // looping links are listed, while out.wav and the linked folder's real.wav are not.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cut.wav", "dangling.wav", "loop_a.wav", "loop_b.wav",
                                             "lying.flac", "one_hertz.wav", "pipe.wav", "silent.flac"}));
}

// Files of many channels on many threads: every job's samples belong to that job, so the rows
// are the same on every run.
TEST(MeasureHostileInputs, ManyChannelFilesOnEightThreadsGiveOneResult) {
  test_support::TempDir dir;
  for (uint32_t i = 0; i < 12; ++i) {
    // The file's index is its seed, so the files hold different noise and samples leaking from one
    // job into another would change a row.
    std::vector<int16_t> samples = noise16(6 * 20000, i);
    for (size_t f = 0; f < samples.size(); f += 6) samples[f + 1] = samples[f];  // channel 2 copies channel 1
    test_support::write_file(dir.path() / fmt::format("six_{:02}.wav", i), wav16(6, samples));
  }
  // Lives to the end of the test, so all twenty runs share the same limit.
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 8);
  std::string first;
  for (int run = 0; run < 20; ++run) {
    std::FILE* out = std::tmpfile();
    ASSERT_EQ(run_measure_dual_mono(dir.path().string(), out), 0);
    const std::string csv = read_stream(out);
    std::fclose(out);
    if (run == 0) {
      first = csv;
      // Thirteen line ends: the header and one row for each of the twelve files.
      EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 13);
      EXPECT_EQ(csv.find("e+"), std::string::npos) << csv;
    }
    // A race may show up in few runs, hence the repeats, each compared byte for byte with the
    // first.
    ASSERT_EQ(csv, first) << "run " << run;
  }
}

// A file that shrinks after it was opened: the next read fails with an error, never a fault.
TEST(MeasureHostileInputs, FileShrinkingWhileReadFailsTheRead) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "shrinking.wav";
  test_support::write_file(path, wav16(2, noise16(2 * 400'000, 3)));
  auto source = codecs::wav_codec().stream_file(path);
  ASSERT_TRUE(source) << source.error().message;
  std::vector<float> piece;
  // The first read must both succeed and deliver samples, which shows the file was open and
  // streaming before it is cut.
  ASSERT_TRUE((*source)->read(piece).value_or(false));
  fs::resize_file(path, 100'000);
  Result<bool> more = true;
  while (more && *more) more = (*source)->read(piece);
  // The loop also ends on a normal end of stream, but that leaves a successful result and fails
  // here. A shortened file must not pass for a complete one.
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().message, "failed to fill whole buffer");
}

// Another program cuts a file while the mode measures it: in every format the file's row carries
// the read's error and the mode goes on to the next file.
TEST(MeasureHostileInputs, AFileCutWhileMeasuredGetsItsErrorRow) {
  test_support::TempDir dir;
  const auto at = [&](const char* name) { return "'" + (dir.path() / name).string() + "'"; };
  // One mono noise track is copied to both channels, so they are identical and the meter has no
  // reason to stop early. The other formats are made from that same stereo file.
  const std::string make = "sox -n -r 48000 -c 1 -b 16 " + at("mono.wav") +
                           " synth 6 whitenoise vol 0.3 && sox " + at("mono.wav") + " " + at("a.wav") +
                           " channels 2 && sox " + at("a.wav") + " " + at("a.aif") + " && flac -s -o " +
                           at("a.flac") + " " + at("a.wav") + " && wavpack -q " + at("a.wav") + " -o " +
                           at("a.wv");
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  fs::remove(dir.path() / "mono.wav");

  using test_support::Cut;
  struct Case {
    const char* name;
    Cut cut;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a.wav", Cut::to_nothing, "failed to fill whole buffer"},
      {"a.wav", Cut::into_the_header, "failed to fill whole buffer"},
      {"a.wav", Cut::midway, "failed to fill whole buffer"},
      {"a.aif", Cut::into_the_header, "failed to fill whole buffer"},
      {"a.aif", Cut::midway, "failed to fill whole buffer"},
      {"a.flac", Cut::to_nothing, "FLAC decoding error: failed to fill whole buffer"},
      {"a.flac", Cut::midway, "FLAC decoding error: failed to fill whole buffer"},
      {"a.wv", Cut::into_the_header, "Failed to open WavPack file: failed to fill whole buffer"},
      {"a.wv", Cut::midway, "WavPack decoding error: failed to fill whole buffer"},
  };
  std::atomic<uint64_t> counter{0};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} cut {}", c.name, static_cast<int>(c.cut)));
    const fs::path path = dir.path() / c.name;
    // Several cases cut the same file, so its bytes are kept here and written back after each cut.
    const Bytes whole = test_support::read_file(path);
    {
      // The inner scope ends the shrinking helper before the file is restored and measured again.
      test_support::ShrinkWhileRead shrink(path, c.cut);
      auto row = measure_dual_mono_row(path, counter, cases.size());
      // Without this check, a cut that never took place would look like a fault in the reported
      // row.
      EXPECT_TRUE(shrink.happened());
      ASSERT_TRUE(row);
      EXPECT_EQ(*row, error_row(path.string(), path.extension().string().substr(1), c.error));
    }
    test_support::write_file(path, whole);
    auto measured = measure_dual_mono_row(path, counter, cases.size());
    ASSERT_TRUE(measured);
    // The restored file measures normally, 6 s × 48000 = 288000 identical frames, so the failed
    // read left nothing behind that affects the next one.
    EXPECT_NE(measured->find(",2,288000,true,"), std::string::npos) << *measured;
  }
}

// A stereo file whose channels differ stops the meter at its first loud block, yet the rest of
// the file is still read: cut halfway, it gives its error row as a whole decode would, in every
// format, and so does a mono file, which the meter never takes.
TEST(MeasureHostileInputs, AFileCutPastTheEarlyStopGivesItsErrorRow) {
  test_support::TempDir dir;
  const auto at = [&](const std::string& name) { return "'" + (dir.path() / name).string() + "'"; };
  // Two separate noise generators, one per channel, make the stereo sides differ, which triggers
  // the early stop. The mono files come from a single generator. -R makes sox's random numbers
  // repeatable.
  const std::string make = "sox -R -D -n -r 48000 -b 16 -c 2 " + at("a.wav") +
                           " synth 6 pinknoise pinknoise vol 0.4 && sox " + at("a.wav") + " " + at("a.aif") +
                           " && flac -s -o " + at("a.flac") + " " + at("a.wav") + " && wavpack -q " +
                           at("a.wav") + " -o " + at("a.wv") + " && sox -R -D -n -r 48000 -b 16 -c 1 " +
                           at("mono.wav") + " synth 6 pinknoise vol 0.4 && flac -s -o " + at("mono.flac") +
                           " " + at("mono.wav") + " && wavpack -q " + at("mono.wav") + " -o " + at("mono.wv");
  ASSERT_EQ(std::system(make.c_str()), 0) << make;

  struct Case {
    const char* name;
    std::string error;  // how the error row's text starts
  };
  const std::vector<Case> cases = {
      {"a.flac", "FLAC decoding error: "},         {"a.wv", "WavPack decoding error: "},
      {"a.wav", "failed to fill whole buffer"},    {"a.aif", "failed to fill whole buffer"},
      {"mono.wav", "failed to fill whole buffer"}, {"mono.flac", "FLAC decoding error: "},
      {"mono.wv", "WavPack decoding error: "},
  };
  std::atomic<uint64_t> counter{0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / c.name;
    // Measured before the cut to show that the stereo file really does stop early. For a mono file
    // this result isn't checked, since such a file gives no row while it can be read.
    const std::optional<std::string> whole = measure_dual_mono_row(path, counter, cases.size());
    fs::resize_file(path, fs::file_size(path) / 2);
    const std::optional<std::string> cut = measure_dual_mono_row(path, counter, cases.size());
    ASSERT_TRUE(cut);
    if (!std::string_view(c.name).starts_with("mono")) {
      ASSERT_TRUE(whole);
      // Reads as stopped early, no silent side, keep channel 1, no error.
      EXPECT_TRUE(whole->ends_with(",true,false,1,")) << "stopped early: " << *whole;
    }
    const std::string row = error_row(path.string(), path.extension().string().substr(1), c.error);
    // The expected row's closing quote is dropped so that it matches as a prefix: "FLAC decoding
    // error: " may be followed by whatever detail the decoder reports.
    EXPECT_EQ(cut->rfind(row.substr(0, row.size() - 1), 0), 0u) << *cut;
  }
}

}  // namespace
}  // namespace velmara::dual_mono
