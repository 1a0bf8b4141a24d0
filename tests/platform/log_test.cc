#include "platform/log.h"

#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

namespace {

std::tm makeTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(FormatLogLine, StampsAndEndsTheLine) {
  struct Case {
    const char* name;
    std::tm when;
    std::string msg;
    std::string want;
  };
  const Case cases[] = {
      {"single-digit fields are zero-padded", makeTime(2024, 1, 2, 3, 4, 5), "hello",
       "2024/01/02 03:04:05 hello\n"},
      {"midnight is 00, not 24", makeTime(2023, 12, 31, 0, 0, 0), "x", "2023/12/31 00:00:00 x\n"},
      {"afternoon in 24-hour form", makeTime(2025, 10, 20, 23, 59, 59), "x",
       "2025/10/20 23:59:59 x\n"},
      {"trailing newline not doubled", makeTime(2024, 1, 2, 3, 4, 5), "done\n",
       "2024/01/02 03:04:05 done\n"},
      {"empty message still ends the line", makeTime(2024, 1, 2, 3, 4, 5), "",
       "2024/01/02 03:04:05 \n"},
      {"lone newline", makeTime(2024, 1, 2, 3, 4, 5), "\n", "2024/01/02 03:04:05 \n"},
      {"inner newline made visible, so no line is forged", makeTime(2024, 1, 2, 3, 4, 5), "a\nb",
       "2024/01/02 03:04:05 a\\nb\n"},
      {"only the last of two trailing newlines is the line's", makeTime(2024, 1, 2, 3, 4, 5),
       "a\n\n", "2024/01/02 03:04:05 a\\n\n"},
      {"terminal controls made visible", makeTime(2024, 1, 2, 3, 4, 5), "x\x1b[2J\r\xc2\x9b",
       "2024/01/02 03:04:05 x\\x1b[2J\\r\\u009b\n"},
      {"percent signs are not a format", makeTime(2024, 1, 2, 3, 4, 5), "100% %s %n",
       "2024/01/02 03:04:05 100% %s %n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::FormatLogLine(c.when, c.msg), c.want);
  }
}

TEST(Sprintf, FormatsShortAndLongOutput) {
  EXPECT_EQ(platform::Sprintf("%s=%d", "n", 42), "n=42");
  EXPECT_EQ(platform::Sprintf("%s", ""), "");
  // Longer than the first-try stack buffer, so the second pass must reuse the arguments correctly.
  std::string longText(5000, 'x');
  EXPECT_EQ(platform::Sprintf("[%s|%d]", longText.c_str(), 7), "[" + longText + "|7]");
}

TEST(Log, FlushesReportLinesBeforeItsOwnLine) {
  testing_support::TempDir dir;
  std::string path = dir.path() + "/out";
  {
    testing_support::RedirectedOutput capture(path);
    std::fputs("report line\n", stdout);  // still in stdout's buffer
    platform::Log("progress note");
  }
  std::string text = testing_support::ReadWholeFile(path);
  const std::regex want(
      "report line\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} progress note\n");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

// Literals are the program's text; every other piece is shown as Visible shows it.
TEST(Print, WritesOutsideTextVisibly) {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&data, &size);
  ASSERT_NE(out, nullptr);
  const std::string forged = "evil\nFound 99 connections in project p (location: global):";
  platform::Print(out, {"1. ", forged, " (Type: GitHub)\n"});
  platform::Print(out, {"Host URI: ", std::string_view("\x1b]0;t\x07"), "\n"});
  platform::Print(out, {platform::Piece::Own("own text\n"), std::string("a\0b", 3), "\n"});
  std::fclose(out);
  const std::string text(data, size);
  std::free(data);
  EXPECT_EQ(text,
            "1. evil\\nFound 99 connections in project p (location: global): (Type: GitHub)\n"
            "Host URI: \\x1b]0;t\\x07\n"
            "own text\na\\x00b\n");
}

TEST(LogDeathTest, FatalEndsWithStatusOne) {
  EXPECT_EXIT(
      platform::Fatal("Failed to get connection: boom"), testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Failed to get connection: boom\n$");
}

}  // namespace
