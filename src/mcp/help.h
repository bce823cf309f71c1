// The help tool: the manual's section titles, or the one or two sections that best match a
// topic. A plain function of the topic and the compiled-in manual; it never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/message.h"

namespace velmara::mcp {

struct HelpSection {
  std::string title;
  std::string_view text;  // "## " and the section up to the line feed before the next heading
};

// The sections of `manual`, cut at every line feed followed by "## "; the text before the
// first is the title and belongs to none.
std::vector<HelpSection> help_sections(std::string_view manual);

// For each section scoring above 0, in manual order: 10 per word in the lower-cased title, plus
// the word's non-overlapping occurrences in the lower-cased text. `words` are lower-cased.
std::vector<std::pair<std::uint64_t, const HelpSection*>> help_section_scores(
    const std::vector<HelpSection>& sections, const std::vector<std::string>& words);

// The answer for a topic (none, or the help tool's `topic` when it is a string).
McpJson help(std::optional<std::string_view> topic, std::string_view manual);
McpJson help(std::optional<std::string_view> topic);

// `topic` of an arguments object when it is a string.
std::optional<std::string> help_topic(const McpJson& arguments);

}  // namespace velmara::mcp
