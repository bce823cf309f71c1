// The help tool over the manual's sections.
#include "mcp/help.h"

#include <algorithm>

#include "mcp/manual.h"
#include "mcp/tool_arguments.h"
#include "text/lower_case.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace velmara::mcp {
namespace {

constexpr std::string_view kHeadingStart = "\n## ";

McpJson section_titles(const std::vector<HelpSection>& sections) {
  McpJson titles = McpJson::array();
  for (const HelpSection& section : sections) titles.push_back(section.title);
  return titles;
}

// Words split at runs of Unicode white space.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // Goes by code point, so a white space character of several bytes is removed whole. A byte that
  // starts no readable code point is kept as part of the word. Empty words are never added, which
  // occurrences depends on.
  while (!text.empty()) {
    auto point = text::first_code_point(text);
    std::size_t length = point ? point->length : 1;
    if (point && text::is_white_space(point->value)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// `word` must not be empty, or find would return the same place for ever. The search goes on after
// each match, so "aa" occurs once in "aaa".
std::uint64_t occurrences(std::string_view text, std::string_view word) {
  std::uint64_t count = 0;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size()))
    ++count;
  return count;
}

}  // namespace

std::vector<HelpSection> help_sections(std::string_view manual) {
  std::vector<HelpSection> sections;
  // A heading on the very first line is not found, because no line feed stands before it.
  std::size_t heading = manual.find(kHeadingStart);
  while (heading != std::string_view::npos) {
    std::size_t start = heading + 1;  // the "## " itself
    std::size_t next = manual.find(kHeadingStart, start);
    // A view into `manual`, so the manual's text must outlive the sections.
    std::string_view text = manual.substr(start, next == std::string_view::npos ? next : next - start);
    // The text starts with "## ", so its first line feed is at 3 or later and the subtraction
    // cannot wrap. In "## Tie" plus a line feed it is at 6, which leaves the 3 characters "Tie".
    std::string_view heading_line = text.substr(
        3, text.find('\n') == std::string_view::npos ? std::string_view::npos : text.find('\n') - 3);
    sections.push_back(HelpSection{std::string(text::trim_unicode_space(heading_line)), text});
    heading = next;
  }
  return sections;
}

std::vector<std::pair<std::uint64_t, const HelpSection*>> help_section_scores(
    const std::vector<HelpSection>& sections, const std::vector<std::string>& words) {
  std::vector<std::pair<std::uint64_t, const HelpSection*>> scored;
  for (const HelpSection& section : sections) {
    std::string title = text::lower_full_unicode(section.title);
    std::string body = text::lower_full_unicode(section.text);
    std::uint64_t score = 0;
    // The body includes the heading line, so a title word scores there too: once in the title and
    // twice below it gives 10 + 3 = 13. Parts of longer words match, and a word given twice counts
    // twice.
    for (const std::string& word : words) {
      if (title.find(word) != std::string::npos) score += 10;
      score += occurrences(body, word);
    }
    // Points into the caller's vector, which must stay alive and unchanged while the scores are
    // used.
    if (score > 0) scored.emplace_back(score, &section);
  }
  return scored;
}

McpJson help(std::optional<std::string_view> topic, std::string_view manual) {
  std::vector<HelpSection> sections = help_sections(manual);
  std::vector<std::string> words =
      topic ? words_of(text::lower_full_unicode(*topic)) : std::vector<std::string>();
  // A topic of nothing but white space has no words and is answered like a missing one.
  if (words.empty())
    return McpJson{{"note", "Ask for a topic to read a section."}, {"sections", section_titles(sections)}};
  auto scored = help_section_scores(sections, words);
  if (scored.empty()) return McpJson{{"found", false}, {"sections", section_titles(sections)}};
  // Stable, so sections with equal scores stay in manual order.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string text(scored[0].second->text);
  // The runner-up is added however low its score is, as long as it scored at all.
  if (scored.size() > 1) {
    text += "\n\n";
    text += scored[1].second->text;
  }
  return McpJson{{"found", true}, {"text", std::move(text)}};
}

McpJson help(std::optional<std::string_view> topic) {
  return help(topic, user_manual());
}

std::optional<std::string> help_topic(const McpJson& arguments) {
  return string_argument(arguments, "topic");
}

}  // namespace velmara::mcp
