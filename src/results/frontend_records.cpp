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

#include "app/path_text.h"
#include "app/status.h"
#include "sources/database_log.h"
#include "text/lower_case.h"
#include "text/number.h"
#include "text/utf8.h"

namespace velmara::results {

using sources::Algorithm;
using sources::algorithm_name;
using sources::AlgorithmSet;
using sources::FileRecord;
using text::is_valid_utf8;
using text::lower_ascii;

namespace {

constexpr std::string_view kStage = "Converting Records";

// The parts are views into text, one more than there are separators: empty text gives one empty
// part, and "1,,2" gives "1", "" and "2".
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

// Where reply text goes: CountingOut only counts its bytes, PlacingOut writes them into a buffer
// already sized by a count, StringOut appends them to a string.
class CountingOut {
 public:
  void put(char) { ++size_; }
  void put(std::string_view text) { size_ += text.size(); }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

class PlacingOut {
 public:
  // The buffer must have room for all that is put; its size comes from running the same calls
  // through a CountingOut first.
  explicit PlacingOut(char* at) : at_(at) {}
  void put(char c) { *at_++ = c; }
  void put(std::string_view text) {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }

 private:
  char* at_;
};

class StringOut {
 public:
  explicit StringOut(std::string& out) : out_(out) {}
  void put(char c) { out_ += c; }
  void put(std::string_view text) { out_.append(text); }

