// Staged writing: fresh names beside the destination, whole-file replacement, nothing left over.
#include "audio/codecs/staging.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/codecs/text.h"
#include "audio/codecs/wav.h"
#include "support/audio_files.h"
#include "support/temp_dir.h"

namespace velmara::codecs {
namespace {

using test_support::Bytes;

// Counts the direct entries of a folder, dot files included, so a staged file left behind raises
// the number. What lies inside a subfolder does not count.
size_t entries_in(const std::filesystem::path& folder) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(StagingPath, NamesBesideTheDestinationWithARisingCounter) {
  std::string pid = std::to_string(::getpid());
  auto first = staging_path("/lib/Door.WAV");
  auto second = staging_path("/lib/Door.WAV");
  EXPECT_EQ(first.parent_path(), "/lib");
  // The full name is this prefix, the counter and the extension in its own case, such as
  // .Door.quillon-4321-7.WAV for process 4321.
  auto prefix = ".Door.quillon-" + pid + "-";
  ASSERT_TRUE(first.filename().string().starts_with(prefix));
  auto counter = [&](const std::filesystem::path& p) {
    auto name = p.filename().string();
    // stoull stops at the first character that is not a digit, so the .WAV after the counter does
    // no harm.
    return std::stoull(name.substr(prefix.size()));
  };
  EXPECT_EQ(counter(second), counter(first) + 1);
  EXPECT_TRUE(first.filename().string().ends_with(".WAV"));
  EXPECT_TRUE(staging_path("/lib/a.b.wav").filename().string().starts_with(".a.b.quillon-"));
  // Each call takes one number. If second got 8, the a.b.wav call took 9 and this one takes 10,
  // which is counter(second) + 2; another staging_path call in between would break the sum.
  EXPECT_TRUE(
      staging_path("/lib/noext").filename().string().ends_with("-" + std::to_string(counter(second) + 2)));
  // A bare name stays in the current folder, beside the file it replaces.
  EXPECT_EQ(staging_path("Door.wav").parent_path(), "");
}

// A name of up to NAME_MAX bytes gets a staging name that fits too: the stem gives way, never in
// the middle of a character, and the extension that picks the codec stays. Such a file can then be
// rewritten, where the staged file's creation used to fail with "File name too long".
TEST(StagingPath, FitsNameMaxForTheLongestNames) {
  // Pads the stem until the name fills NAME_MAX. An even length gets one a and turns odd, then
  // two-byte characters keep it odd: Door goes 4, 5, 7 and on to 251, which with .wav makes 255.
  // The tail is thus full of characters that a careless cut would split.
  auto name_of = [](std::string stem, const std::string& extension) {
    while (stem.size() + extension.size() < NAME_MAX) stem += stem.size() % 2 ? "\xc3\xa9" : "a";
    // If the padding overshot, resize may leave the first byte of a character without its second;
    // the loop drops such a byte, known by its two top bits being set.
    stem.resize(NAME_MAX - extension.size());
    while ((static_cast<unsigned char>(stem.back()) & 0xC0) == 0xC0) stem.pop_back();
    return stem + extension;
  };
  test_support::TempDir dir;
  for (const std::string& name : {name_of("Door", ".wav"), name_of("Rain", ".WAV"), name_of("é", ".aif")}) {
    SCOPED_TRACE(name);
    ASSERT_LE(name.size(), size_t{NAME_MAX});
    const std::string staged = staging_path(dir.path() / name).filename().string();
    EXPECT_LE(staged.size(), size_t{NAME_MAX});
    EXPECT_TRUE(is_valid_utf8(staged));
    // Compares bytes, not characters: in the name that starts with é, the fourth byte is the first
    // half of the second é.
    EXPECT_TRUE(staged.starts_with("." + name.substr(0, 4)));
    EXPECT_NE(staged.find(".quillon-" + std::to_string(::getpid()) + "-"), std::string::npos);
    EXPECT_EQ(std::filesystem::path(staged).extension(), std::filesystem::path(name).extension());
  }
  const auto path = dir.path() / name_of("Door", ".wav");
  test_support::write_file(path, Bytes(10, 'x'));
  ASSERT_TRUE(write_bytes_to_path(path, Bytes{'o', 'k'}));
  EXPECT_EQ(test_support::read_file(path), (Bytes{'o', 'k'}));
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(WriteBytesToPath, ReplacesWholeFileKeepingItsMode) {
  test_support::TempDir dir;
  auto path = dir.path() / "settings.json";
  test_support::write_file(path, Bytes(100, 'x'));
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(write_bytes_to_path(path, Bytes{'o', 'k'}));
  EXPECT_EQ(test_support::read_file(path), (Bytes{'o', 'k'}));
  struct stat facts {};
  ::stat(path.c_str(), &facts);
  EXPECT_EQ(facts.st_mode & 0777, 0640u);
  EXPECT_EQ(entries_in(dir.path()), 1u);

  auto fresh = dir.path() / "new.bin";
  ASSERT_TRUE(write_bytes_to_path(fresh, Bytes{1}));
  ::stat(fresh.c_str(), &facts);
  // With no old file to take a mode from, the result is readable and writable by its owner only.
  EXPECT_EQ(facts.st_mode & 0777, 0600u);

  // A destination that cannot be replaced fails and leaves no staging file behind.
  std::filesystem::create_directory(dir.path() / "folder.wav");
  // The entry inside makes the folder non-empty, so no rename can put a file in its place.
  std::filesystem::create_directory(dir.path() / "folder.wav" / "inside");
  EXPECT_FALSE(write_bytes_to_path(dir.path() / "folder.wav", Bytes{1}));
  EXPECT_EQ(entries_in(dir.path()), 3u);
  EXPECT_FALSE(write_bytes_to_path(dir.path() / "missing" / "x.wav", Bytes{1}));
}

TEST(WritePiecesToPath, LargeFilesTakeAppendsAndOverwritesAndFailuresLeaveNothing) {
  // Over the few megabytes after which the staged file is flushed while it is written.
  test_support::TempDir dir;
  auto path = dir.path() / "long.wav";
  test_support::write_file(path, Bytes(10, 'o'));
  const size_t piece = size_t{1} << 20;
  Bytes expected;
  // Builds a producer that appends the given number of 1 MiB pieces, each filled with its own
  // index, then overwrites part of them. It rebuilds expected alongside, so after a run that holds
  // what the file should contain. The patch needs at least two pieces to fit.
  auto produce = [&](size_t pieces, bool fail) {
    return [&expected, pieces, fail](PieceSink& out) -> Result<void> {
      expected.clear();
      for (size_t i = 0; i < pieces; ++i) {
        Bytes bytes(piece, static_cast<uint8_t>(i));
        expected.insert(expected.end(), bytes.begin(), bytes.end());
        if (auto done = out.append(bytes); !done) return done;
      }
      // Covers byte 524,288 up to but not including 1,572,867, so it crosses the edge at
      // 1,048,576.
      const Bytes patch(piece + 3, 0xAB);  // across a piece edge, written over earlier bytes
      std::copy(patch.begin(), patch.end(), expected.begin() + piece / 2);
      if (auto done = out.overwrite(piece / 2, patch); !done) return done;
      // Fails only after all the bytes have been handed over, when a full staged copy has to be
      // discarded.
      if (fail) return fail_text("refused late");
      return {};
    };
  };
  ASSERT_TRUE(write_pieces_to_path(path, produce(11, false)));
  EXPECT_EQ(test_support::read_file(path), expected);
  EXPECT_EQ(entries_in(dir.path()), 1u);

  // The second run rebuilds expected, so the old content has to be read from the file beforehand.
  const Bytes before = test_support::read_file(path);
  auto failed = write_pieces_to_path(path, produce(9, true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "refused late");
  EXPECT_EQ(test_support::read_file(path), before);
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(EncodeToPath, WritesAudioAndMetadataDescribingTheNewAudio) {
  test_support::TempDir dir;
  auto destination = dir.path() / "Door.wav";
  test_support::write_file(destination, test_support::stereo_wav(10));
  ::chmod(destination.c_str(), 0644);
  AudioFile file;
  file.path = destination;
  file.audio = AudioBuffer{{{0.25f, -0.25f, 0.5f}}, 22050, 1, SampleFormat::Int24};
  file.metadata = MetadataMap{};
  metadata_insert(*file.metadata, "USER_DESCRIPTION", "Mono now");
  // Stale facts that contradict the mono 22,050 Hz audio above; the checks after the rewrite show
  // that the sample rate comes from the buffer, not from the map.
  file.metadata->sample_rate = 48000;
  file.metadata->channels = 2;
  ASSERT_TRUE(encode_to_path(file, destination));
  EXPECT_EQ(entries_in(dir.path()), 1u);
  struct stat facts {};
  ::stat(destination.c_str(), &facts);
  EXPECT_EQ(facts.st_mode & 0777, 0644u);

  auto reread = read_file_metadata(destination);
  ASSERT_TRUE(reread) << reread.error().message;
  EXPECT_EQ(reread->audio->data, file.audio->data);
  EXPECT_EQ(reread->audio->sample_rate, 22050u);
  EXPECT_EQ(reread->metadata->entries.at("USER_DESCRIPTION"), "Mono now");
  EXPECT_EQ(reread->metadata->sample_rate, 22050u);
  EXPECT_EQ(reread->metadata->bits_per_sample, 24);

  AudioFile silent = file;
  silent.audio.reset();
  EXPECT_EQ(encode_to_path(silent, destination).error().message, "Cannot encode None AudioBuffer");
  EXPECT_EQ(encode_to_path(file, dir.path() / "noext").error().message, "Invalid file extension");
  EXPECT_EQ(entries_in(dir.path()), 1u);
  EXPECT_EQ(wav_codec().decode_file(destination)->data, file.audio->data);  // untouched by the failures
}

TEST(EncodeToPath, WavpackTakesAudioAndTagsInOnePass) {
  test_support::TempDir dir;
  auto destination = dir.path() / "Rain.wv";
  AudioFile file;
  file.audio =
      AudioBuffer{{{0.25f, -0.25f, 0.5f, 0.f}, {0.f, 0.5f, -0.5f, 0.25f}}, 48000, 2, SampleFormat::Int16};
  file.metadata = MetadataMap{};
  // Stored under each key of its group and read back through metadata_get, so the test does not
  // fix which of those keys the WavPack tag uses.
  metadata_insert(*file.metadata, "USER_CATID", "RAIN");
  ASSERT_TRUE(encode_to_path(file, destination));
  EXPECT_EQ(entries_in(dir.path()), 1u);
  auto reread = read_file_metadata(destination);
  ASSERT_TRUE(reread) << reread.error().message;
  EXPECT_EQ(reread->audio->data, file.audio->data);
  EXPECT_EQ(metadata_get(*reread->metadata, "USER_CATID"), "RAIN");
}

}  // namespace
}  // namespace velmara::codecs
