// Record readers: a table of fields per record, walked in document order for the object form
// and by position for the array form. Messages follow the forms "missing field `k`",
// "duplicate field `k`", "invalid type: X, expected Y", "invalid length N, expected Y" and
// "unknown variant `v`, expected one of ...".
#include "preferences/settings_reader.h"

#include <array>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/json_parse.h"
#include "app/json_scalars.h"

namespace velmara::preferences {
namespace {

using app::invalid_json_type;
using app::read_json_bool;
using app::read_json_f64;
using app::read_json_string;
using app::read_json_u64;

// Reads a JSON array element by element with `read_one`. The first element that fails ends the
// reading with its error, so the caller gets either the whole list or none of it.
template <class T, class ReadOne>
Result<std::vector<T>> read_list(const Json& value, ReadOne read_one) {
  if (!value.is_array()) return invalid_json_type(value, "a sequence");
  std::vector<T> out;
  out.reserve(value.size());
  for (const Json& element : value) {
    auto item = read_one(element);
    if (!item) return tl::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

Result<std::vector<std::string>> read_texts(const Json& value) {
  return read_list<std::string>(value, read_json_string);
}

// Enumerations: "Name" or {"Name": null}.
template <class E, std::size_t N>
Result<E> read_variant(const Json& value, const std::array<std::string_view, N>& names) {
  // Points at the text inside `value`, either the string itself or the object's only key; nothing
  // is copied.
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    if (value.size() != 1) return fail("invalid value: map, expected map with a single key");
    auto entry = value.items().begin();
    // The enumerations carry no data, so {"Exact": null} is accepted and {"Exact": 1} is refused.
    if (!entry.value().is_null()) return invalid_json_type(entry.value(), "unit variant");
    name = &entry.key();
  } else {
    return invalid_json_type(value, "string or map");
  }
  for (std::size_t i = 0; i < N; ++i) {
    // The position in `names` is the enumerator's number. Matching is exact, including case.
    if (names[i] == *name) return static_cast<E>(i);
  }
  std::string expected;
  for (std::size_t i = 0; i < N; ++i) expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  return fail("unknown variant `{}`, expected one of {}", *name, expected);
}

// Must list the names in the order of `Operator`: read_variant turns a position into an enumerator
// and operator_name goes the other way. A swapped pair would silently exchange two rules'
// meanings. The same holds for the waveform names below.
constexpr std::array<std::string_view, 10> kOperatorNames{
    "Largest", "Smallest", "Contains",   "DoesNotContain", "Is",
    "IsNot",   "IsEmpty",  "IsNotEmpty", "Interleaved",    "SplitMono"};
constexpr std::array<std::string_view, 3> kWaveformNames{"Exact", "Similar", "Subset"};

// One field of a record: its key, whether it must be given, and how its value is stored.
template <class R>
struct Field {
  std::string_view key;
  bool required;
  std::function<Result<void>(R&, const Json&)> read;
};

// Ties a member to the function that parses it. The value is parsed in full before it is assigned,
// so a failure leaves the member as it was and passes the parser's error on.
template <class R, class T>
std::function<Result<void>(R&, const Json&)> into(T R::*member, Result<T> (*read)(const Json&)) {
  return [member, read](R& record, const Json& value) -> Result<void> {
    auto parsed = read(value);
    if (!parsed) return tl::unexpected(parsed.error());
    record.*member = std::move(*parsed);
    return {};
  };
}

// Reads either form of a record from one table. Arrays match fields by position, objects by key,
// and anything else is a type error. The first error ends the reading, and the partly filled
// record is never handed out.
template <class R>
Result<R> read_record(const Json& value, const std::vector<Field<R>>& fields, std::string_view name) {
  // Optional fields that are not given keep the defaults of the struct's member initialisers, so
  // those are the settings' real defaults.
  R record;
  if (value.is_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= value.size()) {
        // A rule given as two elements fails here with "invalid length 2, expected struct
        // PreservationLogic with 3 elements".
        if (fields[i].required)
          return fail("invalid length {}, expected struct {} with {} elements", value.size(), name,
                      fields.size());
        // Goes on instead of stopping, since a required field may still follow an optional one. An
        // `Enabled` array may end after its 14th element, `dual_mono`, because the fields after
        // that are optional.
        continue;
      }
      if (auto stored = fields[i].read(record, value[i]); !stored) return tl::unexpected(stored.error());
    }
    // Checked last, so a bad element among the known positions is reported before the excess
    // length.
    if (value.size() > fields.size())
      return fail("invalid length {}, expected fewer elements in array", value.size());
    return record;
  }
  if (!value.is_object()) return invalid_json_type(value, fmt::format("struct {}", name));

