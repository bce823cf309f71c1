// Readers of the settings records from the JSON the page sends. One set of rules for every
// record: object or positional array form, unknown keys skipped, a repeated known key refused,
// defaults only for absent keys (null never stands in for one), unsigned integers only from
// non-negative JSON integers. Readers stop at the first fault; nothing is partly read.
#pragma once

#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "preferences/settings.h"

namespace velmara::preferences {

// The readers refuse a repeated key only when the value was parsed with
// app::parse_json_keeping_duplicates (nlohmann's own parser keeps just the last value).
Result<Preferences> read_preferences(const Json& value);
Result<Enabled> read_enabled(const Json& value);
Result<PreservationLogic> read_rule(const Json& value);
// A JSON array of rules, each an object or a three-element array.
Result<std::vector<PreservationLogic>> read_rules(const Json& value);

// "Give at least one column" when the search groups duplicates or compares by the match criteria
// (`basic` or `dbcompare`) and there are none: every record would then match every other.
Result<void> check_match_criteria(const Enabled& enabled, const Preferences& preferences);

}  // namespace velmara::preferences
