// FrontendRecord conversion and the reply writer. The reply is written in blocks of records, each
// block into its own buffer on the data-parallel pool, then joined into one buffer of the exact
// size; a group's brackets are written by the block that holds its first or last record.
#include "results/frontend_records.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "app/status.h"
#include "database/database_log.h"
#include "app/path_text.h"
#include "text/lower_case.h"
#include "text/utf8.h"

namespace velmara::results {

using database::Algorithm;
using database::algorithm_name;
using database::AlgorithmSet;
using database::FileRecord;
using text::is_valid_utf8;
using text::lower_ascii;

namespace {

constexpr std::string_view kStage = "Converting Records";

// Floating-point text: optional sign, fraction and exponent; inf, infinity and nan in any case.
// No surrounding spaces.
std::optional<double> read_float(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (body.starts_with('+') || body.starts_with('-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  std::string lower = lower_ascii(body);
  if (lower == "inf" || lower == "infinity") return negative ? -INFINITY : INFINITY;
  if (lower == "nan") return NAN;
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  double value = 0;
  auto [end, error] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (end != body.data() + body.size() || (error != std::errc() && error != std::errc::result_out_of_range)) {
    return std::nullopt;
  }
  if (error == std::errc::result_out_of_range) {
    // from_chars leaves the value unset; fall back to strtod's rounding to 0 or infinity.
    value = std::strtod(std::string(body).c_str(), nullptr);
  }
  return negative ? -value : value;
}

template <class T>
std::optional<T> read_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::vector<Algorithm> sorted_reasons(const AlgorithmSet& set) {
  std::vector<Algorithm> values = set.values();
  std::vector<Algorithm> out;
  out.reserve(values.size());
  if (set.contains(Algorithm::Waveforms)) out.push_back(Algorithm::Waveforms);
  for (auto it = values.rbegin(); it != values.rend(); ++it) {
    if (*it != Algorithm::Waveforms) out.push_back(*it);
  }
  return out;
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

template <class T>
void append_integer(std::string& out, T value) {
  char buffer[24];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void append_key(std::string& out, std::string_view key) {
  out += ",\"";
  out += key;
  out += "\":";
}

}  // namespace

std::string json_number(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1);
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string path_text(std::string_view path) {
  auto parent = app::parent_text(path);
  if (!parent || !is_valid_utf8(*parent)) return "Invalid Path";
  return std::string(*parent);
}

FrontendRecord frontend_record(const FileRecord& record) {
  FrontendRecord out;
  out.id = record.id;
  out.path = path_text(record.path);
  auto name = app::file_name_text(record.path);
  out.filename = name && is_valid_utf8(*name) ? std::string(*name) : "Invalid Filename";
  out.algorithm = sorted_reasons(record.algorithm);
  out.channels = record.channels;
  out.bitdepth = record.bitdepth;
  out.samplerate = record.samplerate;
  out.duration = record.duration;
  out.description = record.description;
  out.why = record.why;
  if (record.data.empty()) return out;

  if (const auto value = record.data.find("__velmara_value")) out.value = std::string(*value);
  if (const auto similarity = record.data.find("__velmara_similarity")) {
    std::vector<std::pair<std::uint64_t, double>> matches;
    for (std::string_view part : split(*similarity, ',')) {
      auto colon = part.find(':');
      if (colon == std::string_view::npos) continue;
      auto id = read_unsigned<std::uint64_t>(part.substr(0, colon));
      auto percent = read_float(part.substr(colon + 1));
      if (!id || !percent) continue;
      auto it = std::find_if(matches.begin(), matches.end(), [&](const auto& m) { return m.first == *id; });
      if (it != matches.end()) {
        it->second = *percent;
      } else {
        matches.emplace_back(*id, *percent);
      }
    }
    if (!matches.empty()) out.matches = std::move(matches);
  }
  if (const auto peak = record.data.find("__velmara_peak")) {
    if (auto value = read_float(*peak); value && std::isfinite(*value)) out.peak_db = *value;
  }
  if (const auto trim = record.data.find("__velmara_trim")) {
    std::vector<double> numbers;
    for (std::string_view part : split(*trim, ',')) {
      if (auto value = read_float(part)) numbers.push_back(*value);
    }
    if (numbers.size() == 2) out.trim = std::array<double, 3>{numbers[0], numbers[1], 0.0};
    if (numbers.size() >= 3) out.trim = std::array<double, 3>{numbers[0], numbers[1], numbers[2]};
  }
  if (const auto downsample = record.data.find("__velmara_downsample")) {
    std::string_view text = *downsample;
    auto comma = text.find(',');
    if (comma != std::string_view::npos) {
      auto rate = read_unsigned<std::uint32_t>(text.substr(0, comma));
      auto khz = read_unsigned<std::uint32_t>(text.substr(comma + 1));
      if (rate && khz) out.downsample = std::array<std::uint32_t, 2>{*rate, *khz};
    }
  }
  return out;
}

void append_frontend_record(std::string& out, const FrontendRecord& record) {
  out += "{\"id\":";
  append_integer(out, record.id);
  append_key(out, "path");
  append_string(out, record.path);
  append_key(out, "filename");
  append_string(out, record.filename);
  append_key(out, "algorithm");
  out += '[';
  for (std::size_t i = 0; i < record.algorithm.size(); ++i) {
    if (i > 0) out += ',';
    append_string(out, algorithm_name(record.algorithm[i]));
  }
  out += ']';
  append_key(out, "channels");
  append_integer(out, record.channels);
  append_key(out, "bitdepth");
  append_integer(out, record.bitdepth);
  append_key(out, "samplerate");
  append_integer(out, record.samplerate);
  append_key(out, "duration");
  append_string(out, record.duration);
  append_key(out, "description");
  append_string(out, record.description);
  if (record.why) {
    append_key(out, "why");
    append_string(out, *record.why);
  }
  if (record.value) {
    append_key(out, "value");
    append_string(out, *record.value);
  }
  if (record.matches) {
    append_key(out, "matches");
    out += '{';
    for (std::size_t i = 0; i < record.matches->size(); ++i) {
      if (i > 0) out += ',';
      out += '"';
      append_integer(out, (*record.matches)[i].first);
      out += "\":";
      out += json_number((*record.matches)[i].second);
    }
    out += '}';
  }
  if (record.peak_db) {
    append_key(out, "peak_db");
    out += json_number(*record.peak_db);
  }
  if (record.trim) {
    append_key(out, "trim");
    out += '[';
    out += json_number((*record.trim)[0]);
    out += ',';
    out += json_number((*record.trim)[1]);
    out += ',';
    out += json_number((*record.trim)[2]);
    out += ']';
  }
  if (record.downsample) {
    append_key(out, "downsample");
    out += '[';
    append_integer(out, (*record.downsample)[0]);
    out += ',';
    append_integer(out, (*record.downsample)[1]);
    out += ']';
  }
  out += '}';
}

namespace {

// Records per block of the reply: small enough to spread one large group over every worker.
constexpr std::size_t kBlockRecords = 1024;
// What a record's JSON takes, about: a block's buffer starts at this many bytes per record.
constexpr std::size_t kRecordBytes = 256;

// The reply's groups as one run of records: starts[g] is the index of group g's first record,
// starts[groups] the record count.
std::vector<std::size_t> group_starts(const database::RecordGroups& groups) {
  std::vector<std::size_t> starts(groups.size() + 1, 0);
  for (std::size_t g = 0; g < groups.size(); ++g) starts[g + 1] = starts[g] + groups[g].size();
  return starts;
}

}  // namespace

std::string write_result_groups(core::EventSink& sink, const database::RecordGroups& groups) {
  auto& log = database::database_log();
  log.debug("Converting Records to Frontend Format");
  app::report_search_progress(sink, kStage, 0, "Converting records to frontend format");
  const std::size_t group_count = groups.size();
  const std::vector<std::size_t> starts = group_starts(groups);
  const std::size_t records = starts.back();

  // Opens group g (and closes it when it is empty).
  auto open_group = [&](std::string& out, std::size_t g) {
    out += g == 0 ? "[" : ",[";
    if (groups[g].empty()) out += ']';
  };
  // Blocks finish in any order; the groups they opened are counted in order, every 1231st
  // reporting.
  app::ProgressCounter opened;
  auto count_opened = [&](std::size_t count) {
    opened.add(count, [&](std::size_t g) {
      if (g % app::kProgressInterval != 0) return;
      app::report_search_progress(sink, kStage, static_cast<unsigned>(g * 100 / group_count),
                                  fmt::format("Converting group: {}/{}", g, group_count));
    });
  };

  const std::size_t block_count = (records + kBlockRecords - 1) / kBlockRecords;
  std::vector<std::string> blocks(block_count);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, block_count, 1), [&](const auto& range) {
    for (std::size_t b = range.begin(); b != range.end(); ++b) {
      const std::size_t first = b * kBlockRecords;
      const std::size_t last = std::min(records, first + kBlockRecords);
      std::string& out = blocks[b];
      out.reserve((last - first) * kRecordBytes);
      // The first group that starts at or after `first`; the groups before it are open already.
      std::size_t g = static_cast<std::size_t>(
          std::lower_bound(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(group_count), first) -
          starts.begin());
      const std::size_t first_opened = g;
      for (std::size_t r = first; r < last; ++r) {
        while (g < group_count && starts[g] == r) open_group(out, g++);
        const std::size_t group = g - 1;
        const std::size_t at = r - starts[group];
        if (at > 0) out += ',';
        append_frontend_record(out, frontend_record(groups[group][at]));
        if (r + 1 == starts[group + 1]) out += ']';
      }
      count_opened(g - first_opened);
    }
  });

  // Empty groups after the last record.
  std::string tail;
  std::size_t trailing = group_count;
  while (trailing > 0 && starts[trailing - 1] == records) --trailing;
  for (std::size_t g = trailing; g < group_count; ++g) open_group(tail, g);
  count_opened(group_count - trailing);

  std::size_t size = 2 + tail.size();
  for (const std::string& block : blocks) size += block.size();
  std::string text;
  text.reserve(size);
  text += '[';
  for (std::string& block : blocks) {
    text += block;
    std::string().swap(block);
  }
  text += tail;
  text += ']';
  app::report_search_progress(sink, kStage, 100, "Conversion complete");
  log.debug("Conversion to Frontend Format Complete");
  log.debug("Returning Results");
  return text;
}

}  // namespace velmara::results
