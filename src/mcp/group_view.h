// A ranked group as the assistant sees it: each copy by its record id and path, whether the Keep
// Order keeps it and why, its values in the rules' columns and, after an audio search, how alike
// it is to the keeper; and the label of what decided the group. Reads only the group it is given.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "sources/file_record.h"
#include "mcp/message.h"

namespace velmara::mcp {

inline constexpr std::string_view kNotDecided = "Not decided (no copy could be checked)";

// The first copy holding `Keep` and not `OfflineCopy`; none when every copy is offline or missing.
std::optional<std::size_t> kept_copy(const sources::RecordGroup& group);

// "Rule N", "Tie", kNotDecided, or the first part (before " · ") of the kept copy's why text.
std::string rule_label(const sources::RecordGroup& group);

// {copies, decided_by}; `rule_columns` are shown in `values` except "Pathname".
McpJson group_view(const sources::RecordGroup& group, const std::vector<std::string>& rule_columns);

}  // namespace velmara::mcp