 private:
  std::string& out_;
};

// Writes text as a quoted JSON string. Bytes that need no escape are copied in runs, and bytes of
// 0x80 and up count as plain, so UTF-8 passes through unchanged and the text must already be
// valid.
template <class Out>
void put_string(Out& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.put('"');
  std::size_t plain = 0;  // start of the run of bytes that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    // Flushes the plain run before the escape; the next run starts after the escaped byte. For a"b
    // the puts are a, \" and, after the loop, b.
    out.put(text.substr(plain, i - plain));
    plain = i + 1;
    switch (byte) {
      case '"':
        out.put("\\\"");
        break;
      case '\\':
        out.put("\\\\");
        break;
      case '\b':
        out.put("\\b");
        break;
      case '\f':
        out.put("\\f");
        break;
      case '\n':
        out.put("\\n");
        break;
      case '\r':
        out.put("\\r");
        break;
      case '\t':
        out.put("\\t");
        break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
        out.put(std::string_view(escaped, sizeof escaped));
      }
    }
  }
  out.put(text.substr(plain));
  out.put('"');
}

template <class Out, class T>
void put_integer(Out& out, T value) {
  // A 64-bit integer needs at most 20 characters, so to_chars cannot run out of room here.
  char buffer[24];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.put(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

// Starts with the comma, so it can only follow a member already written. The key goes out
// unescaped.
template <class Out>
void put_key(Out& out, std::string_view key) {
  out.put(",\"");
  out.put(key);
  out.put("\":");
}

// A record's reply fields, its texts as views of the record or of fixed texts.
struct Fields {
  std::uint64_t id = 0;
  std::string_view path;
  std::string_view filename;
  std::array<Algorithm, sources::kAlgorithmCount> reasons{};
  std::size_t reason_count = 0;
  std::uint32_t channels = 0;
  std::uint32_t bitdepth = 0;
  std::uint32_t samplerate = 0;
  std::string_view duration;
  std::string_view description;
  std::optional<std::string_view> why;
  std::optional<std::string_view> value;
  std::optional<std::vector<std::pair<std::uint64_t, double>>> matches;
  std::optional<double> peak_db;
  std::optional<std::array<double, 3>> trim;
  std::optional<std::array<std::uint32_t, 2>> downsample;
};

// "Waveforms" first, then the others in descending value order.
void set_reasons(Fields& fields, const AlgorithmSet& set) {
  if (set.contains(Algorithm::Waveforms)) fields.reasons[fields.reason_count++] = Algorithm::Waveforms;
  // The test comes before the decrement, so the body sees kAlgorithmCount - 1 down to 0 and never
  // a wrapped index.
  for (std::size_t v = sources::kAlgorithmCount; v-- > 0;) {
    const auto algorithm = static_cast<Algorithm>(v);
    if (algorithm != Algorithm::Waveforms && set.contains(algorithm))
      fields.reasons[fields.reason_count++] = algorithm;
  }
}

// The computed "__velmara_" entries that parse; the others are left out. One walk over the
// record's entries, which are mostly the match and rule columns.
void set_computed(Fields& fields, const sources::ColumnMap& data) {
  data.for_each([&fields](std::string_view name, std::string_view value) {
    if (!name.starts_with("__velmara_")) return;
    if (name == "__velmara_value") {
      fields.value = value;
    } else if (name == "__velmara_similarity") {
      fields.matches = sources::similarity_list(value);
    } else if (name == "__velmara_peak") {
      // A peak that is infinite or NaN is dropped here, so its key is left out instead of being
      // written as null.
      if (auto peak = text::read_real(value); peak && std::isfinite(*peak)) fields.peak_db = *peak;
    } else if (name == "__velmara_trim") {
      std::vector<double> numbers;
      for (std::string_view part : split(value, ',')) {
        if (auto number = text::read_real(part)) numbers.push_back(*number);
      }
      // Two numbers are head and tail, with the gaps taken as 0: "0.5,1.25" gives {0.5, 1.25, 0}.
      // Fewer than two leave trim unset, and numbers after the third are ignored.
      if (numbers.size() == 2) fields.trim = std::array<double, 3>{numbers[0], numbers[1], 0.0};
      if (numbers.size() >= 3) fields.trim = std::array<double, 3>{numbers[0], numbers[1], numbers[2]};
    } else if (name == "__velmara_downsample") {
      auto comma = value.find(',');
      if (comma != std::string_view::npos) {
        auto rate = text::read_unsigned_decimal<std::uint32_t>(value.substr(0, comma));
        auto khz = text::read_unsigned_decimal<std::uint32_t>(value.substr(comma + 1));
        if (rate && khz) fields.downsample = std::array<std::uint32_t, 2>{*rate, *khz};
      }
    }
  });
}

// Copies no text: the views point into record or at literals, so the record must outlive the
// Fields.
Fields fields_of(const FileRecord& record) {
  Fields fields;
  fields.id = record.id;
  const auto [parent, name] = app::split_parent_and_name(record.path);
  // Folder and name are checked apart, so an unreadable name still leaves a readable folder in
  // place. The reply is JSON and has to be valid UTF-8, so other bytes are replaced by a fixed
  // text.
  fields.path = parent && is_valid_utf8(*parent) ? *parent : std::string_view("Invalid Path");
  fields.filename = name && is_valid_utf8(*name) ? *name : std::string_view("Invalid Filename");
  set_reasons(fields, record.algorithm);
  fields.channels = record.channels;
  fields.bitdepth = record.bitdepth;
  fields.samplerate = record.samplerate;
  fields.duration = record.duration;
  fields.description = record.description;
  if (record.why) fields.why = *record.why;
  if (!record.data.empty()) set_computed(fields, record.data);
  return fields;
}

Fields fields_of(const FrontendRecord& record) {
  Fields fields;
  fields.id = record.id;
  fields.path = record.path;
  fields.filename = record.filename;
  for (Algorithm algorithm : record.algorithm) {
    // reasons is a fixed array while algorithm can have any length, so entries past the array's
    // size are dropped. The order is taken as given.
    if (fields.reason_count == fields.reasons.size()) break;
    fields.reasons[fields.reason_count++] = algorithm;
  }
  fields.channels = record.channels;
  fields.bitdepth = record.bitdepth;
  fields.samplerate = record.samplerate;
  fields.duration = record.duration;
  fields.description = record.description;
  if (record.why) fields.why = *record.why;
  if (record.value) fields.value = *record.value;
  fields.matches = record.matches;
  fields.peak_db = record.peak_db;
  fields.trim = record.trim;
  fields.downsample = record.downsample;
  return fields;
}

}  // namespace

// Takes the shortest digits that read back to the same double and places the decimal point anew.
// For 97.3 the scientific text is 9.73e+01: digits 973, exponent 1, length 3, so kk = 2 and k =
// -1, and the second branch writes 97, a point and 3.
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
  // The exponent text has a sign and at least two digits, such as +01 or -07; the std::string
  // gives atoi the terminator that the view lacks.
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    // Whole numbers below 1e16: 1500 has digits 15 and kk = 4, so k = 2 zeros are added, giving
    // 1500.0.
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00123 has digits 123 and kk = -2, so two zeros follow the point. The smallest kk taken
    // here is -4, which writes 1e-5 as 0.00001.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    // A single digit takes no point: 1e-7 has kk = -6 and comes out as 1e-7, while 1.5e-7 goes to
    // the last branch.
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

std::string page_full_path(std::string_view path) {
  const auto [parent, name] = app::split_parent_and_name(path);
  const std::string_view folder =
      parent && is_valid_utf8(*parent) ? *parent : std::string_view("Invalid Path");
  const std::string_view file = name && is_valid_utf8(*name) ? *name : std::string_view("Invalid Filename");
  std::string out(folder);
  // The folder's own form picks the separator, not the platform the program runs on.
  out += app::is_windows_path(folder) ? '\\' : '/';
  out += file;
  return out;
}

// Goes through the same fields_of as the reply writer, so a row and the reply agree. The texts are
// copied, so the row no longer depends on record.
FrontendRecord frontend_record(const FileRecord& record) {
  const Fields fields = fields_of(record);
  FrontendRecord out;
  out.id = fields.id;
  out.path = std::string(fields.path);
  out.filename = std::string(fields.filename);
  out.algorithm.assign(fields.reasons.begin(),
                       fields.reasons.begin() + static_cast<std::ptrdiff_t>(fields.reason_count));
  out.channels = fields.channels;
  out.bitdepth = fields.bitdepth;
  out.samplerate = fields.samplerate;
  out.duration = std::string(fields.duration);
  out.description = std::string(fields.description);
  if (fields.why) out.why = std::string(*fields.why);
  if (fields.value) out.value = std::string(*fields.value);
  out.matches = fields.matches;
  out.peak_db = fields.peak_db;
  out.trim = fields.trim;
  out.downsample = fields.downsample;
  return out;
}

namespace {

// The output depends on the fields alone, which matters because write_result_groups runs this
// twice, to count and then to place, and the lengths must agree. id is written without put_key
// because the first member takes no comma.
template <class Out>
void put_fields(Out& out, const Fields& record) {
  out.put("{\"id\":");
  put_integer(out, record.id);
  put_key(out, "path");
  put_string(out, record.path);
  put_key(out, "filename");
  put_string(out, record.filename);
  put_key(out, "algorithm");
  out.put('[');
  for (std::size_t i = 0; i < record.reason_count; ++i) {
    if (i > 0) out.put(',');
    put_string(out, algorithm_name(record.reasons[i]));
  }
  out.put(']');
  put_key(out, "channels");
  put_integer(out, record.channels);
  put_key(out, "bitdepth");
  put_integer(out, record.bitdepth);
  put_key(out, "samplerate");
  put_integer(out, record.samplerate);
  put_key(out, "duration");
  put_string(out, record.duration);
  put_key(out, "description");
  put_string(out, record.description);
  // From here on the keys are optional: an unset field leaves its key out and is not written as
  // null.
  if (record.why) {
    put_key(out, "why");
    put_string(out, *record.why);
  }
  if (record.value) {
    put_key(out, "value");
    put_string(out, *record.value);
  }
  if (record.matches) {
    put_key(out, "matches");
    out.put('{');
    for (std::size_t i = 0; i < record.matches->size(); ++i) {
      if (i > 0) out.put(',');
      out.put('"');
      // JSON object keys must be strings, so the record id is quoted, as in {"12":97.3}. Pairs
      // keep the list's order.
      put_integer(out, (*record.matches)[i].first);
      out.put("\":");
      out.put(json_number((*record.matches)[i].second));
    }
    out.put('}');
  }
  if (record.peak_db) {
    put_key(out, "peak_db");
    out.put(json_number(*record.peak_db));
  }
  if (record.trim) {
    put_key(out, "trim");
    out.put('[');
    out.put(json_number((*record.trim)[0]));
    out.put(',');
    out.put(json_number((*record.trim)[1]));
    out.put(',');
    out.put(json_number((*record.trim)[2]));
    out.put(']');
  }
  if (record.downsample) {
    put_key(out, "downsample");
    out.put('[');
    put_integer(out, (*record.downsample)[0]);
    out.put(',');
    put_integer(out, (*record.downsample)[1]);
    out.put(']');
  }
  out.put('}');
}

}  // namespace

void append_frontend_record(std::string& out, const FrontendRecord& record) {
  StringOut to(out);
  put_fields(to, fields_of(record));
}

namespace {

// Records per block of the reply: small enough to spread one large group over every worker.
constexpr std::size_t kBlockRecords = 1024;

// The reply's groups as one run of records: starts[g] is the index of group g's first record,
// starts[groups] the record count.
std::vector<std::size_t> group_starts(const sources::RecordGroups& groups) {
  // Groups of 2, 0 and 3 records give 0, 2, 2, 5: an empty group shares its start with the next
  // one, and the extra last entry lets starts[g + 1] serve as the end of the last group too.
  std::vector<std::size_t> starts(groups.size() + 1, 0);
  for (std::size_t g = 0; g < groups.size(); ++g) starts[g + 1] = starts[g] + groups[g].size();
  return starts;
}

// Opens group g (and closes it when it is empty).
template <class Out>
void open_group(Out& out, const sources::RecordGroups& groups, std::size_t g) {
  // The comma is written as a group opens, so no block has to know whether another group follows.
  // The outer brackets belong to write_result_groups.
  out.put(g == 0 ? std::string_view("[") : std::string_view(",["));
  if (groups[g].empty()) out.put(']');
}

// Block b of the reply: its records, with the brackets of the groups that open or close in it
// (and of the empty groups among them). Gives the number of groups it opened.
template <class Out>
std::size_t put_block(Out& out, const sources::RecordGroups& groups, const std::vector<std::size_t>& starts,
                      std::size_t b) {
  // The block's place follows from starts alone, so blocks need nothing from each other and can
  // run in any order. Groups that start at `last` are left to the next block, or to the caller
  // when no records remain.
  const std::size_t group_count = groups.size();
  const std::size_t records = starts.back();
  const std::size_t first = b * kBlockRecords;
  const std::size_t last = std::min(records, first + kBlockRecords);
  // The first group that starts at or after `first`; the groups before it are open already.
  std::size_t g = static_cast<std::size_t>(
      std::lower_bound(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(group_count), first) -
      starts.begin());
  // lower_bound gives the first of several equal starts, so empty groups right at a block's edge
  // are opened by this block and not by the one before.
  const std::size_t first_opened = g;
  for (std::size_t r = first; r < last; ++r) {
    while (g < group_count && starts[g] == r) open_group(out, groups, g++);
    // g - 1 is now the group that holds record r. With starts 0, 2, 2, 5, record 2 opens group 1,
    // closed at once as empty, then group 2, so group is 2 and at is 0. A block that begins inside
    // a group has opened nothing yet, and g - 1 is the group an earlier block opens.
    const std::size_t group = g - 1;
    const std::size_t at = r - starts[group];
    // The comma belongs to the later record, so a block that begins inside a group writes it first
    // and the block before ends without one.
    if (at > 0) out.put(',');
    put_fields(out, fields_of(groups[group][at]));
    if (r + 1 == starts[group + 1]) out.put(']');
  }
  return g - first_opened;
}

}  // namespace

// Two passes over the blocks, count then place, with a running sum between them that gives each
// block its offset. The groups must not change between the passes. No groups at all give "[]".
std::string write_result_groups(core::EventSink& sink, const sources::RecordGroups& groups) {
  auto& log = sources::database_log();
  log.debug("Converting Records to Frontend Format");
  app::report_search_progress(sink, kStage, 0, "Converting records to frontend format");
  const std::size_t group_count = groups.size();
  const std::vector<std::size_t> starts = group_starts(groups);
  const std::size_t records = starts.back();
  // Rounded up: 1025 records make 2 blocks. 0 records make none, and then every group is empty and
  // goes to the tail.
  const std::size_t block_count = (records + kBlockRecords - 1) / kBlockRecords;

  // Empty groups after the last record.
  std::size_t trailing = group_count;
  while (trailing > 0 && starts[trailing - 1] == records) --trailing;
  // put_block opens a group only on reaching a record at or after its start, so no block opens
  // these. They are measured here and written after the last block.
  CountingOut tail;
  for (std::size_t g = trailing; g < group_count; ++g) open_group(tail, groups, g);

  // Every block is measured first, then written in place, so the reply is built in its one
  // buffer: no block is ever held beside it.
  std::vector<std::size_t> offsets(block_count + 1, 1);
  tbb::parallel_for(std::size_t{0}, block_count, [&](std::size_t b) {
    CountingOut size;
    put_block(size, groups, starts, b);
    // Each task writes only its own element, so no lock is needed.
    offsets[b + 1] = size.size();
  });
  // Turns sizes into positions: sizes 10 and 20 become offsets 1, 11 and 31, the last being where
  // the tail starts. Byte 0 is kept for the opening bracket.
  for (std::size_t b = 0; b < block_count; ++b) offsets[b + 1] += offsets[b];
  // The fill character supplies the closing bracket: the blocks and the tail overwrite the bytes
  // between the first and the last.
  std::string text(offsets.back() + tail.size() + 1, ']');
  text[0] = '[';

  // Blocks finish in any order; the groups they opened are counted in order, every 1231st
  // reporting.
  app::ProgressCounter opened;
  auto count_opened = [&](std::size_t count) {
    opened.add(count, [&](std::size_t g) {
      if (g % app::kProgressInterval != 0) return;
      // Multiplied before dividing, since g / group_count in whole numbers would be 0 until the
      // last group.
      app::report_search_progress(sink, kStage, static_cast<unsigned>(g * 100 / group_count),
                                  fmt::format("Converting group: {}/{}", g, group_count));
    });
  };
  tbb::parallel_for(std::size_t{0}, block_count, [&](std::size_t b) {
    // The offsets give the blocks ranges that do not overlap, so they fill the shared buffer
    // without a lock.
    PlacingOut at(text.data() + offsets[b]);
    count_opened(put_block(at, groups, starts, b));
  });
  PlacingOut at(text.data() + offsets.back());
  for (std::size_t g = trailing; g < group_count; ++g) open_group(at, groups, g);
  // No block counted the trailing groups; adding them brings the total to group_count.
  count_opened(group_count - trailing);

  app::report_search_progress(sink, kStage, 100, "Conversion complete");
  log.debug("Conversion to Frontend Format Complete");
  log.debug("Returning Results");
  return text;
}

}  // namespace velmara::results
