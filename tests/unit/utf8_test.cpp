/*
 * Checks the UTF-8 helpers against tables of raw bytes: lossy decoding, a checker that reports
 * where the bytes go wrong, finding the lead byte of a character, trimming whitespace, and quoting
 * with escapes. The recurring rule is that bytes which are not valid UTF-8 are never read as
 * characters: they are replaced, reported, left alone or escaped one by one. Each table-driven
 * test streams its input into the failure message, so a mismatch names its case.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace service {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalSubpartOnce) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  // Every replacement in the expected text is the same three bytes. A truncated sequence that
  // could still have become valid collapses to one replacement. A lead byte followed by a byte
  // outside its allowed range gives each byte its own replacement.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // A truncated three-byte sequence is one subpart.
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},
      // Surrogates and overlongs: every byte stands alone.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
      // Valid runs around the replacements keep every byte.
      {"\xC3\xA9\xFF\xE2\x82\xAC"
       "ab\xFF",
       "\xC3\xA9\xEF\xBF\xBD\xE2\x82\xAC"
       "ab\xEF\xBF\xBD"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text);
}

// An empty optional means valid input. For "\xE2\x82x" the reported length is 2: the lead byte
// plus the one continuation byte accepted before the bad byte. A sequence cut off by the end of
// input gets its own message, which gives only the start index.
TEST(Utf8Check, ReportsWhereAndHowTheBytesGoWrong) {
  EXPECT_FALSE(check_utf8("\xE2\x82\xAC ok").has_value());
  const auto invalid = check_utf8("ab\xFF");
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->message(), "invalid utf-8 sequence of 1 bytes from index 2");
  const auto bad_continuation = check_utf8("\xE2\x82x");
  ASSERT_TRUE(bad_continuation);
  EXPECT_EQ(bad_continuation->message(), "invalid utf-8 sequence of 2 bytes from index 0");
  const auto incomplete = check_utf8("12\xE2\x82");
  ASSERT_TRUE(incomplete);
  EXPECT_EQ(incomplete->message(), "incomplete utf-8 byte sequence from index 2");
}

// For "a\xE2\x82\xAC" at 3 the search backs up two bytes to the lead byte at 1. When at is the
// lead byte itself, as at 1, it stays. With only continuation bytes, or more than three of them,
// the answer is at itself.
TEST(CharacterStart, BacksUpOverAtMostThreeContinuationBytes) {
  struct Case {
    std::string_view text;
    std::size_t at;
    std::size_t start;
  };
  const Case cases[] = {
      {"ab", 1, 1},
      {"a\xE2\x82\xAC", 3, 1},
      {"a\xE2\x82\xAC", 1, 1},
      {"\xF0\x9F\x98\x80", 3, 0},
      {"\xE2\x82\xAC", 2, 0},
      // Not UTF-8: the byte itself.
      {"a\x80\x80\x80\x80", 4, 4},
      {"\x80\x80", 1, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf8_character_start(c.text, c.at), c.start) << c.text << " at " << c.at;
}

TEST(TrimUnicodeWhitespace, StripsWhiteSpaceCharactersAndNeverBytesThatAreNotUtf8) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  // Trimming moves over whole characters from each end and stops at the first character without
  // White_Space or at any byte that does not begin a valid sequence. So in the last case the
  // leading space goes, but the trailing incomplete sequence stays. Inner spaces such as in "5 5"
  // are kept.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" \t500\r\n", "500"},
      {"\xC2\xA0\xE3\x80\x80", ""},
      {"5\xE2\x80\xA8\xE2\x80\xA9", "5"},
      {"\xC2\x85"
       "5 5\xE3\x80\x80",
       "5 5"},
      // Zero-width space has no White_Space property.
      {"\xE2\x80\x8B"
       "5",
       "\xE2\x80\x8B"
       "5"},
      // An overlong space, a lone continuation byte, a truncated ideographic space.
      {"\xC0\xA0"
       "5\xC0\xA0",
       "\xC0\xA0"
       "5\xC0\xA0"},
      {"\xA0"
       "5\x85",
       "\xA0"
       "5\x85"},
      {" 5\xE3\x80", "5\xE3\x80"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed) << c.text;
}

TEST(QuoteEscaped, EscapesControlsAndQuotesAndEveryByteThatIsNotUtf8) {
  struct Case {
    std::string_view bytes;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {std::string_view("\n\r\t\0", 4), R"("\n\r\t\0")"},
      {"\x01\x1F\x7F", R"("\u{1}\u{1f}\u{7f}")"},
      // C1 controls are valid characters and stay as they are.
      {"\xC2\x85", "\"\xC2\x85\""},
      {"1\xFF\"\n\xC3", R"("1\xFF\"\n\xC3")"},
      {"\xE2\x82x", R"("\xE2\x82x")"},
      {"\xED\xA0\x80", R"("\xED\xA0\x80")"},
      {"\xE2\x82\xAC\xF0\x9F\x98", "\"\xE2\x82\xAC\\xF0\\x9F\\x98\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quote_escaped(c.bytes), c.quoted) << c.bytes;
}

}  // namespace
}  // namespace service
