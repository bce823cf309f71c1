// Results for the page: the records of a search's groups as the flat rows the results table
// shows (FrontendRecord), and the reply text of the commands that answer with groups, written
// once into one buffer with a fixed key order and never built as a document tree. Nothing here
// fails: unreadable computed entries leave their keys out, unreadable paths give fixed texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/event_sink.h"
#include "sources/file_record.h"

namespace velmara::results {

struct FrontendRecord {
  std::uint64_t id = 0;
  std::string path;                           // the folder that holds the file
  std::string filename;                       // or "Invalid Filename"
  std::vector<sources::Algorithm> algorithm;  // "Waveforms" first, then descending value order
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

FrontendRecord frontend_record(const sources::FileRecord& record);

// Appends `{...}` with the present keys in field order.
void append_frontend_record(std::string& out, const FrontendRecord& record);

// The reply of search, rerank_results and find_metadata: "[[{...},...],...]" in the groups'
// order. Records are converted and written in blocks on the data-parallel pool whatever the group
// sizes; progress goes out through `sink` for every 1231st group.
std::string write_result_groups(core::EventSink& sink, const sources::RecordGroups& groups);

// The path's parent folder as text; "Invalid Path" without a parent or for invalid text; a bare
// file name gives "".
std::string path_text(std::string_view path);

// The full path the page builds from a row's path and filename: the folder, then a backslash after
// a folder written by Windows ("X:" or two backslashes first) or "/" after any other, then the name.
std::string page_full_path(std::string_view path);

// Shortest decimal that reads back to the same double, ".0" on whole numbers, exponent form
// outside 1e-5..1e16 ("97.3", "-12.0", "1e-7"); "null" for a value that is not finite.
std::string json_number(double value);

}  // namespace velmara::results
