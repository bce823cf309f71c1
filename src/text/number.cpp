// from_chars for the digits; strtod only for the rounding of values out of range.
#include "text/number.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "text/lower_case.h"

namespace velmara::text {

std::optional<double> read_real(std::string_view text) {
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

}  // namespace velmara::text
