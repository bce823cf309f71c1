/*
 * Checks how root_file_name reduces a file's path to the name its variants share. The folder is
 * dropped, then copy suffixes, number and "M" parts, tags and channel letters are cut from the
 * stem as the options and the split_mono argument allow, and the extension is put back at the end.
 * One table runs with both switches on, the other turns single options off.
 */
#include "app/root_name.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmara::app {
namespace {

TEST(RootFileName, ExampleTableWithBothSwitchesOn) {
  const std::vector<std::string> tags = {"-DVerb_"};
  const RootNameOptions both{
      .strip_copies = true, .strip_tags = true, .tags = tags, .ignore_filetype = false};
  struct Case {
    std::string path;
    // Lets a channel part such as ".L" be cut; without it "Boom.L.wav" keeps its name.
    bool split_mono;
    std::string root;
  };
  // "Boom copy 2 copy" loses " copy", then " copy 2", and ends as "Boom". A tag takes everything
  // after it along, so "Boom-DVerb_01" becomes "Boom". A bare number after a space is no copy
  // mark: "Boom 2" stays. Bytes that are not UTF-8, and a missing extension, are replaced by fixed
  // phrases instead of failing.
  const Case cases[] = {
      {"Boom copy 2.wav", false, "Boom.wav"},
      {"Boom Copy.wav", false, "Boom.wav"},
      {"Boom.copy.1.wav", false, "Boom.wav"},
      {"Boom copy.3.wav", false, "Boom.wav"},
      {"Boom.1.M.wav", false, "Boom.wav"},
      {"Boom.01.wav", false, "Boom.wav"},
      {"Boom-DVerb_01.wav", false, "Boom.wav"},
      {"Boom.L.wav", true, "Boom.wav"},
      {"Boom.L.wav", false, "Boom.L.wav"},
      {"Boom 2.wav", false, "Boom 2.wav"},
      {"Boom.mp3", false, "Boom.mp3"},
      {"/sfx/Explosions/Boom copy.wav", false, "Boom.wav"},
      {"Boom copy 2 copy.wav", false, "Boom.wav"},  // passes repeat until nothing changes
      {"-DVerb_01.wav", false, ".wav"},             // tag at the very start
      {"copy.wav", false, "copy.wav"},              // nothing before " copy"
      {"Boom.M.wav", false, "Boom.wav"},
      {"Boom.m.wav", false, "Boom.m.wav"},     // only a capital M part
      {"Boom.\u0663.wav", false, "Boom.wav"},  // ARABIC-INDIC DIGIT THREE
      {"Boom copy \u0663\u0664.wav", false, "Boom.wav"},
      {"\u0130\u0130 COPY.1.wav", false, "\u0130\u0130.wav"},  // İ lower-cases to two code points
      {"\u0130stanbul Copy.wav", false, "\u0130stanbul.wav"},
      {"\u00a0 Boom \u3000.wav", false, "Boom.wav"},  // Unicode white space at both ends
      {"\xff\xfe.wav", false, "Invalid Filestem.wav"},
      {"Boom.\xff", false, "Boom.Invalid Extension"},
      {"Boom", false, "Boom.Invalid Extension"},
      {".hidden", false, ".hidden.Invalid Extension"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(root_file_name(c.path, c.split_mono, both), c.root) << c.path;
  }
}

TEST(RootFileName, SwitchesOff) {
  // The empty entry would match in any name, so it has to be passed over and not cut anything.
  const std::vector<std::string> tags = {"-DVerb_", "", "-GAIN_"};
  struct Case {
    RootNameOptions options;
    std::string path;
    std::string root;
  };
  // In the third row "-DVerb_y" is cut and "-GAIN_x" stays although both tags are listed: with
  // strip_copies off, one tag is removed. ignore_filetype leaves the extension out of the result.
  const Case cases[] = {
      {{.strip_copies = false, .strip_tags = true, .tags = tags}, "Boom copy 2.wav", "Boom copy 2.wav"},
      {{.strip_copies = true, .strip_tags = false, .tags = tags}, "Boom-DVerb_01.wav", "Boom-DVerb_01.wav"},
      {{.strip_copies = false, .strip_tags = true, .tags = tags},
       "Boom-GAIN_x-DVerb_y.wav",
       "Boom-GAIN_x.wav"},
      {{.strip_copies = true, .strip_tags = true, .tags = tags, .ignore_filetype = true}, "Boom.wav", "Boom"},
      {{.strip_copies = false, .strip_tags = true, .tags = tags},
       "Plain.wav",
       "Plain.wav"},  // empty tag skipped
  };
  for (const Case& c : cases) EXPECT_EQ(root_file_name(c.path, false, c.options), c.root) << c.path;
}

}  // namespace
}  // namespace velmara::app
