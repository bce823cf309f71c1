// The name of a staged file beside its target, kept within NAME_MAX whatever the target's length.
#pragma once

#include <string>
#include <string_view>

namespace velmara::platform {

// ".{name}{tail}", `name` cut at a UTF-8 character boundary where the whole would not fit
// NAME_MAX.
std::string hidden_name_within_limit(std::string name, std::string_view tail);

}  // namespace velmara::platform