  // Tracks which table entries were given, both to catch duplicates and to find missing required
  // fields afterwards.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& entry : value.items()) {
    std::string_view key = entry.key();
    // A key recognised as marking a repeat is looked up under the name it repeats, so the error
    // names the field as the sender wrote it.
    const auto repeat_of = app::repeated_key_name(key);
    const bool repeated = repeat_of.has_value();
    if (repeated) key = *repeat_of;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // A key that matches no field falls out of the loop and is ignored together with its value,
      // even when it is repeated.
      if (fields[i].key != key) continue;
      // A marked repeat is refused even if the plain key has not been met yet, so the result does
      // not depend on the order of iteration.
      if (repeated || seen[i]) return fail("duplicate field `{}`", key);
      seen[i] = true;
      if (auto stored = fields[i].read(record, entry.value()); !stored) return tl::unexpected(stored.error());
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Runs after all given fields have been read: a wrong type is reported before a missing field,
    // and among missing fields the first in the table is named.
    if (fields[i].required && !seen[i]) return fail("missing field `{}`", fields[i].key);
  }
  return record;
}

Result<Operator> read_operator(const Json& value) {
  return read_variant<Operator>(value, kOperatorNames);
}
Result<WaveformSearchType> read_waveform_type(const Json& value) {
  return read_variant<WaveformSearchType>(value, kWaveformNames);
}

// Built once, on the first call, and shared by every later read. All three fields are required, so
// `variable` must be given even for operators that do not use it, such as Largest.
const std::vector<Field<PreservationLogic>>& rule_fields() {
  static const std::vector<Field<PreservationLogic>> fields{
      {"column", true, into(&PreservationLogic::column, read_json_string)},
      {"operator", true, into(&PreservationLogic::op, read_operator)},
      {"variable", true, into(&PreservationLogic::variable, read_json_string)},
  };
  return fields;
}

// Has the plain function signature that into() expects, which lets the rule list be a field of
// `Preferences`. Each element goes through read_rule, so a rule inside the preferences is held to
// the same checks as one read alone.
Result<std::vector<PreservationLogic>> read_rule_list(const Json& value) {
  return read_list<PreservationLogic>(value, read_rule);
}

// Fields marked false may be left out and then keep the struct's defaults, such as 30 for
// `save_seconds`. A new setting that older senders do not know must be optional, and placed last
// if arrays are to keep their meaning.
const std::vector<Field<Preferences>>& preference_fields() {
  using P = Preferences;
  static const std::vector<Field<P>> fields{
      {"columns", true, into(&P::columns, read_texts)},
      {"match_criteria", true, into(&P::match_criteria, read_texts)},
      {"ignore_filetype", true, into(&P::ignore_filetype, read_json_bool)},
      {"tags", true, into(&P::tags, read_texts)},
      {"autoselects", true, into(&P::autoselects, read_texts)},
      {"preservation_order", true, into(&P::preservation_order, read_rule_list)},
      {"waveform_search_type", true, into(&P::waveform_search_type, read_waveform_type)},
      {"fetch_waveforms", true, into(&P::fetch_waveforms, read_json_bool)},
      {"similarity_threshold", true, into(&P::similarity_threshold, read_json_f64)},
      {"subset_search", false, into(&P::subset_search, read_json_bool)},
      {"similar_careful", false, into(&P::similar_careful, read_json_bool)},
      {"batch_size", true, into(&P::batch_size, read_json_u64)},
      {"save_seconds", false, into(&P::save_seconds, read_json_u64)},
      {"safe_folders", true, into(&P::safe_folders, read_texts)},
      {"safe_playlists", true, into(&P::safe_playlists, read_json_bool)},
  };
  return fields;
}

