// Codec layer throughput against the reference tools, measured in the same run:
//   info over 20,000 WAV files on 8 threads (goal: 20,000 files/s),
//   PCM WAV decode to float vs `ffmpeg -f f32le` (goal: ratio >= 1.0),
//   MP3/AAC/Vorbis decode through the streaming decoder vs the ffmpeg command line (goal: >= 1/1.2).
// Inputs are generated in a temporary folder; each figure is the median of several runs.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for_each.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <vector>

#include "audio/codecs/decode_any.h"
#include "audio/codecs/decoder_helper.h"
#include "audio/codecs/wav.h"
#include "support/report.h"

namespace fs = std::filesystem;
using namespace velmara::codecs;

namespace {

using velmara::bench::median_seconds;
using velmara::bench::seconds_of;

// Writes the whole buffer with a single write call and counts a short write as failure, so inputs
// must stay small enough for one call; the largest here is about 52 MB.
void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

// Samples are float with one vector per channel; `format` is only recorded in the buffer for the
// encoder. Channel c carries 220 + 110 * c Hz, so six channels end at 770 Hz, and the two sines
// together peak at no more than 0.45, which cannot clip.
AudioBuffer tone(uint32_t rate, uint16_t channels, double seconds, SampleFormat format) {
  AudioBuffer buffer;
  buffer.sample_rate = rate;
  buffer.channels = channels;
  buffer.sample_format = format;
  size_t frames = static_cast<size_t>(rate * seconds);
  for (uint16_t c = 0; c < channels; ++c) {
    std::vector<float> channel(frames);
    for (size_t i = 0; i < frames; ++i)
      channel[i] =
          static_cast<float>(0.4 * std::sin(2 * M_PI * (220.0 + 110 * c) * static_cast<double>(i) / rate) +
                             0.05 * std::sin(static_cast<double>(i) * 0.37));
    buffer.data.push_back(std::move(channel));
  }
  return buffer;
}

// A BWF header (fmt, bext, data of `data_bytes` declared bytes) on a sparse file of full length.
void write_long_bwf(const fs::path& path, uint32_t data_bytes, int index) {
  std::vector<uint8_t> out;
  auto put32 = [&](uint32_t v) {
    // Lowest byte first, as RIFF requires, whatever the byte order of the machine.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto put16 = [&](uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto tag = [&](const char* id) { out.insert(out.end(), id, id + 4); };
  tag("RIFF");
  // Counts everything after this field: WAVE, the fmt chunk with its 8-byte header, bext, the data
  // header and the samples. It must change with any chunk below; for 5,760,000 data bytes it is
  // 5,760,646, 8 less than the file's length.
  put32(4 + 24 + 8 + 602 + 8 + data_bytes);
  tag("WAVE");
  tag("fmt ");
  put32(16);
  put16(1);
  put16(2);
  put32(48000);
  // Bytes per second, from 4 bytes per frame (2 channels of 16 bits); this, the block size and the
  // bit depth must agree.
  put32(48000 * 4);
  put16(4);
  put16(16);
  tag("bext");
  put32(602);
  std::vector<uint8_t> bext(602, 0);
  auto description = fmt::format("Door slam {} hard wood close", index);
  std::copy(description.begin(), description.end(), bext.begin());
  // The date field follows the 256-byte description and two 32-byte originator fields.
  std::copy_n("2024-05-06", 10, bext.begin() + 320);
  out.insert(out.end(), bext.begin(), bext.end());
  tag("data");
  put32(data_bytes);
  write_bytes(path, out);
  // Extends the file to its declared length without writing samples. The 20,000 files declare
  // about 115 GB in total, so the temporary folder needs a file system with sparse files.
  if (::truncate(path.c_str(), static_cast<off_t>(out.size() + data_bytes)) != 0) std::abort();
}

double run_tool(const std::string& command) {
  return seconds_of([&] {
    if (std::system(command.c_str()) != 0) std::abort();
  });
}

void bench_info(const fs::path& root) {
  constexpr int kFiles = 20000;
  fs::create_directories(root / "info");
  std::vector<fs::path> paths;
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back(root / "info" / fmt::format("file{:05}.wav", i));
    write_long_bwf(paths.back(), 48000 * 4 * 30, i);
  }
  // Caps TBB at 8 threads, the calling one included, until this function returns.
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 8);
  std::atomic<size_t> described{0};
  auto pass = [&] {
    tbb::parallel_for_each(paths.begin(), paths.end(), [&](const fs::path& path) {
      auto info = wav_codec().info(path);
      // Relaxed order is enough because the total is read only after the parallel loops have
      // finished.
      if (info && !info->description.empty()) described.fetch_add(1, std::memory_order_relaxed);
    });
  };
  pass();  // warm the cache
  double median = median_seconds(5, pass);
  // Six passes: the warm-up and five timed ones, 120,000 descriptions in all. A file that fails to
  // parse or loses its description stops the run, and the factor must follow the number of passes.
  if (described.load() != static_cast<size_t>(kFiles) * 6) std::abort();
  double rate = kFiles / median;
  fmt::print(
      "info: {} WAV files, 8 threads: median {:.3f} s, {:.0f} files/s, ratio to the 20,000 files/s goal "
      "{:.2f}\n",
      kFiles, median, rate, rate / 20000.0);
}

