// Keep Order comparison and group ranking. Each record's criterion keys are computed once per
// ranking; the comparison walks them in order. The Why texts are the page's, typographic quotes
// and apostrophes included.
#include "preferences/keep_order.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <numeric>
#include <variant>

#include "app/path_text.h"
#include "audio/split/split_mono.h"
#include "text/duration.h"
#include "text/lower_case.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace velmara::preferences {
using text::is_ascii;
using text::is_valid_utf8;
using text::lower_ascii;
using text::lower_full_unicode;
using text::read_colon_dot_milliseconds;
using text::read_signed_integer;
using text::trim_ascii_space;

namespace {

constexpr std::string_view kOpenQuote = "\u201c";
constexpr std::string_view kCloseQuote = "\u201d";

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and the leap
  // day falls at the year's end.
  y -= m <= 2;
  // Eras are blocks of 400 years. Subtracting 399 from a negative year makes the truncating
  // division round down, so `yoe` stays within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0: 1 March gives 0 and 1 January gives (153 * 10 + 2) / 5 =
  // 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 moves day 0 to 1970-01-01. That date has era 4, yoe 369 and
  // doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// `month` must be 1..12, because it indexes the table; take_date checks that before it calls. 2000
// is a leap year and 1900 is not.
unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads `count` digits (min..max) at `at`; advances `at`.
std::optional<unsigned> take_digits(std::string_view text, std::size_t& at, std::size_t min,
                                    std::size_t max) {
  std::size_t n = 0;
  unsigned value = 0;
  // Stops after `max` digits even when more follow; the caller's next step then meets the extra
  // digit and fails. With the limits used here, at most four, `value` cannot overflow.
  while (n < max && at + n < text.size() && text[at + n] >= '0' && text[at + n] <= '9') {
    value = value * 10 + static_cast<unsigned>(text[at + n] - '0');
    ++n;
  }
  // On failure `at` stays where it was.
  if (n < min) return std::nullopt;
  at += n;
  return value;
}

// Moves past `c` only when it is the next character; at the end of the text it fails without
// reading.
bool take_char(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

// "%Y-%m-%d" at the start of the text; the date as days since 1970.
std::optional<std::int64_t> take_date(std::string_view text, std::size_t& at) {
  // The year needs exactly four digits, while month and day take one or two, so "2024-1-5" reads
  // like "2024-01-05". On failure `at` may already stand past the parts that were read.
  auto year = take_digits(text, at, 4, 4);
  if (!year || !take_char(text, at, '-')) return std::nullopt;
  auto month = take_digits(text, at, 1, 2);
  if (!month || *month < 1 || *month > 12 || !take_char(text, at, '-')) return std::nullopt;
  auto day = take_digits(text, at, 1, 2);
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  return days_from_civil(*year, *month, *day);
}

// Tries "date hour:minute:second" first, then a date alone, which counts as midnight. "1970-01-02
// 00:00:01" gives 86401 and "1970-01-02" gives 86400. Only the date-alone form tolerates
// surrounding space.
std::optional<std::int64_t> parse_date_time(std::string_view text) {
  std::size_t at = 0;
  if (auto days = take_date(text, at); days && take_char(text, at, ' ')) {
    auto hour = take_digits(text, at, 1, 2);
    // `ok` carries the outcome forward: once a part fails, the later ones are not read and the
    // text falls through to the date-alone attempt.
    bool ok = hour && *hour < 24 && take_char(text, at, ':');
    auto minute = ok ? take_digits(text, at, 1, 2) : std::nullopt;
    ok = ok && minute && *minute < 60 && take_char(text, at, ':');
    auto second = ok ? take_digits(text, at, 1, 2) : std::nullopt;
    // The whole text must be used up, so fractions of a second or a zone suffix make this form
    // fail.
    if (ok && second && *second < 60 && at == text.size())
      return *days * 86400 + *hour * 3600 + *minute * 60 + *second;
  }
  const std::string_view date = trim_ascii_space(text);
  // The first attempt may have moved `at`, and `date` is a different view, so reading starts over.
  at = 0;
  if (auto days = take_date(date, at); days && at == date.size()) return *days * 86400;
  return std::nullopt;
}

// The key by which one criterion orders records; smaller comes first.
struct RuleKey {
  bool unreadable = false;  // Largest/Smallest: readable values come first under both
  // Only meaningful when `unreadable` is false; compare_rule settles unreadable keys before it
  // looks at the value.
  RuleValue value{RuleValue::Kind::Integer, 0};
  bool flag = false;  // the boolean tests: a record whose test holds comes first
};

// What compare_keys needs to know of one record. The three flags mark drawbacks, so a record with
// the flag unset comes first. `rules` points into the caller's array, which must outlive this
// object and must not be reallocated while it is in use.
struct KeepKeys {
  bool flagged;          // no Keep
  bool copy_name;        // not the original filename
  bool audiosuite;       // an AudioSuite copy
  const RuleKey* rules;  // one per rule, held by the caller
};

// The rules' texts lower-cased, once per ranking rather than once per record.
struct LoweredTexts {
  explicit LoweredTexts(const Preferences& prefs) {
    texts.reserve(prefs.preservation_order.size());
    // One entry per rule, even for operators that ignore the text, so that texts[i] belongs to
    // preservation_order[i].
    for (const auto& rule : prefs.preservation_order) texts.push_back(lower_full_unicode(rule.variable));
  }
  std::vector<std::string> texts;
};

// Whether the lower-cased value contains (or is) `lowered`. ASCII values are lower-cased byte by
// byte as they are compared, which is what the full lower-casing gives them.
bool lowered_value_matches(std::string_view value, std::string_view lowered, bool whole) {
  if (!is_ascii(value)) {
    // Lower-casing outside ASCII can change the byte length: "İ" takes two bytes and its
    // lower-case form three. The value therefore needs a lowered string of its own before it is
    // compared.
    const std::string own = lower_full_unicode(value);
    return whole ? own == lowered : own.find(lowered) != std::string::npos;
  }
  // Only `a`, the record's side, is lowered here; `lowered` must already be lower case or an
  // upper-case letter in it would never match.
  auto same = [](char a, char b) { return lower_ascii(a) == b; };
  if (whole) return std::equal(value.begin(), value.end(), lowered.begin(), lowered.end(), same);
  return std::search(value.begin(), value.end(), lowered.begin(), lowered.end(), same) != value.end();
}

// A record without the column does not contain the text, so DoesNotContain holds for it. IsNot
// treats a missing column the same way through equals_lower.
bool contains_lower(const FileRecord& record, const PreservationLogic& rule, std::string_view lowered) {
  const auto value = column_value(rule.column, record);
  return value && lowered_value_matches(*value, lowered, false);
}

bool equals_lower(const FileRecord& record, const PreservationLogic& rule, std::string_view lowered) {
  const auto value = column_value(rule.column, record);
  return value && lowered_value_matches(*value, lowered, true);
}

bool is_empty_value(const FileRecord& record, const PreservationLogic& rule) {
  const auto value = column_value(rule.column, record);
  return value && value->empty();
}

// Fills only the part of the key that compare_rule reads for this operator: `unreadable` and
// `value` for Largest and Smallest, `flag` for the others. The switch has no default, so a new
// operator needs a case here, in rule_text and in the settings reader's names, or its flag stays
// false for every record and the rule decides nothing.
RuleKey rule_key(const PreservationLogic& rule, std::string_view lowered, const FileRecord& record) {
  RuleKey key;
  switch (rule.op) {
    case Operator::Largest:
    case Operator::Smallest: {
      const auto text = column_value(rule.column, record);
      auto parsed = text ? parse_rule_value(*text) : std::nullopt;
      // A missing column and a text that does not parse are treated alike: both sort after
      // readable values.
      key.unreadable = !parsed;
      if (parsed) key.value = *parsed;
      break;
    }
    case Operator::Contains:
      key.flag = contains_lower(record, rule, lowered);
      break;
    case Operator::DoesNotContain:
      key.flag = !contains_lower(record, rule, lowered);
      break;
    case Operator::Is:
      key.flag = equals_lower(record, rule, lowered);
      break;
    case Operator::IsNot:
      key.flag = !equals_lower(record, rule, lowered);
      break;
    case Operator::IsEmpty:
      key.flag = is_empty_value(record, rule);
      break;
    case Operator::IsNotEmpty:
      key.flag = !is_empty_value(record, rule);
      break;
    case Operator::Interleaved:
      key.flag = !is_split_mono(record);
      break;
    case Operator::SplitMono:
      key.flag = is_split_mono(record);
      break;
  }
  return key;
}

// The record's keys; its rule keys go to `rules` (room for one per rule).
KeepKeys keep_keys(const Preferences& prefs, const LoweredTexts& lowered, const FileRecord& record,
                   RuleKey* rules) {
  // The key of rule i goes to slot i, the position at which compare_keys looks it up.
  for (std::size_t i = 0; i < prefs.preservation_order.size(); ++i)
    rules[i] = rule_key(prefs.preservation_order[i], lowered.texts[i], record);
  return KeepKeys{!record.algorithm.contains(sources::Algorithm::Keep),
                  !is_original_filename(prefs.ignore_filetype, record),
                  is_audiosuite_copy(prefs.tags, record), rules};
}

// Orders two records by a yes/no property: -1 when only a has it, 1 when only b has it, 0 when
// they agree and the next criterion must decide.
int compare_bool_first(bool a_first, bool b_first) {
  return a_first == b_first ? 0 : (a_first ? -1 : 1);
}

int compare_rule(const PreservationLogic& rule, const RuleKey& a, const RuleKey& b) {
  if (rule.op != Operator::Largest && rule.op != Operator::Smallest)
    return compare_bool_first(a.flag, b.flag);
  // Handled before the direction of the rule, so an unreadable value loses under Smallest as well
  // as under Largest. Two unreadable values tie.
  if (a.unreadable || b.unreadable) return compare_bool_first(!a.unreadable, !b.unreadable);
  if (a.value == b.value) return 0;
  const bool a_larger = a.value > b.value;
  // Largest puts the larger value first and Smallest the other one. For 24 against 16, a is
  // larger: Largest gives true == true and returns -1, Smallest gives false == true and returns 1.
  return (rule.op == Operator::Largest) == a_larger ? -1 : 1;
}

// Walks the criteria from the strongest to the weakest and stops at the first that differs. The
// index returned with the order is what why_text turns into a sentence, so the numbers here and
// the cases there must change together.
KeepComparison compare_keys(const Preferences& prefs, const KeepKeys& a, const KeepKeys& b) {
  if (int order = compare_bool_first(!a.flagged, !b.flagged)) return {order, 0};
  if (int order = compare_bool_first(!a.copy_name, !b.copy_name)) return {order, 1};
  if (int order = compare_bool_first(!a.audiosuite, !b.audiosuite)) return {order, 2};
  for (std::size_t i = 0; i < prefs.preservation_order.size(); ++i) {
    // User rules are numbered after the three built-in criteria: the first rule is index 3.
    if (int order = compare_rule(prefs.preservation_order[i], a.rules[i], b.rules[i])) return {order, 3 + i};
  }
  return {};
}

std::string in_quotes(std::string_view text) {
  return fmt::format("{}{}{}", kOpenQuote, text, kCloseQuote);
}

// `holds` says whether the record described contains the text, not whether it satisfies the rule;
// rule_text inverts it for the negated operators.
std::string contains_text(const PreservationLogic& rule, bool holds) {
  return fmt::format("{} {} {}", rule.column, holds ? "contains" : "doesn\u2019t contain",
                     in_quotes(rule.variable));
}
std::string is_text(const PreservationLogic& rule, bool holds) {
  return fmt::format("{} {} {}", rule.column, holds ? "is" : "isn\u2019t", in_quotes(rule.variable));
}
std::string empty_text(const PreservationLogic& rule, bool holds) {
  return fmt::format("{} {}", rule.column, holds ? "is empty" : "isn\u2019t empty");
}
std::string split_text(const PreservationLogic& rule, bool split) {
  return fmt::format("{} {}", rule.column, split ? "are split mono" : "are interleaved");
}

std::string largest_keeper_text(const PreservationLogic& rule, const FileRecord& keeper) {
  const std::string_view name = operator_name(rule.op);
  const auto value = column_value(rule.column, keeper);
  // A keeper can win without a value to show, for instance when every rule before this one tied
  // and the text in this column is empty; the brackets are then left out.
  if (!value || value->empty()) return fmt::format("{} {}", name, rule.column);
  return fmt::format("{} {} ({})", name, rule.column, *value);
}

// Explains why `other` lost a Largest or Smallest rule. An empty or missing value gives "No" and
// the column, an unparsable one is quoted as unreadable, and otherwise the word follows the kind
// of the loser's value. With Largest, a loser at 16 and a keeper at 24, the text ends in "(16 vs
// 24)" and starts with "Lower".
std::string largest_other_text(const PreservationLogic& rule, const FileRecord& keeper,
                               const FileRecord& other) {
  const auto own = column_value(rule.column, other);
  const auto kept = column_value(rule.column, keeper);
  const std::string_view value = own ? trim_ascii_space(*own) : std::string_view{};
  const std::string_view keeper_value = kept ? trim_ascii_space(*kept) : std::string_view{};
  if (value.empty()) return fmt::format("No {}", rule.column);
  auto parsed = parse_rule_value(value);
  if (!parsed) return fmt::format("{} unreadable ({})", rule.column, value);
  // The loser lies on the side the rule does not want, so Largest takes the words for less and
  // Smallest those for more.
  const bool largest = rule.op == Operator::Largest;
  std::string_view word;
  switch (parsed->kind) {
    case RuleValue::Kind::Integer:
      word = largest ? "Lower" : "Higher";
      break;
    case RuleValue::Kind::Duration:
      word = largest ? "Shorter" : "Longer";
      break;
    case RuleValue::Kind::DateTime:
      word = largest ? "Earlier" : "Later";
      break;
  }
  return fmt::format("{} {} ({} vs {})", word, rule.column, value, keeper_value);
}

// The rule's sentence for the keeper (keeper = true) or for a record that lost to it.
std::string rule_text(const PreservationLogic& rule, bool keeper, const FileRecord& kept,
                      const FileRecord& other) {
  // For the boolean tests the keeper is the record whose test holds and the loser the one whose
  // test fails, so `keeper` doubles as the test's result. The negated operators pass !keeper:
  // under DoesNotContain the keeper reads "doesn’t contain" and the loser "contains".
  switch (rule.op) {
    case Operator::Contains:
      return contains_text(rule, keeper);
    case Operator::DoesNotContain:
      return contains_text(rule, !keeper);
    case Operator::Is:
      return is_text(rule, keeper);
    case Operator::IsNot:
      return is_text(rule, !keeper);
    case Operator::IsEmpty:
      return empty_text(rule, keeper);
    case Operator::IsNotEmpty:
      return empty_text(rule, !keeper);
    case Operator::Interleaved:
      return split_text(rule, !keeper);
    case Operator::SplitMono:
      return split_text(rule, keeper);
    case Operator::Largest:
    case Operator::Smallest:
      return keeper ? largest_keeper_text(rule, kept) : largest_other_text(rule, kept, other);
  }
  return {};
}

// The Why text of the deciding criterion; none for a loser decided by criterion 0.
std::optional<std::string> why_text(const Preferences& prefs, std::size_t index, bool keeper,
                                    const FileRecord& kept, const FileRecord& other) {
  switch (index) {
    case 0:
      if (keeper) return "Not flagged by another check";
      // A loser here was flagged by another check, so no Keep Order reason is given for it.
      return std::nullopt;
    case 1:
      return keeper ? "Original filename" : "Numbered or renamed copy";
    case 2:
      return keeper ? "Not an AudioSuite copy" : "AudioSuite copy";
    default:
      // The index is 3 for the first rule, which is shown to the user as "Rule 1" and stored at
      // position 0; hence - 2 and - 3.
      return fmt::format("Rule {}: {}", index - 2,
                         rule_text(prefs.preservation_order[index - 3], keeper, kept, other));
  }
}

}  // namespace

// Tries the formats in a fixed order and the first that reads the text sets the kind. The kind is
// compared before the number, so under Largest any duration beats any integer, even 1 millisecond
// against 5000.
std::optional<RuleValue> parse_rule_value(std::string_view text) {
  if (auto integer = read_signed_integer(text)) return RuleValue{RuleValue::Kind::Integer, *integer};
  if (auto duration = read_colon_dot_milliseconds(text))
    return RuleValue{RuleValue::Kind::Duration, *duration};
  if (auto date_time = parse_date_time(text)) return RuleValue{RuleValue::Kind::DateTime, *date_time};
  return std::nullopt;
}

std::string_view file_name_of(std::string_view path) {
  const std::string_view name = app::posix_file_name(path);
  return name.empty() || !is_valid_utf8(name) ? "Invalid Filename" : name;
}

std::string_view file_stem_of(std::string_view path) {
  const std::string_view stem = app::posix_stem(path);
  return stem.empty() || !is_valid_utf8(stem) ? "Invalid Filestem" : stem;
}

std::string_view file_extension_of(std::string_view path) {
  std::string_view extension = app::posix_extension(path);
  if (!extension.empty()) extension.remove_prefix(1);
  return extension.empty() || !is_valid_utf8(extension) ? "Invalid Extension" : extension;
}

std::optional<std::string_view> column_value(std::string_view column, const FileRecord& record) {
  return record.data.find(column);
}

// The name must carry a channel suffix and the path must be in the process-wide set; a file merely
// named like one channel is not enough. That set must therefore be filled before records are
// ranked, and must not change during a ranking.
bool is_split_mono(const FileRecord& record) {
  return split::parse_channel_suffix(record.path).has_value() &&
         split::split_mono_set_contains(record.path);
}

std::string split_mono_base(std::string_view path) {
  const std::string_view stem = file_stem_of(path);
  // Cuts the stem at its last dot, which removes the channel part: "Kick.L" gives "Kick". Without
  // a dot, rfind returns npos and the whole stem is kept.
  return std::string(stem.substr(0, stem.rfind('.')));
}

// Compares the name with the record's `root`. A split-mono file is compared without its channel
// part, so "Kick.L.wav" counts as original when the root is "Kick.wav", or "Kick" if file types
// are ignored. Without that step each channel file would count as a renamed copy.
bool is_original_filename(bool ignore_filetype, const FileRecord& record) {
  if (is_split_mono(record)) {
    std::string name = split_mono_base(record.path);
    if (!ignore_filetype) fmt::format_to(std::back_inserter(name), ".{}", file_extension_of(record.path));
    return name == record.root;
  }
  return (ignore_filetype ? file_stem_of(record.path) : file_name_of(record.path)) == record.root;
}

bool is_audiosuite_copy(const std::vector<std::string>& tags, const FileRecord& record) {
  const std::string_view stem = file_stem_of(record.path);
  // Tags are searched anywhere in the stem and with their case as given; one match is enough.
  return std::any_of(tags.begin(), tags.end(),
                     [&](const std::string& tag) { return stem.find(tag) != std::string::npos; });
}

KeepComparison compare_for_keep(const Preferences& prefs, const FileRecord& a, const FileRecord& b) {
  const LoweredTexts lowered(prefs);
  const std::size_t rules = prefs.preservation_order.size();
  // One array holds both records' rule keys, a's in the first half and b's in the second. It has
  // its full size before the pointers are taken.
  std::vector<RuleKey> rule_keys(2 * rules);
  return compare_keys(prefs, keep_keys(prefs, lowered, a, rule_keys.data()),
                      keep_keys(prefs, lowered, b, rule_keys.data() + rules));
}

void rank_group(const Preferences& prefs, RecordGroup& group) {
  // Done before the early return, so a group that has shrunk to one record loses the reason from
  // an earlier ranking.
  for (auto& record : group) record.why.reset();
  if (group.size() < 2) return;

  const LoweredTexts lowered(prefs);
  const std::size_t rules = prefs.preservation_order.size();
  // Row i holds the rule keys of group[i], starting at i * rules. The array is never resized
  // afterwards, because each KeepKeys points into it.
  std::vector<RuleKey> rule_keys(group.size() * rules);
  std::vector<KeepKeys> keys;
  keys.reserve(group.size());
  for (std::size_t i = 0; i < group.size(); ++i)
    keys.push_back(keep_keys(prefs, lowered, group[i], rule_keys.data() + i * rules));
  // Sorts positions instead of records: the keys stay where they are, and each record is moved
  // just once, afterwards.
  std::vector<std::size_t> order(group.size());
  std::iota(order.begin(), order.end(), 0);
  // Stability lets records that tie on every criterion keep their incoming order, so the earliest
  // of them becomes the keeper.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return compare_keys(prefs, keys[a], keys[b]).order < 0;
  });

  RecordGroup sorted;
  sorted.reserve(group.size());
  for (std::size_t i : order) sorted.push_back(std::move(group[i]));
  group = std::move(sorted);

  // Keys are still in the incoming order while `group` is now sorted, so the keys of group[i] are
  // keys[order[i]]. They hold no reference to the records and stay valid after the move.
  const KeepKeys& keeper_keys = keys[order[0]];
  FileRecord& keeper = group[0];
  for (std::size_t i = 1; i < group.size(); ++i) {
    const KeepComparison result = compare_keys(prefs, keeper_keys, keys[order[i]]);
    if (result.order == 0) {
      // Only the runner-up decides the keeper's text. If it ties, the keeper won by position
      // alone, whatever separates it from the records further down.
      if (i == 1) keeper.why = "First of equals (no rule told them apart)";
      group[i].why = "Tied with the keeper (no rule told them apart)";
      continue;
    }
    // The runner-up came closest, so the criterion that beat it is the one that made this record
    // the keeper. Each loser is compared with the keeper itself, not with its neighbour, so its
    // reason may name a different criterion.
    if (i == 1) keeper.why = why_text(prefs, result.index, true, keeper, group[1]);
    group[i].why = why_text(prefs, result.index, false, keeper, group[i]);
  }
}

}  // namespace velmara::preferences
