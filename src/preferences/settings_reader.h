// Readers of the settings records from the JSON the page sends. One set of rules for every
// record: object or positional array form, unknown keys skipped, a repeated known key refused,
// defaults only for absent keys (null never stands in for one), unsigned integers only from
// non-negative JSON integers. Readers stop at the first fault; nothing is partly read.
#pragma once

#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"
#include "preferences/settings.h"

namespace velmara::preferences {

// Parses JSON text into a DOM in which a key repeated inside one object is kept under a marker
// key instead of silently replacing the first value, so the readers below can refuse it.
// Command arguments that carry these records must be parsed with it.
Result<Json> parse_json_keeping_duplicates(std::string_view text);

Result<Preferences> read_preferences(const Json& value);
Result<Enabled> read_enabled(const Json& value);
Result<PreservationLogic> read_rule(const Json& value);
// A JSON array of rules, each an object or a three-element array.
Result<std::vector<PreservationLogic>> read_rules(const Json& value);

}  // namespace velmara::preferences
