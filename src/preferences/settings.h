// The two records the page sends with every search: `Enabled` (the switches and limits of one
// search) and `Preferences` (the user's preferences a search needs), with the Keep Order rule
// `PreservationLogic` and the small enumerations inside them. Plain values: once read, every
// step only reads them. The JSON readers live in settings_reader.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmara::preferences {

// What a Keep Order rule tests. The order is the variants' JSON order.
enum class Operator {
  Largest,
  Smallest,
  Contains,
  DoesNotContain,
  Is,
  IsNot,
  IsEmpty,
  IsNotEmpty,
  Interleaved,
  SplitMono,
};

// The audio search mode.
enum class WaveformSearchType { Exact, Similar, Subset };

std::string_view operator_name(Operator op);
std::string_view waveform_search_type_name(WaveformSearchType type);

// One Keep Order rule.
struct PreservationLogic {
  std::string column;
  Operator op = Operator::Largest;
  std::string variable;
  bool operator==(const PreservationLogic&) const = default;
};

struct Preferences {
  std::vector<std::string> columns;
  std::vector<std::string> match_criteria;
  bool ignore_filetype = false;
  std::vector<std::string> tags;
  std::vector<std::string> autoselects;
  std::vector<PreservationLogic> preservation_order;
  WaveformSearchType waveform_search_type = WaveformSearchType::Exact;
  bool fetch_waveforms = false;  // read with the search; saved data is reused either way
  double similarity_threshold = 80;
  bool subset_search = false;
  bool similar_careful = false;
  std::uint64_t batch_size = 0;
  std::uint64_t save_seconds = 30;
  std::vector<std::string> safe_folders;
  bool safe_playlists = false;
  bool operator==(const Preferences&) const = default;
};

// Default-constructed, every switch is off and the limits take the reader's defaults; the
// metadata search uses exactly that record.
struct Enabled {
  bool basic = false;
  bool invalidpath = false;
  bool filename = false;
  bool filetags = false;
  bool audiosuite = false;
  bool waveform = false;
  bool duration = false;
  double min_dur = 0;
  bool longduration = false;
  double max_dur = 0;
  bool dbcompare = false;
  std::string compare_db;
  std::vector<std::string> compare_folders;
  bool dual_mono = false;
  bool silent = false;
  double silent_db = -60;
  bool trim = false;
  double trim_pad = 0.5;
  bool trim_gaps = false;
  bool compare_missing = false;
  bool downsample = false;
  double downsample_level = -80;
  bool operator==(const Enabled&) const = default;

  // The search reads audio files (and needs saved audio data) when any of these is on.
  bool reads_audio() const { return waveform || dual_mono || silent || trim || downsample; }
};

}  // namespace velmara::preferences