void bench_pcm_decode(const fs::path& root) {
  fs::create_directories(root / "pcm");
  std::vector<fs::path> paths;
  double audio_seconds = 0;
  const std::pair<uint16_t, SampleFormat> kinds[] = {{2, SampleFormat::Int16},
                                                     {2, SampleFormat::Int24},
                                                     {6, SampleFormat::Int24},
                                                     {2, SampleFormat::Float32}};
  // Eight files over four kinds, so each kind is decoded twice per run.
  for (int i = 0; i < 8; ++i) {
    auto [channels, format] = kinds[i % 4];
    auto buffer = tone(48000, channels, 60.0, format);
    paths.push_back(root / "pcm" / fmt::format("pcm{}.wav", i));
    write_bytes(paths.back(), *wav_codec().encode(&buffer));
    audio_seconds += 60.0;
  }
  auto ours = [&] {
    for (const auto& path : paths)
      if (!wav_codec().decode_file(path)) std::abort();
  };
  auto ffmpeg = [&] {
    // Each file starts its own shell and ffmpeg, so their start-up time is part of the ffmpeg
    // figure.
    for (const auto& path : paths)
      run_tool("ffmpeg -nostdin -v error -i '" + path.string() + "' -f f32le - > /dev/null");
  };
  // One untimed run of each side first, so neither pays alone for a cold page cache.
  ours();
  ffmpeg();
  double our_time = median_seconds(5, ours);
  double their_time = median_seconds(5, ffmpeg);
  // The ratio is ffmpeg's time over ours: 0.6 s against 0.5 s gives 1.20, and above 1 ours is
  // faster.
  fmt::print(
      "PCM WAV decode to float: {} files, {:.0f} s of audio: ours {:.3f} s, ffmpeg {:.3f} s, ratio {:.2f} "
      "(goal >= 1.0)\n",
      paths.size(), audio_seconds, our_time, their_time, their_time / our_time);
}

void bench_compressed_decode(const fs::path& root) {
  fs::create_directories(root / "lossy");
  auto source = root / "lossy" / "source.wav";
  auto buffer = tone(44100, 2, 120.0, SampleFormat::Int16);
  write_bytes(source, *wav_codec().encode(&buffer));
  const std::pair<const char*, const char*> formats[] = {
      {"mp3", "-c:a libmp3lame -b:a 192k"}, {"m4a", "-c:a aac -b:a 192k"}, {"ogg", "-c:a libvorbis -q:a 5"}};
  for (auto [extension, options] : formats) {
    // ffmpeg picks the container from the extension, while the options pick the codec.
    auto path = root / "lossy" / fmt::format("encoded.{}", extension);
    run_tool(
        fmt::format("ffmpeg -nostdin -v error -y -i '{}' {} '{}'", source.string(), options, path.string()));
    auto ours = [&] {
      // Opening the stream is inside the timed part, as it is for ffmpeg.
      auto stream = AudioStream::open(path);
      if (!stream) std::abort();
      DecodedBlock block;
      size_t frames = 0;
      while (true) {
        auto more = stream->read(block);
        // An empty result is a decoding error; a result holding false is the normal end of the
        // stream.
        if (!more) std::abort();
        if (!*more) break;
        frames += block.frames();
      }
      // Requires 5,247,900 of the 5,292,000 source frames, so a decoder that stops early cannot
      // pass as a fast one, while up to a second may be lacking.
      if (frames < 44100 * 119) std::abort();
    };
    auto ffmpeg = [&] {
      run_tool("ffmpeg -nostdin -v error -i '" + path.string() + "' -f f32le - > /dev/null");
    };
    ours();
    ffmpeg();
    double our_time = median_seconds(5, ours);
    double their_time = median_seconds(5, ffmpeg);
    fmt::print("{} decode (120 s stereo): ours {:.3f} s, ffmpeg {:.3f} s, ratio {:.2f} (goal >= {:.2f})\n",
               extension, our_time, their_time, their_time / our_time, 1 / 1.2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  velmara::codecs::serve_decoder_if_asked(argc, argv);
  std::string pattern = (fs::temp_directory_path() / "velmara-bench-codex-XXXXXX").string();
  // mkdtemp fills in the X characters in place, so the pattern must be a writable string.
  fs::path root = ::mkdtemp(pattern.data());
  bench_info(root);
  bench_pcm_decode(root);
  bench_compressed_decode(root);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  // Missed goals show only in the printed ratios; they do not change the exit code.
  return 0;
}
