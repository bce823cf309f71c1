// The JSON reader's messages for values of the wrong type, in the wording the page shows.
#include "commands/args.h"

#include <cmath>

namespace velmara::commands {

Result<bool> ValueReader<bool>::read(const Json& value) {
  if (!value.is_boolean()) return fail("invalid type: {}, expected a boolean", describe_json_value(value));
  return value.get<bool>();
}

// Integers pass as well and are converted, so 3 reads as 3.0, while numeric text is refused.
Result<double> ValueReader<double>::read(const Json& value) {
  if (!value.is_number()) return fail("invalid type: {}, expected f64", describe_json_value(value));
  return value.get<double>();
}

// The unsigned check comes first because is_number_integer is also true for unsigned values, and
// one above the int64 maximum would not survive the signed read. A float such as 3.0 ends at the
// type error.
Result<std::uint64_t> ValueReader<std::uint64_t>::read(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto signed_value = value.get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
    return fail("invalid value: integer `{}`, expected u64", signed_value);
  }
  return fail("invalid type: {}, expected u64", describe_json_value(value));
}

// The type is checked first because get throws on a mismatch.
Result<std::string> ValueReader<std::string>::read(const Json& value) {
  if (!value.is_string()) return fail("invalid type: {}, expected a string", describe_json_value(value));
  return value.get<std::string>();
}

}  // namespace velmara::commands
