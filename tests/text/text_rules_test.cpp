// The text rules, one table each: what every module gets when it reads, lower-cases, trims or
// times a text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "text/duration.h"
#include "text/lower_case.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace velmara::text {
namespace {

// Runs tables of byte strings through the UTF-8, lower-casing, trimming and duration functions,
// giving the functions of a group the same input side by side so that a row shows where their
// rules differ. Non-ASCII text is written as raw UTF-8 bytes, which lets a row hold malformed
// sequences too. Every row check streams its input, so a failure names the row. R is the
// three-byte encoding of U+FFFD that lossy decoding puts in place of bytes it cannot decode.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Test, ValidityAndLossyDecodingCutAtMaximalSubparts) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows: "\xFFb"
  // would be one oversized escape, not FF and then b. The row with a nul byte passes its length,
  // 10, since the text would otherwise end after "nul". In the last row F1 80 80, E1 80 and C2 are
  // each an unfinished sequence and give one R apiece, while the stray 80 and BF after c give one
  // each.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"plain ASCII text, longer than one word", true, "plain ASCII text, longer than one word"},
      {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {std::string("nul\0inside", 10), true, std::string("nul\0inside", 10)},
      {"a\xFF"
       "b",
       false, "a" + R + "b"},
      {"\xC0\x80", false, R + R},                  // overlong: C0 never starts a sequence
      {"\xE0\x80\x80", false, R + R + R},          // overlong: E0 needs A0..BF next
      {"\xED\xA0\x80", false, R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", false, R + R + R + R},  // above U+10FFFF
      {"\xF5\x80", false, R + R},
      {"cut\xE2\x82", false, "cut" + R},  // a truncated sequence is one subpart
      {"\xF0\x9F\x98"
       "x",
       false, R + "x"},
      {"\x80\xBF", false, R + R},  // lone continuation bytes
      // Unicode's example of maximal subparts: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
      {"a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       false, "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
    // Holds for the malformed rows too: whatever the input, the lossy result must itself be valid
    // UTF-8.
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes))) << c.bytes;
  }
}

TEST(Utf8Test, NfcAndCodePoints) {
  // The letter e followed by the combining acute U+0301 becomes the single code point U+00E9; the
  // next check shows that composed text stays as it is.
  EXPECT_EQ(nfc("Cafe\xCC\x81"), "Caf\xC3\xA9");
  EXPECT_EQ(nfc("Caf\xC3\xA9"), "Caf\xC3\xA9");
  EXPECT_EQ(nfc("bad\xFF"
                "e\xCC\x81"),
            "bad\xFF"
            "e\xCC\x81");  // not valid: unchanged

  auto first = first_code_point("\xE2\x82\xAC!");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value, U'\u20AC');
  // The length counts the bytes of the code point, not of the text: the euro sign takes 3 of the 4
  // bytes here.
  EXPECT_EQ(first->length, 3u);
  auto last = last_code_point("!\xF0\x9F\x98\x80");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->value, U'\U0001F600');
  EXPECT_EQ(last->length, 4u);
  // A truncated sequence gives no value rather than U+FFFD, and reading from the end does not fall
  // back to the valid "a" before it.
  EXPECT_FALSE(first_code_point("\xE2\x82"));
  EXPECT_FALSE(last_code_point("a\xE2\x82"));
  EXPECT_FALSE(last_code_point(""));
  EXPECT_TRUE(is_decimal_digit(U'\u0663'));   // Arabic-Indic three
  EXPECT_FALSE(is_decimal_digit(U'\u00B2'));  // superscript two is not Nd
}

TEST(LowerCaseTest, EachRuleMapsWhatItNames) {
  struct Case {
    std::string text, ascii, simple, full;
  };
  // The ASCII rule changes only A to Z, so Ä keeps its bytes while the B and C after it are
  // lowered. The simple rule maps İ to a plain i, where the full rule gives two code points, i and
  // the combining dot U+0307, so the result can be longer than the input.
  const std::vector<Case> cases = {
      {"ABC xyz", "abc xyz", "abc xyz", "abc xyz"},
      {"\xC3\x84"
       "BC",
       "\xC3\x84"
       "bc",
       "\xC3\xA4"
       "bc",
       "\xC3\xA4"
       "bc"},                                                                             // ÄBC
      {"\xC3\x80\xC3\x89\xC3\x8E \xC5\x92UVRE", "\xC3\x80\xC3\x89\xC3\x8E \xC5\x92uvre",  // ÀÉÎ ŒUVRE
       "\xC3\xA0\xC3\xA9\xC3\xAE \xC5\x93uvre", "\xC3\xA0\xC3\xA9\xC3\xAE \xC5\x93uvre"},
      {"\xC4\xB0", "\xC4\xB0", "i", "i\xCC\x87"},  // İ
      // ΟΔΟΣ ΣΑ: only the full rule gives the final sigma, and only at a word's end.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91",
       "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91",
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83 \xCF\x83\xCE\xB1",
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 \xCF\x83\xCE\xB1"},
      {"A\xFF"
       "B\xE2\x82",
       "a\xFF"
       "b\xE2\x82",
       "a\xFF"
       "b\xE2\x82",
       "a\xFF"
       "b\xE2\x82"},  // bytes kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower_ascii(c.text), c.ascii) << c.text;
    EXPECT_EQ(lower_simple_unicode(c.text), c.simple) << c.text;
    EXPECT_EQ(lower_full_unicode(c.text), c.full) << c.text;
  }
  EXPECT_TRUE(equals_ignoring_ascii_case("LocalHost", "localhost"));
  EXPECT_FALSE(equals_ignoring_ascii_case("localhost.", "localhost"));
  // Ä and ä differ only in case, but outside ASCII the bytes have to match exactly.
  EXPECT_FALSE(equals_ignoring_ascii_case("\xC3\x84", "\xC3\xA4"));
}

