/*
 * Table tests for the UTF-8 helpers: decoding one character from the front or the back, with the
 * length of the ill-formed start to skip, whole-text validity, replacing each ill-formed start by
 * one U+FFFD, and trimming each Unicode white space character at both ends while invalid bytes and
 * other characters stay.
 */
#include "tavlin_base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tavlin_base::Utf8Char;

TEST(Utf8, DecodesOneCharacterOrTheIllFormedStartToSkip) {
  struct Case {
    std::string text;
    char32_t code;
    std::size_t length;
    bool valid;
    // Marks a case for decode_last_utf8 instead of decode_utf8.
    bool last = false;
  };
  // A NUL byte decodes as a valid one-byte character; a cut-short sequence reports the bytes that
  // could still have begun one, and the cases from the back report length 0 when no well-formed
  // sequence ends the text.
  const Case cases[] = {
      {"", 0, 0, false},
      {"a", 'a', 1, true},
      {std::string("\0x", 2), 0, 1, true},
      {"\xC3\xA9!", 0xE9, 2, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xEF\xBB\xBF", 0xFEFF, 3, true},
      // A continuation byte, an impossible lead byte, overlong leads.
      {"\x80", 0, 1, false},
      {"\xFF", 0, 1, false},
      {"\xC0\xAF", 0, 1, false},
      {"\xC1\xBF", 0, 1, false},
      // The second byte's range: overlong, surrogate, past U+10FFFF.
      {"\xE0\x9F\xBF", 0, 1, false},
      {"\xED\xA0\x80", 0, 1, false},
      {"\xF0\x8F\xBF\xBF", 0, 1, false},
      {"\xF4\x90\x80\x80", 0, 1, false},
      {"\xF5\x80\x80\x80", 0, 1, false},
      // Cut short: the start that could still have become a character.
      {"\xE2\x82", 0, 2, false},
      {"\xE2\x82x", 0, 2, false},
      {"\xF0\x9F\x98", 0, 3, false},
      {"\xC3", 0, 1, false},
      // From the end: the well-formed sequence the text ends with, or none.
      {"ab", 'b', 1, true, true},
      {"a\xE2\x80\xA8", 0x2028, 3, true, true},
      {"a\xE2\x80", 0, 0, false, true},
      {"\x80\x80\x80\x80\x80", 0, 0, false, true},
  };
  for (const Case& c : cases) {
    const Utf8Char got = c.last ? tavlin_base::decode_last_utf8(c.text) : tavlin_base::decode_utf8(c.text);
    EXPECT_EQ(got.code, c.code) << testing::PrintToString(c.text);
    EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.text);
    EXPECT_EQ(got.valid, c.valid) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, ValidityOfWholeTexts) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The long ASCII line passes through is_valid_utf8's all-ASCII shortcut; the others take the
  // per-character walk.
  const Case cases[] = {
      {"", true},
      {"plain ascii, long enough to be looked at in one sweep", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"tvl_\xFF\xFE", false},
      {"ends cut \xE2\x82", false},
      {"\xED\xBF\xBF surrogate", false},
      {"overlong \xC0\xAF", false},
      {"\xF4\x90\x80\x80 past U+10FFFF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tavlin_base::is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, MakeValidReplacesEachIllFormedStartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  // Expected outputs follow decode_utf8's lengths: a truncated four-byte start is replaced once,
  // while an overlong or surrogate sequence is replaced byte by byte because its second byte
  // already fails.
  const Case cases[] = {
      {"", ""},
      {"ascii stays", "ascii stays"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      // The example of the Unicode standard's "maximal subpart" practice.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xFF\xFE\xC3\x28", r + r + r + "("},
      {"\xED\xA0\x80", r + r + r},
      {"\xF0\x9F\x98", r},
      {"x\xC0\xAFy", "x" + r + r + "y"},
  };
  for (const Case& c : cases) EXPECT_EQ(tavlin_base::make_valid_utf8(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20,   0x85,   0xA0,
                            0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                            0x3000};
  // Encodes a code point below U+10000 in one to three bytes, enough for every listed white space
  // character.
  auto utf8 = [](char32_t c) {
    std::string out;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
  };
  for (char32_t c : white) {
    const std::string w = utf8(c);
    // Each character is trimmed from both ends, while the one between a and b stays.
    EXPECT_EQ(tavlin_base::trim(w + "a" + w + "b" + w), "a" + w + "b") << std::hex << static_cast<unsigned>(c);
    // Text made only of white space trims to empty.
    EXPECT_EQ(tavlin_base::trim(w + w), "") << std::hex << static_cast<unsigned>(c);
  }
  struct Case {
    std::string in;
    std::string out;
  };
  // A lone byte 0xA0 or 0x85 is not how U+00A0 or U+0085 are encoded, so it counts as ill-formed
  // and stays.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      // Not white space: zero-width space, byte-order mark, U+180E, NUL.
      {"\u200b a \ufeff", "\u200b a \ufeff"},
      {"\u180e", "\u180e"},
      {std::string("\0 a", 3), std::string("\0 a", 3)},
      // Bytes that are not UTF-8 stop the trimming and are kept.
      {" \xff \xc2", "\xff \xc2"},
      {"\xa0 x \x85", "\xa0 x \x85"},
      {"x\xe3\x80", "x\xe3\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(tavlin_base::trim(c.in), c.out);
}

}  // namespace
