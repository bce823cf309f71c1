// The journal's lines read back as written, whatever bytes a path holds, and a damaged or torn
// journal yields the entries that still read.
#include "process/swap_journal.h"

#include <gtest/gtest.h>

#include "process/process_fixture.h"
#include "support/temp_dir.h"

namespace velmara::process {
namespace {

namespace fs = std::filesystem;

// Builds journal text from intent and step lines, parses it back and compares the entries, then
// takes a journal on disk through its life: intents get ids, steps are recorded against those ids,
// and once the writer is gone the leftover journal is taken and read. The sample intent built here
// feeds all three tests. Its original path holds a space, a percent escape, an equals sign, a
// hash, a newline and a byte that is not valid UTF-8, so characters that could be mistaken for
// line syntax have to survive the round trip.
SwapIntent sample_intent() {
  SwapIntent intent;
  intent.original = "/Sounds/Rain %20 take=1 #2\n\xff.wav";
  intent.staged = "/Sounds/.Rain.quillon-12-3.wav";
  intent.action = OriginalsAction::archive;
  intent.target = "/Archive/Sounds/Rain (2).wav";
  intent.original_file = {2049, 77, 1000, 0100644};
  intent.staged_file = {2049, 78, 900, 0100600};
  intent.kind = SwapKind::downsample;
  intent.database = "/Libraries/My Library.sqlite";
  intent.records = {5, 9};
  return intent;
}

TEST(SwapJournalTest, LinesReadBackAsWritten) {
  const SwapIntent intent = sample_intent();
  // Only the two paths are set, so the fields left at their defaults must also read back equal.
  SwapIntent bare;
  bare.original = "/a.wav";
  bare.staged = "/.a.quillon-1-0.wav";
  // Steps find their entry by number, not by position. Entry 2 gets two steps and keeps the later
  // one, and the archived name in entry 1's step differs from the intent's target, so both must be
  // kept apart.
  const std::string text = intent_line(1, intent) + intent_line(2, bare) +
                           step_line(1, EntryStep::moved, "/Archive/x (3).wav") +
                           step_line(2, EntryStep::placed) + step_line(2, EntryStep::finished);
  const ParsedJournal parsed = parse_journal(text);
  EXPECT_EQ(parsed.skipped_lines, 0u);
  ASSERT_EQ(parsed.entries.size(), 2u);
  EXPECT_EQ(parsed.entries[0].intent, intent);
  EXPECT_EQ(parsed.entries[0].step, EntryStep::moved);
  EXPECT_EQ(parsed.entries[0].archived, "/Archive/x (3).wav");
  EXPECT_EQ(parsed.entries[1].intent, bare);
  EXPECT_EQ(parsed.entries[1].step, EntryStep::finished);
}

TEST(SwapJournalTest, LinesThatDoNotReadAreSkipped) {
  const std::string good = intent_line(1, sample_intent());
  std::string flipped = good;
  // Flipping one bit leaves the line's length as it was, so the change shows only in the content.
  flipped[10] ^= 1;
  std::string long_line(kJournalLineLimit + 10, 'a');
  struct Case {
    const char* what;
    std::string text;
    std::size_t entries;
    std::size_t skipped;
    EntryStep step;
  };
  // The counts tell two kinds of loss apart. A line that does not read, or repeats an entry,
  // counts as skipped; a step for an unknown entry is dropped without being counted. So "a changed
  // byte" gives 0 entries and 1 skipped line, although its step line is left with no entry too.
  const Case cases[] = {
      {"torn last line", good + good.substr(0, 30), 1, 1, EntryStep::intended},
      {"a changed byte", flipped + step_line(1, EntryStep::placed), 0, 1, EntryStep::intended},
      {"a step of no entry", good + step_line(7, EntryStep::finished), 1, 0, EntryStep::intended},
      {"a step never goes back", good + step_line(1, EntryStep::placed) + step_line(1, EntryStep::moved), 1,
       0, EntryStep::placed},
      {"an entry given twice", good + good, 1, 1, EntryStep::intended},
      {"an overlong line", long_line + "\n" + good, 1, 1, EntryStep::intended},
      {"an unknown line", "hello #0000000000000000\n" + good, 1, 1, EntryStep::intended},
      {"empty", "", 0, 0, EntryStep::intended},
  };
  for (const auto& c : cases) {
    const ParsedJournal parsed = parse_journal(c.text);
    EXPECT_EQ(parsed.entries.size(), c.entries) << c.what;
    EXPECT_EQ(parsed.skipped_lines, c.skipped) << c.what;
    // Cases that yield no entry have no step to check; their step column is only a filler.
    if (!parsed.entries.empty()) {
      EXPECT_EQ(parsed.entries[0].step, c.step) << c.what;
    }
  }
}

TEST(SwapJournalTest, AJournalIsHeldWhileItsRunLivesAndGoesWhenEverythingFinished) {
  test_support::TempDir dir;
  const fs::path folder = dir.path() / "journal";
  {
    SwapJournal journal(folder);
    auto ids = journal.intend({sample_intent(), sample_intent()});
    ASSERT_TRUE(ids) << ids.error().message;
    EXPECT_EQ(*ids, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(JournalFile::take_unheld(folder).empty()) << "a live run's journal is not taken";
    EXPECT_EQ(staged_files_in_journals(folder), std::set<fs::path>{sample_intent().staged});
    // Entry 1 stops at placed while entry 2 finishes: one unfinished entry is enough to keep the
    // file with both.
    journal.record(1, EntryStep::placed);
    journal.record(2, EntryStep::finished);
  }
  auto left = JournalFile::take_unheld(folder);
  ASSERT_EQ(left.size(), 1u) << "an entry that is only placed keeps its journal";
  auto parsed = left[0].read();
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->entries[0].step, EntryStep::placed);
  EXPECT_EQ(parsed->entries[1].step, EntryStep::finished);
  left.clear();
  {
    SwapJournal journal(folder / "second");
    ASSERT_TRUE(journal.intend({sample_intent()}));
    journal.record(1, EntryStep::placed);
    // Moves the placed entry on to finished, so nothing is left open when the scope ends and the
    // journal file goes.
    journal.finish_placed();
  }
  EXPECT_TRUE(fs::is_empty(folder / "second"));
}

}  // namespace
}  // namespace velmara::process