TEST(TrimTest, EachRuleRemovesItsOwnWhiteSpace) {
  struct Case {
    std::string text, ascii, unicode, spaces_and_tabs;
  };
  // Trimming stops at the first character outside the rule's own set. In " \t x y \n" the newline
  // ends the trim for spaces and tabs, so the space before it stays as well. U+00A0, U+3000,
  // U+2000, U+200A and U+202F go only under the Unicode rule.
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {" \t x y \n", "x y", "x y", "x y \n"},
      {"\xC2\xA0 x \xE3\x80\x80", "\xC2\xA0 x \xE3\x80\x80", "x", "\xC2\xA0 x \xE3\x80\x80"},
      {"\xE2\x80\x80\xE2\x80\x8A"
       "x\xE2\x80\xAF",
       "\xE2\x80\x80\xE2\x80\x8A"
       "x\xE2\x80\xAF",
       "x",
       "\xE2\x80\x80\xE2\x80\x8A"
       "x\xE2\x80\xAF"},
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},                                       // zero width: not space
      {" \xFF x ", "\xFF x", "\xFF x", "\xFF x"},  // a bad byte stops it
      {"\v\f\r", "", "", "\v\f\r"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_ascii_space(c.text), c.ascii) << c.text;
    EXPECT_EQ(trim_unicode_space(c.text), c.unicode) << c.text;
    EXPECT_EQ(trim_spaces_and_tabs(c.text), c.spaces_and_tabs) << c.text;
  }
  // Only the end is trimmed: U+0085 and the space before it go, the leading space stays.
  EXPECT_EQ(trim_unicode_space_end(" x \xC2\x85"), " x");
}

TEST(DurationTest, EachReaderReadsItsOwnRule) {
  struct Case {
    std::string text;
    std::optional<double> colon_decimal_seconds;
    std::optional<std::uint64_t> clock_ms;
    std::optional<std::int64_t> colon_dot_ms;
  };
  const std::nullopt_t no = std::nullopt;
  // The first two readers take the last part as seconds, the third takes it as milliseconds and so
  // needs at least three parts. "1:2:3" is 3600 + 120 + 3 = 3723 seconds for the first two, but 1
  // minute, 2 seconds and 3 ms = 62003 for the third. After a dot the digits are a fraction, so
  // "1.2.3" ends in 300 ms and gives 62300. Only the first reader accepts an exponent or a sign
  // inside a later part: "1:-2" is 60 - 2 = 58.
  const std::vector<Case> cases = {
      {"1:30", 90, 90000, no},
      {"01:02.5", 62.5, 62500, 62500},
      {"01:02.500", 62.5, 62500, 62500},
      {"0:01.45", 1.45, 1450, 1450},
      {"1:00:00", 3600, 3600000, 60000},
      {"0:01:23.456", 83.456, 83456, 83456},
      {"1:2:3", 3723, 3723000, 62003},
      {"1.2.3", no, no, 62300},
      {" 0:01 ", 1, 1000, no},
      {" 0:01.45 ", 1.45, 1450, no},
      {"0: 1.5e1", 15, no, no},
      {"+1:00", 60, 60000, no},
      {"-1:00.0", -60, no, -60000},
      {"1:-2", 58, no, no},
      {"1:02.5000", 62.5, no, no},
      {"1:02.x", no, no, no},
      {"90", no, no, no},
      {"62", no, no, no},
      {"", no, no, no},
      {":05", no, no, no},
      {"1:30:", no, no, no},
      {"a:10", no, no, no},
      {"1:2:3:4", no, no, 3723004},
      {"1:2:3:4:5", no, no, no},
  };
  // Optionals are compared, so a refused text is distinct from one that reads as zero.
  for (const auto& c : cases) {
    EXPECT_EQ(read_colon_decimal_seconds(c.text), c.colon_decimal_seconds) << c.text;
    EXPECT_EQ(read_clock_milliseconds(c.text), c.clock_ms) << c.text;
    EXPECT_EQ(read_colon_dot_milliseconds(c.text), c.colon_dot_ms) << c.text;
  }
  // The lowest 64-bit value is accepted although its magnitude, 2^63, is one above the positive
  // limit; the same digits without the minus are refused.
  EXPECT_EQ(read_signed_integer("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(read_signed_integer("9223372036854775808"));
  EXPECT_FALSE(read_signed_integer("+"));
}

TEST(DurationTest, DurationSecondsFoldsEveryPartAndReadsTheRestAsZero) {
  // Unlike the readers above, this one refuses nothing. Each part is added to 60 times the total
  // so far: "1:02:03.5" gives (1 * 60 + 2) * 60 + 3.5 = 3723.5. An unreadable or empty part counts
  // as zero but keeps its place, so "2::" is two hours, and a lone number is seconds.
  const std::pair<std::string, double> cases[] = {
      {"1:02:03.5", 3723.5}, {"45.2", 45.2}, {" 1 : 30 ", 90}, {"", 0},     {"Unknown", 0},
      {"x:10", 10},          {"1:x", 60},    {"-0:05", 5},     {"0:00", 0}, {"2::", 7200},
  };
  for (const auto& [text, seconds] : cases) EXPECT_DOUBLE_EQ(duration_seconds(text), seconds) << text;
}

}  // namespace
}  // namespace velmara::text
