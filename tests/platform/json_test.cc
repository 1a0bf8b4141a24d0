#include "platform/json.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

std::string Nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(CheckJsonBounds, AcceptsWhatRepliesHold) {
  EXPECT_TRUE(CheckJsonBounds("").has_value());
  EXPECT_TRUE(CheckJsonBounds(R"({"a":[1,2,{"b":"c"}]})").has_value());
  EXPECT_TRUE(CheckJsonBounds(Nested(kMaxJsonDepth)).has_value());
  // Brackets, commas and escaped quotes inside strings are text, not structure.
  EXPECT_TRUE(
      CheckJsonBounds("\"" + std::string(1000, '[') + "\\\"" + std::string(1000, ',') + "\"")
          .has_value());
}

// Where a string ends decides what counts as structure: each text below is
// one string, then the nesting that follows it (one level past the bound).
TEST(CheckJsonBounds, FindsTheEndOfEveryString) {
  const std::string tooDeep = Nested(kMaxJsonDepth + 1);
  const std::string strings[] = {
      R"("")",         R"("plain")",
      R"("a\\")",       // an escaped backslash, then the closing quote
      R"("\\\\")",      // two of them
      R"("a\"b")",      // an escaped quote inside
      R"("\\\"[[[[")",  // an escaped backslash, then an escaped quote
      R"("\u005b")",    // an escape that spells a bracket
  };
  for (const std::string& text : strings) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(CheckJsonBounds(text + tooDeep).has_value());
    EXPECT_TRUE(CheckJsonBounds(text + Nested(kMaxJsonDepth)).has_value());
  }
  // A text that ends inside a string holds nothing more to count.
  EXPECT_TRUE(CheckJsonBounds(R"("a\")" + tooDeep).has_value());
  EXPECT_TRUE(CheckJsonBounds(R"("[[[)" + tooDeep).has_value());
  // Megabytes of escapes and no closing quote are read once, not once per escape.
  std::string escapes = "\"";
  for (int i = 0; i < 1 << 20; ++i) escapes += R"(\\)";
  EXPECT_TRUE(CheckJsonBounds(escapes + tooDeep).has_value());
  EXPECT_FALSE(CheckJsonBounds(escapes + "\"" + tooDeep).has_value());
}

TEST(CheckJsonBounds, RefusesDeepNesting) {
  auto deep = CheckJsonBounds(Nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "JSON nested more than 64 levels deep");
  // Closing brackets without openers never make room for more depth.
  EXPECT_FALSE(CheckJsonBounds("]]]]" + Nested(kMaxJsonDepth + 1)).has_value());
  EXPECT_FALSE(CheckJsonBounds(std::string(20000, '{')).has_value());
}

TEST(CheckJsonBounds, RefusesTooManyValues) {
  std::string many = "[";
  for (std::size_t i = 0; i < kMaxJsonValues; ++i) many += "[],";
  many += "[]]";
  auto refused = CheckJsonBounds(many);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "JSON holds more than 1000000 values");

  std::string members = "{";
  for (std::size_t i = 0; i < kMaxJsonValues / 2; ++i) members += "\"k\":1,";
  members += "\"k\":1}";
  EXPECT_FALSE(CheckJsonBounds(members).has_value());
}

// Written as the library writes compact JSON, and without recursing: a value
// nested far deeper than any reply is written whole.
TEST(DumpLossy, WritesCompactJsonAtAnyDepth) {
  using nlohmann::json;
  const json cases[] = {
      json(nullptr),
      json(1.5),
      json("a\"b\n\u00e9"),
      json::array(),
      json::object(),
      json::parse(R"({"a":[1,[],{},{"b":[true,null,"c"]}],"d\u0000":{"e":{}}})"),
  };
  for (const json& value : cases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(DumpLossy(value), value.dump());
  }
  EXPECT_EQ(DumpLossy(json(std::string("x\xff"))), "\"x\xef\xbf\xbd\"");
  json deep = json::array();
  for (int i = 0; i < 100000; ++i) deep = json::array({std::move(deep)});
  EXPECT_EQ(DumpLossy(deep), Nested(100001));
}

}  // namespace
}  // namespace platform
