// Files as broken downloads and odd exporters leave them, each of which made FFmpeg abort or take
// gigabytes or minutes in the application's own process, made small (their bulk a hole of a sparse
// file) from one second of stereo noise. Shared by the tests of every road that decodes through
// FFmpeg and by the wall's benchmark.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmara::test_support {

struct HostileFile {
  // lost: a limit or a crash ends the decoder helper; bounded: it decodes within the limits or is
  // lost (which of the two depends on how much memory a build's allocator takes)
  enum Outcome { decodes, fails, lost, bounded };
  std::string what;
  std::filesystem::path path;
  Outcome outcome = decodes;
  // The failure's text when it is known: "{name} could not be decoded ({reason})" when the wall
  // ends the helper, FFmpeg's error when it gives up itself.
  std::string text;
};

struct HostileFiles {
  std::filesystem::path flac_zero_tail;      // a FLAC, then 700 MB of zeros (a download that stopped)
  std::filesystem::path flac_zero_tail_tag;  // the same with a 128-byte ID3v1 tag after the zeros
  std::filesystem::path mp3_zero_tail;       // an MP3, then 700 MB of zeros
  std::filesystem::path m4a_cover;           // an AAC M4A whose covr atom holds 1.9 GB
  std::filesystem::path caf_cookie;          // a PCM CAF whose kuki chunk holds 1.9 GB
  std::filesystem::path ogg_comment;         // a Vorbis Ogg whose comment holds 64 MB
  std::filesystem::path wav_info_items;      // a WAV whose LIST/INFO chunk holds 104,851 items (1 MiB)
  std::filesystem::path plain_mp3;           // the same second as a plain MP3

  // Each of them with what it must give.
  std::vector<HostileFile> all() const;
};

// Writes them into `folder`; throws when a tool fails.
HostileFiles make_hostile_files(const std::filesystem::path& folder);

}  // namespace velmara::test_support
