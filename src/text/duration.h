// The duration readers side by side. Each reads one written rule and says none for any other
// text; callers pick the rule their data is defined by, so the three are not interchangeable:
//
//   text         colon decimals   clock ms    colon-dot ms
//   "1:30"       90 s             90000       none (two parts)
//   "01:02.5"    62.5 s           62500       62500
//   " 0:01 "     1 s              1000        none (two parts)
//   "1:2:3"      3723 s           3723000     62003 (last part: milliseconds)
//   "1.2.3"      none             none        62300
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmara::text {

// minutes:seconds or hours:minutes:seconds, each part a decimal number ("0:1.5e1", "+1:00"),
// ASCII white space allowed around the text and around each part.
std::optional<double> read_colon_decimal_seconds(std::string_view text);

// m:ss or h:mm:ss of whole numbers (a part may start with "+"), then "." and a fraction of at
// most three digits, right-padded (1:02.5 is 62500). ASCII white space allowed around the text
// and around each whole part.
std::optional<std::uint64_t> read_clock_milliseconds(std::string_view text);

// The text split at every ":" and ".": three parts (minutes, seconds, milliseconds) or four
// (hours first), each a signed integer. A last part after "." is a fraction of at most three
// digits, right-padded (0:01.5 is 1500); after ":" it is whole milliseconds.
std::optional<std::int64_t> read_colon_dot_milliseconds(std::string_view text);

// An optional sign and ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> read_signed_integer(std::string_view text);

// A record's duration text as seconds, never failing: every ":"-separated part (Unicode white
// space trimmed) read as a decimal number, 0 when it does not read, folded left to right as
// value × 60 + part. "1:02:03.5" is 3723.5, "45.2" is 45.2, "Unknown" and "" are 0.
double duration_seconds(std::string_view text);

}  // namespace velmara::text
