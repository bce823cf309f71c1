// Lowering a file's sample rate in place for the processing run. WAV and AIFF are rewritten at the
// byte level: the samples are resampled and stored in the same format (TPDF dither for 8- and
// 16-bit), every frame position and rate field is rescaled and every other chunk goes back byte
// for byte. FLAC is decoded, resampled and encoded with its own metadata blocks put back.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "audio/codecs/chunks.h"
#include "audio/rewrite/multimono_job.h"
#include "core/event_sink.h"
#include "core/result.h"

namespace velmara::rewrite {

struct DownsampleJob {
  uint64_t id = 0;
  std::string path;
  uint32_t rate = 0;  // target, Hz
};

struct DownsampleContext {
  core::EventSink& sink;
  uint64_t total = 0;
  std::atomic<uint64_t> started{0};
  std::mutex results_lock{};
  std::map<uint64_t, std::pair<uint32_t, uint64_t>> results{};  // id -> (new rate, new frames)
};

// (old * to + from / 2) / from in 128-bit arithmetic.
uint64_t rescale_position(uint64_t old, uint32_t from, uint32_t to);

// Every channel comes back exactly (frames * to + from / 2) / from frames long.
Result<std::vector<std::vector<double>>> resample_channels(const std::vector<std::vector<double>>& channels,
                                                           uint32_t from, uint32_t to);

struct ResampledRaw {
  std::vector<uint8_t> bytes;
  uint64_t frames = 0;
};
Result<ResampledRaw> resample_raw_samples(std::span<const uint8_t> samples, uint16_t channels,
                                          const codecs::SampleLayout& layout, uint64_t frames, uint32_t from,
                                          uint32_t to);

std::vector<uint8_t> rescale_cue_positions(std::span<const uint8_t> cue, uint32_t from, uint32_t to);
std::vector<uint8_t> rescale_ltxt_lengths(std::span<const uint8_t> list, uint32_t from, uint32_t to);
std::vector<uint8_t> rescale_mark_positions(std::span<const uint8_t> mark, uint32_t from, uint32_t to);
std::vector<uint8_t> rescale_smpl(std::span<const uint8_t> smpl, uint32_t from, uint32_t to);
std::vector<uint8_t> set_ixml_sample_rate(std::span<const uint8_t> ixml, uint32_t rate);
// A FLAC CUESHEET body with its lead-in, track and index offsets rescaled; none for a CD-DA sheet
// (its offsets only hold at 44100 Hz) or a body too short for the tracks it declares.
std::optional<std::vector<uint8_t>> rescale_flac_cuesheet(std::span<const uint8_t> cuesheet, uint32_t from,
                                                          uint32_t to);

// Rewrites the record's file (or every file of its split-mono set, all or nothing) to staged
// siblings and records the new rate and frame count under `id`.
Result<RewriteOutcome> downsample_file_job(DownsampleContext& context, const DownsampleJob& job, uint64_t id);

}  // namespace velmara::rewrite
