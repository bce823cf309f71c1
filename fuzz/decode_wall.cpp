// Any bytes as an audio file that FFmpeg decodes, through the wall: the input's first byte picks
// the name's extension (FFmpeg's hint), the rest is the file. Whatever FFmpeg does with it in its
// helper, the stream gives blocks of one layout or an error value, and the application goes on.
// The target's own executable serves as the decoder helper it starts.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio/codecs/decode_any.h"
#include "audio/codecs/decoder_helper.h"

namespace {

constexpr std::array<const char*, 10> kExtensions = {"mp3", "m4a",  "ogg", "caf",  "flac",
                                                     "wav", "aiff", "mkv", "opus", "ac3"};
constexpr int kMaxBlocks = 256;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  velmara::codecs::serve_decoder_if_asked(*argc, *argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmara::codecs;
  if (size == 0) return 0;
  namespace fs = std::filesystem;
  static const fs::path folder = [] {
    fs::path made = fs::temp_directory_path() / ("velmara-decode-wall-" + std::to_string(::getpid()));
    fs::create_directories(made);
    std::atexit([] { fs::remove_all(folder); });
    return made;
  }();
  const fs::path path = folder / (std::string("input.") + kExtensions[data[0] % kExtensions.size()]);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  auto stream = AudioStream::open(path);
  if (stream) {
    if (stream->sample_rate() == 0 || stream->channels() == 0) std::abort();
    DecodedBlock block;
    for (int i = 0; i < kMaxBlocks; ++i) {
      auto more = stream->read(block);
      if (!more || !*more) break;
      if (block.channels == 0 || block.sample_rate == 0 || block.samples.size() % block.channels != 0)
        std::abort();
    }
  }
  fs::remove(path);
  return 0;
}
