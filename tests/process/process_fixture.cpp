#include "process/process_fixture.h"

#include <linux/magic.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace velmara::process::testing {
namespace {

namespace fs = std::filesystem;

// Every temporary folder of the binary on one file system with its home and trash, since GIO
// reads them once per process and trashes into the home's trash only files of the home's file
// system: in memory (tmpfs) when the machine has it, where the syncs of the kill tests cost nothing.
bool temporary_files_in_memory() {
  struct statfs facts {};
  if (::statfs("/dev/shm", &facts) != 0 || facts.f_type != TMPFS_MAGIC || ::access("/dev/shm", W_OK) != 0)
    return false;
  ::setenv("TMPDIR", "/dev/shm", 1);
  return true;
}

struct TrashHome {
  bool in_memory = temporary_files_in_memory();
  test_support::TempDir dir;
  TrashHome() {
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  }
};

TrashHome& trash_home() {
  static TrashHome home;
  return home;
}

// Before any test runs, so GIO sees it first.
const bool installed = (trash_home(), true);

std::vector<int16_t> tone(std::uint32_t frames, int channels) {
  std::vector<int16_t> samples;
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto value = static_cast<int16_t>(12000 * std::sin(i * 0.05));
    for (int c = 0; c < channels; ++c) samples.push_back(value);
  }
  return samples;
}

}  // namespace

fs::path trash_files() {
  return trash_home().dir.path() / "Trash" / "files";
}

test_support::Bytes dual_mono_wav(std::uint32_t frames) {
  return test_support::riff_image(
      {{"fmt ", test_support::wav_fmt(1, 2, 48000, 16)}, {"data", test_support::pcm16(tone(frames, 2))}});
}

test_support::Bytes padded_tone_wav(std::uint32_t frames) {
  std::vector<int16_t> samples(48000, 0);
  auto sound = tone(frames, 1);
  samples.insert(samples.end(), sound.begin(), sound.end());
  samples.insert(samples.end(), 48000, 0);
  return test_support::riff_image(
      {{"fmt ", test_support::wav_fmt(1, 1, 48000, 16)}, {"data", test_support::pcm16(samples)}});
}

std::string audio_text(std::string_view text) {
  return std::string("RIFF\0\0\0\0WAVE", 12) + std::string(text);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace velmara::process::testing
