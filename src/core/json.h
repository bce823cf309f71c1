// The JSON value used for command arguments, replies and event payloads. Ordered, because
// records the page receives keep the key order the back end writes.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace velmara {
using Json = nlohmann::ordered_json;
}