const std::vector<Field<Enabled>>& enabled_fields() {
  using E = Enabled;
  static const std::vector<Field<E>> fields{
      {"basic", true, into(&E::basic, read_json_bool)},
      {"invalidpath", true, into(&E::invalidpath, read_json_bool)},
      {"filename", true, into(&E::filename, read_json_bool)},
      {"filetags", true, into(&E::filetags, read_json_bool)},
      {"audiosuite", true, into(&E::audiosuite, read_json_bool)},
      {"waveform", true, into(&E::waveform, read_json_bool)},
      {"duration", true, into(&E::duration, read_json_bool)},
      {"min_dur", true, into(&E::min_dur, read_json_f64)},
      {"longduration", false, into(&E::longduration, read_json_bool)},
      {"max_dur", false, into(&E::max_dur, read_json_f64)},
      {"dbcompare", true, into(&E::dbcompare, read_json_bool)},
      {"compare_db", true, into(&E::compare_db, read_json_string)},
      {"compare_folders", false, into(&E::compare_folders, read_texts)},
      {"dual_mono", true, into(&E::dual_mono, read_json_bool)},
      {"silent", false, into(&E::silent, read_json_bool)},
      {"silent_db", false, into(&E::silent_db, read_json_f64)},
      {"trim", false, into(&E::trim, read_json_bool)},
      {"trim_pad", false, into(&E::trim_pad, read_json_f64)},
      {"trim_gaps", false, into(&E::trim_gaps, read_json_bool)},
      {"compare_missing", false, into(&E::compare_missing, read_json_bool)},
      {"downsample", false, into(&E::downsample, read_json_bool)},
      {"downsample_level", false, into(&E::downsample_level, read_json_f64)},
  };
  return fields;
}

bool has_key(const Json& object, std::string_view key) {
  for (const auto& entry : object.items()) {
    if (entry.key() == key) return true;
  }
  return false;
}

}  // namespace

std::string_view operator_name(Operator op) {
  // The enumerator is used as an index without a check, so `op` must be one of the declared
  // values.
  return kOperatorNames[static_cast<std::size_t>(op)];
}

std::string_view waveform_search_type_name(WaveformSearchType type) {
  return kWaveformNames[static_cast<std::size_t>(type)];
}

Result<Preferences> read_preferences(const Json& value) {
  return read_record(value, preference_fields(), "Preferences");
}

Result<Enabled> read_enabled(const Json& value) {
  // The table has `max_dur` as optional because it only matters when `longduration` is on; a table
  // entry cannot express that dependency, so it is tested after reading. {"longduration": true}
  // without a limit fails, while leaving out both is accepted.
  auto enabled = read_record(value, enabled_fields(), "Enabled");
  // A too-long check without its limit would flag every record: the limit must be given.
  if (enabled && enabled->longduration && value.is_object() && !has_key(value, "max_dur"))
    return fail("missing field `max_dur`");
  return enabled;
}

Result<PreservationLogic> read_rule(const Json& value) {
  return read_record(value, rule_fields(), "PreservationLogic");
}

Result<std::vector<PreservationLogic>> read_rules(const Json& value) {
  return read_rule_list(value);
}

Result<void> check_match_criteria(const Enabled& enabled, const Preferences& preferences) {
  // Only these two searches are tested for match criteria; with both off, an empty list passes.
  // The readers accept an empty list as well, so this has to be called separately, once both
  // records are read.
  if ((enabled.basic || enabled.dbcompare) && preferences.match_criteria.empty())
    return fail_text("Give at least one column", ErrorKind::refused);
  return {};
}

}  // namespace velmara::preferences
