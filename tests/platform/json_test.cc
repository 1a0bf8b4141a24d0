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

}  // namespace
}  // namespace platform
