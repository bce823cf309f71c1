// The Keep Order: which copy of a group stays. Three built-in criteria (not flagged by another
// check, original filename, not an AudioSuite copy) come first, then the user's rules in order;
// the first criterion that tells two records apart decides. Every criterion orders records by
// a key computed from one record alone, so the comparison is a strict weak ordering and the
// ranking is deterministic. Keeps no state; reads only the process-wide split-mono path set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sources/file_record.h"
#include "preferences/settings.h"

namespace velmara::preferences {

using sources::FileRecord;
using sources::RecordGroup;

// Outcome of comparing a with b. `order` < 0: a comes first; > 0: b comes first; 0: equal.
// `index` names the deciding criterion (0, 1, 2 built in; 3 + n for rule n) when not equal.
struct KeepComparison {
  int order = 0;
  std::size_t index = 0;
};

KeepComparison compare_for_keep(const Preferences& prefs, const FileRecord& a, const FileRecord& b);

// Sorts the group (stable) so that the keeper is first and writes every record's `why`.
void rank_group(const Preferences& prefs, RecordGroup& group);

// A value that Largest and Smallest compare. Kinds order integer < duration < date-time.
struct RuleValue {
  enum class Kind { Integer, Duration, DateTime };
  Kind kind;
  std::int64_t value;  // the integer; milliseconds; seconds since 1970-01-01 00:00:00
  auto operator<=>(const RuleValue&) const = default;
};
std::optional<RuleValue> parse_rule_value(std::string_view text);

// Parts of a record's path (views into it); stand-ins when the part is missing or not valid text.
std::string_view file_name_of(std::string_view path);
std::string_view file_stem_of(std::string_view path);
std::string_view file_extension_of(std::string_view path);

std::optional<std::string_view> column_value(std::string_view column, const FileRecord& record);
bool is_split_mono(const FileRecord& record);
std::string split_mono_base(std::string_view path);
bool is_original_filename(bool ignore_filetype, const FileRecord& record);
bool is_audiosuite_copy(const std::vector<std::string>& tags, const FileRecord& record);

}  // namespace velmara::preferences
