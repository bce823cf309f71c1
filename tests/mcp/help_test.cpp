// The help tool: cutting the manual into sections, scoring a topic, and the three answers.
#include "mcp/help.h"

#include <gtest/gtest.h>

#include "mcp/manual.h"

namespace velmara::mcp {
namespace {

// The first heading stands at byte 0 with no line feed before it, so it starts no section, and
// neither does the single "#". The "###" line belongs to the section around it.
constexpr std::string_view kSmallManual =
    "## Not a section\r\n# Manual\r\n\r\n## Safety\r\nBe unsafe rarely.\r\n### Sub\r\nsafe\r\n"
    "## Echo\r\naaaaa\r\n## Other\r\nnothing\r\n";

TEST(Help, CutsTheManualAtHeadingsAfterALineFeed) {
  auto sections = help_sections(kSmallManual);
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].title, "Safety");
  // A section ends before the line feed that introduces the next heading, so its text closes with
  // a lone carriage return. Only the last section keeps its full line end.
  EXPECT_EQ(sections[0].text, "## Safety\r\nBe unsafe rarely.\r\n### Sub\r\nsafe\r");
  EXPECT_EQ(sections[2].text, "## Other\r\nnothing\r\n");

  McpJson titles = McpJson::array();
  for (const auto& section : help_sections(user_manual())) titles.push_back(section.title);
  // The bundled manual is checked by its titles in order, so renaming, adding or moving a section
  // there needs the same change here.
  EXPECT_EQ(titles, McpJson::array({"Tips & Best Practices", "Getting Started", "Upgrading from 1.x",
                                    "Opening a Database", "Searching", "Matching", "Keep Order",
                                    "Reviewing Results", "Waveform & Playback", "Processing", "Metadata",
                                    "Always Safe", "Smart Offline Support", "Saved Audio Data",
                                    "AI Assistant", "Preferences & Appearance", "Keyboard Shortcuts"}));
  std::string_view manual = user_manual();
  for (std::size_t at = manual.find('\n'); at != std::string_view::npos; at = manual.find('\n', at + 1))
    ASSERT_EQ(manual[at - 1], '\r') << "a bare line feed at byte " << at;
}

TEST(Help, ScoresTitleWordsTenAndCountsTextWithoutOverlap) {
  auto sections = help_sections(kSmallManual);
  auto scores = help_section_scores(sections, {"safe"});
  // Sections that score nothing are left out of the list, which is why one entry comes back for
  // three sections.
  ASSERT_EQ(scores.size(), 1u);
  EXPECT_EQ(scores[0].first, 10u + 3u);  // in "safety" (title), "## safety", "unsafe", "safe"
  auto echo = help_section_scores(sections, {"aa", "aa"});
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_EQ(echo[0].first, 4u);  // twice in "aaaaa", the word given twice
}

TEST(Help, AnswersTitlesBestSectionsOrNotFound) {
  McpJson titles = McpJson::array({"Safety", "Echo", "Other"});
  McpJson no_topic{{"note", "Ask for a topic to read a section."}, {"sections", titles}};
  // A missing topic, an empty one and one made of white space are the same question. The last
  // includes U+3000, the ideographic space, so trimming can't stop at ASCII.
  for (auto topic : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                     std::optional<std::string_view>(" \t\u3000")})
    EXPECT_EQ(help(topic, kSmallManual), no_topic);
  // An unknown topic is not an error: the answer lists the titles, so the caller can choose a
  // better word.
  EXPECT_EQ(help("zebra", kSmallManual), (McpJson{{"found", false}, {"sections", titles}}));
  // Case doesn't matter, and only the sections with the best score are returned.
  EXPECT_EQ(help("ECHO", kSmallManual)["text"], "## Echo\r\naaaaa\r");
  // Equal scores keep manual order; two sections are joined by two line feeds.
  EXPECT_EQ(help("nothing aaaaa", kSmallManual)["text"], "## Echo\r\naaaaa\r\n\n## Other\r\nnothing\r\n");

  // A topic that isn't a string, or arguments that aren't an object, read as no topic, so the
  // caller gets the titles instead of a failure.
  EXPECT_EQ(help_topic(McpJson{{"topic", 42}}), std::nullopt);
  EXPECT_EQ(help_topic(nullptr), std::nullopt);
  EXPECT_EQ(help_topic(McpJson{{"topic", "Always Safe"}}), "Always Safe");
  // Without a second argument the bundled manual is searched. The match on the whole title brings
  // this section to the top.
  EXPECT_TRUE(help("Always Safe")["text"].get<std::string>().starts_with("## Always Safe\r\n"));
}

}  // namespace
}  // namespace velmara::mcp
