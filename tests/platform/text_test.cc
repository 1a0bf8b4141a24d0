// The small text helpers every module shares: one spelling each, so a
// divergence between two copies cannot creep in.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Text, Hex) {
  EXPECT_EQ(platform::Hex(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  std::string out = "%";
  platform::AppendHex(out, "\x1b\xfe", platform::HexCase::kUpper);
  EXPECT_EQ(out, "%1BFE");
  EXPECT_EQ(platform::HexDigit(0x1c), 'c');
  EXPECT_EQ(platform::HexDigit(0x1c, platform::HexCase::kUpper), 'C');
}

TEST(Text, Trim) {
  struct Case {
    const char* text;
    const char* trimmed;
    const char* trimmedEnd;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {" a b \r\n", "a b", " a b"},
      {"a", "a", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::Trim(c.text), c.trimmed);
    EXPECT_EQ(platform::TrimEnd(c.text), c.trimmedEnd);
  }
  EXPECT_EQ(platform::Trim("\t x \n", " \t"), "x \n");
}

TEST(Text, AsciiCase) {
  EXPECT_TRUE(platform::EqualsIgnoreCase("Bearer", "bEARER"));
  EXPECT_FALSE(platform::EqualsIgnoreCase("Bearer", "Bearer "));
  // Only ASCII letters fold: "@" and "`" sit next to "A" and "a".
  EXPECT_FALSE(platform::EqualsIgnoreCase("@", "`"));
  EXPECT_FALSE(platform::EqualsIgnoreCase("\xc3\x89", "\xc3\xa9"));
  EXPECT_TRUE(platform::StartsWithIgnoreCase("Authorization: Basic x", "authorization:"));
  EXPECT_FALSE(platform::StartsWithIgnoreCase("Auth", "authorization:"));
  EXPECT_EQ(platform::ToLower("X-Amz-Date \xc3\x89"), "x-amz-date \xc3\x89");
}

TEST(Text, ByteSize) {
  struct Case {
    std::size_t bytes;
    const char* text;
  };
  const Case cases[] = {{0, "0 bytes"},
                        {100, "100 bytes"},
                        {1024, "1 KiB"},
                        {1536, "1536 bytes"},
                        {64 << 10, "64 KiB"},
                        {1 << 20, "1 MiB"},
                        {(1 << 20) + 1024, "1025 KiB"},
                        {64u << 20, "64 MiB"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(platform::ByteSize(c.bytes), c.text);
  }
}

}  // namespace
