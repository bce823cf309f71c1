// Readers of one JSON scalar in the records and arguments the page sends, with the readers' one
// wording: "invalid type: {value}, expected {kind}" (the value named by describe_json_value), and
// "invalid value: integer `{n}`, expected u64" for a negative integer where u64 is asked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace velmara::app {

// "invalid type: {value}, expected {expected}".
tl::unexpected<Error> invalid_json_type(const Json& value, std::string_view expected);

Result<bool> read_json_bool(const Json& value);
Result<double> read_json_f64(const Json& value);
Result<std::uint64_t> read_json_u64(const Json& value);
Result<std::string> read_json_string(const Json& value);

}  // namespace velmara::app
