#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// Each lead byte's range of first continuation bytes is what rules out
// overlong forms, surrogates and values above U+10FFFF: one row at each edge.
TEST(Utf8, ReadsOneSequenceAndRefusesEveryIllFormedOne) {
  struct Case {
    std::string text;
    std::size_t length;  // 0: ill-formed
    char32_t cp;
  };
  const Case cases[] = {
      {std::string(1, '\0'), 1, 0},
      {"\x7f", 1, 0x7F},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xee\x80\x80", 3, 0xE000},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\x80", 0, 0},              // a stray continuation byte
      {"\xc0\x80", 0, 0},          // overlong
      {"\xc1\xbf", 0, 0},          // overlong
      {"\xe0\x9f\xbf", 0, 0},      // overlong
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong
      {"\xed\xa0\x80", 0, 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},  // no such lead byte
      {"\xe2\x82", 0, 0},          // cut short
      {"\xe2\x28\xa1", 0, 0},      // a continuation byte missing
      {"\xf0\x9f\x98", 0, 0},      // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    char32_t cp = 0xFFFFFFFF;
    EXPECT_EQ(platform::Utf8At(c.text, 0, cp), c.length);
    if (c.length != 0) {
      EXPECT_EQ(cp, c.cp);
    }
    // Read in the middle of a longer text, the same.
    EXPECT_EQ(platform::Utf8At("ab" + c.text, 2), c.length);
  }
}

TEST(Utf8, ReadsTheFourHexDigitsOfAnEscape) {
  EXPECT_EQ(platform::Hex4("\\u00e9", 2), 0xE9);
  EXPECT_EQ(platform::Hex4("DBFF", 0), 0xDBFF);
  EXPECT_EQ(platform::Hex4("\\u00g9", 2), -1);
  EXPECT_EQ(platform::Hex4("\\u00e", 2), -1);
  EXPECT_EQ(platform::Hex4("ab", 5), -1);
}

// C0, DEL and C1 as characters; a stray byte of their value is none.
TEST(HoldsControl, FindsC0DelAndC1Characters) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"plain", false},
      {"a\tb", true},
      {std::string("a\0b", 3), true},
      {"\x1b[2J", true},
      {"\x7f", true},
      {"x\xc2\x85", true},
      {"\xc2\x9f", true},
      {"\xc2\xa0", false},
      {"\x85", false},
      {"\xe0\xc2\x85", true},
      {"\xc3\xa9", false},
      {"\xe2\x80\xa8", false},
  };
  for (const auto& [text, holds] : cases) {
    EXPECT_EQ(platform::HoldsControl(text), holds) << testing::PrintToString(text);
  }
}

// A cut never leaves part of a well-formed character behind.
TEST(CharPrefix, CutsBetweenCharacters) {
  EXPECT_EQ(platform::CharPrefix("abc", 5), "abc");
  EXPECT_EQ(platform::CharPrefix("abc", 2), "ab");
  EXPECT_EQ(platform::CharPrefix("a\xc3\xa9", 2), "a");
  EXPECT_EQ(platform::CharPrefix("a\xc3\xa9z", 3), "a\xc3\xa9");
  EXPECT_EQ(platform::CharPrefix("a\xf0\x9f\x98\x80z", 4), "a");
  EXPECT_EQ(platform::CharPrefix("a\xf0\x9f\x98\x80z", 5), "a\xf0\x9f\x98\x80");
  EXPECT_EQ(platform::CharPrefix("a\x80\x80\x80\x80", 3),
            "a\x80\x80");  // no character to keep whole
}

// The edges of Unicode's ranges, and their neighbours.
TEST(IsBidiOrIgnorable, FollowsUnicodesLists) {
  for (char32_t cp : {0xADu,   0x34Fu,   0x61Cu,   0x115Fu,  0x1160u,  0x180Eu,  0x200Bu, 0x200Fu,
                      0x202Au, 0x202Eu,  0x2060u,  0x206Fu,  0x3164u,  0xFE00u,  0xFE0Fu, 0xFEFFu,
                      0xFFA0u, 0x1BCA0u, 0x1D17Au, 0xE0000u, 0xE0001u, 0xE007Fu, 0xE0FFFu}) {
    EXPECT_TRUE(platform::IsBidiOrIgnorable(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {0u, 0x20u, 0xACu, 0xAEu, 0x61Bu, 0x200Au, 0x2010u, 0x2070u, 0xFEFEu, 0xFFFDu,
                      0x1F600u, 0xDFFFFu, 0xE1000u, 0x10FFFFu}) {
    EXPECT_FALSE(platform::IsBidiOrIgnorable(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

}  // namespace
