// The rewriting jobs' readers of outside bytes: conversion to mono of WAV and AIFF images, the
// silence trim of a WAV or AIFF file, and the position rewriters of cue, ltxt, MARK, smpl, iXML
// and FLAC CUESHEET data under a rate change. The first byte picks the trim's file type and
// settings and the pair of rates; the rest is the image.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <variant>

#include "audio/rewrite/downsample.h"
#include "audio/rewrite/multimono.h"
#include "audio/rewrite/trim.h"

using namespace velmara::codecs;
using namespace velmara::rewrite;
namespace fs = std::filesystem;

namespace {

struct RatePair {
  uint32_t from;
  uint32_t to;
};
constexpr RatePair kRates[] = {{96000, 48000}, {48000, 44100}, {192000, 44100},  {44100, 48000},
                               {48000, 0},     {0, 48000},     {1, 4294967295u}, {4294967295u, 7}};

// The process's scratch folder for the trim's input file, removed at exit.
struct ScratchFolder {
  fs::path path = fs::temp_directory_path() / ("velmara-fuzz-trim-" + std::to_string(::getpid()));
  ScratchFolder() { fs::create_directories(path); }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

void trim_as_file(std::span<const uint8_t> image, uint8_t choice) {
  static const ScratchFolder folder;
  fs::path file = folder.path / ((choice & 1) ? "input.aif" : "input.wav");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  TrimSettings settings{(choice & 2) ? -150.0 : -40.0, (choice & 4) ? 0.0 : 0.01, (choice & 8) != 0};
  auto outcome = trim_file(file, settings, std::nullopt);
  if (outcome) {
    if (auto* trimmed = std::get_if<Trimmed>(&*outcome)) fs::remove(trimmed->staged);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  std::span<const uint8_t> body(data + 1, size - 1);
  (void)convert_wav_to_mono(body);
  (void)convert_aiff_to_mono(body);
  trim_as_file(body, choice);
  const auto [from, to] = kRates[choice >> 5];
  (void)rescale_cue_positions(body, from, to);
  (void)rescale_ltxt_lengths(body, from, to);
  (void)rescale_mark_positions(body, from, to);
  (void)rescale_smpl(body, from, to);
  (void)set_ixml_sample_rate(body, to);
  (void)rescale_flac_cuesheet(body, from, to);
  return 0;
}
