// Each reader checks its whole text against its rule; overflow of the 64-bit result is "none".
#include "text/duration.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "text/trim.h"

namespace velmara::text {
namespace {

// A decimal number with at most one leading "+".
std::optional<double> read_decimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // from_chars accepts a leading "-" by itself, so without this test "+-5" would read as -5.
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it can't use and still reports success, so the end is
  // checked too; "1.5x" would otherwise read as 1.5.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// True for an empty text as well, so a caller that needs at least one digit must test for that
// itself.
bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Up to three digits as milliseconds, right-padded: "5" is 500, "45" is 450.
std::int64_t padded_milliseconds(std::string_view fraction) {
  std::string padded(fraction);
  padded.resize(3, '0');
  return std::stoll(padded);
}

}  // namespace

std::optional<double> read_colon_decimal_seconds(std::string_view text) {
  text = trim_ascii_space(text);
  const auto colons = static_cast<std::size_t>(std::count(text.begin(), text.end(), ':'));
  if (colons != 1 && colons != 2) return std::nullopt;
  double total = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= colons; ++i) {
    auto end = text.find(':', start);
    if (end == std::string_view::npos) end = text.size();
    auto part = read_decimal(trim_ascii_space(text.substr(start, end - start)));
    if (!part) return std::nullopt;
    // Each round lifts the earlier parts by a factor of 60: "1:02:03" gives 1, then 62, then 3723.
    total = total * 60 + *part;
    // After the last part this lies past the end, where substr would throw, but the loop has then
    // done its colons + 1 rounds.
    start = end + 1;
  }
  return total;
}

std::optional<std::uint64_t> read_clock_milliseconds(std::string_view text) {
  text = trim_ascii_space(text);
  std::string_view head = text, fraction;
  if (const auto dot = text.find('.'); dot != std::string_view::npos) {
    head = text.substr(0, dot);
    fraction = text.substr(dot + 1);
  }
  // An empty fraction passes, so "1:02" and "1:02." both give 62000. A second dot lands in the
  // fraction and fails the digit test.
  if (fraction.size() > 3 || !all_digits(fraction)) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The index runs up to size() itself so that the part after the last colon is pushed too.
  for (std::size_t i = 0; i <= head.size(); ++i) {
    if (i == head.size() || head[i] == ':') {
      parts.push_back(trim_ascii_space(head.substr(start, i - start)));
      start = i + 1;
    }
  }
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  unsigned __int128 total = 0;
  for (std::string_view part : parts) {
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    unsigned __int128 value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checking after each digit keeps value within 64 bits before the next multiplication, so
      // the 128-bit type can't wrap however long the part is.
      if (value > UINT64_MAX) return std::nullopt;
    }
    total = total * 60 + value;
    if (total > UINT64_MAX) return std::nullopt;
  }
  const auto millis = fraction.empty() ? 0 : static_cast<std::uint64_t>(padded_milliseconds(fraction));
  const unsigned __int128 result = total * 1000 + millis;
  if (result > UINT64_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(result);
}

// Splits the text, reads the last part by the separator before it, then folds the others into
// seconds: "1:02:03.5" gives 3723 seconds and 500 ms, so 3723500. Nothing is trimmed here, so a
// space makes the text fail.
std::optional<std::int64_t> read_colon_dot_milliseconds(std::string_view text) {
  std::vector<std::string_view> parts;
  char last_separator = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ':' || text[i] == '.') {
      parts.push_back(text.substr(start, i - start));
      // Overwritten at each separator, so it ends up as the one in front of the last part.
      if (i < text.size()) last_separator = text[i];
      start = i + 1;
    }
  }
  if (parts.size() != 3 && parts.size() != 4) return std::nullopt;
  std::int64_t milliseconds = 0;
  if (last_separator == '.') {
    const std::string_view fraction = parts.back();
    if (fraction.empty() || fraction.size() > 3 || !all_digits(fraction)) return std::nullopt;
    milliseconds = padded_milliseconds(fraction);
  } else {
    auto whole = read_signed_integer(parts.back());
    if (!whole) return std::nullopt;
    milliseconds = *whole;
  }
  __int128 seconds = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto part = read_signed_integer(parts[i]);
    if (!part) return std::nullopt;
    seconds = seconds * 60 + *part;
    if (seconds > INT64_MAX || seconds < INT64_MIN) return std::nullopt;
  }
  const __int128 total = seconds * 1000 + milliseconds;
  if (total > INT64_MAX || total < INT64_MIN) return std::nullopt;
  return static_cast<std::int64_t>(total);
}

std::optional<std::int64_t> read_signed_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // The sign is applied later, so one more than INT64_MAX must pass here for the lowest value,
    // -9223372036854775808, to be readable. The range check after the loop refuses it without the
    // minus.
    if (value > static_cast<__int128>(INT64_MAX) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT64_MAX || value < INT64_MIN) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

double duration_seconds(std::string_view text) {
  double value = 0;
  std::string_view rest = trim_unicode_space(text);
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view part = trim_unicode_space(rest.substr(0, colon));
    double number = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
    // from_chars may have stored a number before it stopped, as for "5abc", so the part is set
    // back to 0. "1:x:30" folds to 1, 60, then 3630.
    if (error != std::errc() || end != part.data() + part.size()) number = 0;
    value = value * 60 + number;
    if (colon == std::string_view::npos) return value;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace velmara::text
