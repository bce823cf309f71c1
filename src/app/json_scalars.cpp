/*
 * Each reader checks the JSON kind before it calls get, so a mismatch comes back as an error value
 * instead of nlohmann's type exception.
 */
#include "app/json_scalars.h"

#include <nlohmann/json.hpp>

#include "app/json_parse.h"

namespace velmara::app {

tl::unexpected<Error> invalid_json_type(const Json& value, std::string_view expected) {
  return fail("invalid type: {}, expected {}", describe_json_value(value), expected);
}

Result<bool> read_json_bool(const Json& value) {
  if (!value.is_boolean()) return invalid_json_type(value, "a boolean");
  return value.get<bool>();
}

Result<double> read_json_f64(const Json& value) {
  // Integers pass too; beyond 2^53 they may be rounded.
  if (!value.is_number()) return invalid_json_type(value, "f64");
  return value.get<double>();
}

Result<std::uint64_t> read_json_u64(const Json& value) {
  // Tested first because is_number_integer() is also true for unsigned values, and
  // 18446744073709551615 read as int64 would turn into -1.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
    return fail("invalid value: integer `{}`, expected u64", signed_value);
  }
  return invalid_json_type(value, "u64");
}

Result<std::string> read_json_string(const Json& value) {
  if (!value.is_string()) return invalid_json_type(value, "a string");
  return value.get<std::string>();
}

}  // namespace velmara::app
