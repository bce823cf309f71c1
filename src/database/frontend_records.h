// Results for the page: search groups of FileRecords become groups of FrontendRecords, the flat
// rows the results table shows, written as compact JSON with a fixed key order. Nothing here
// fails: unreadable computed entries leave their keys out.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/event_sink.h"
#include "database/file_record.h"

namespace velmara::database {

struct FrontendRecord {
  std::uint64_t id = 0;
  std::string path;                  // the folder that holds the file
  std::string filename;              // or "Invalid Filename"
  std::vector<Algorithm> algorithm;  // "Waveforms" first, then descending value order
  std::uint32_t channels = 0;
  std::uint32_t bitdepth = 0;
  std::uint32_t samplerate = 0;
  std::string duration;
  std::string description;
  std::optional<std::string> why;
  std::optional<std::string> value;
  std::optional<std::vector<std::pair<std::uint64_t, double>>> matches;  // record id -> percent
  std::optional<double> peak_db;
  std::optional<std::array<double, 3>> trim;               // head, tail, gaps (seconds)
  std::optional<std::array<std::uint32_t, 2>> downsample;  // target Hz, highest kHz
  bool operator==(const FrontendRecord&) const = default;
};

using FrontendGroups = std::vector<std::vector<FrontendRecord>>;

FrontendRecord frontend_record(const FileRecord& record);

// Converts on the data-parallel pool, keeping group order; progress goes out through `sink`
// for every 1231st group.
FrontendGroups convert_records_for_frontend(core::EventSink& sink, const RecordGroups& groups);

// "[[{...},...],...]" with the present keys in field order.
std::string serialize_result_groups(FrontendGroups&& groups);

// The path's parent folder as text; "Invalid Path" without a parent or for invalid text; a bare
// file name gives "".
std::string path_text(std::string_view path);

// Shortest decimal that reads back to the same double, ".0" on whole numbers, exponent form
// outside 1e-5..1e16 ("97.3", "-12.0", "1e-7"); "null" for a value that is not finite.
std::string json_number(double value);

}  // namespace velmara::database
