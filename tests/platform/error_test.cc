/*
 * Pins the text and structure of errors: wrapping joins a prefix and the wrapped message with a
 * colon and a space and keeps the wrapped error reachable as the cause, while errors made from
 * errno read as step, path and reason. The last checks cover the result type, which converts
 * implicitly from either a value or such an error and tests true only for success.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <type_traits>

namespace {

using platform::Error;

TEST(Error, WrapBuildsPrefixedMessageAndKeepsChain) {
  Error root("connection refused");
  Error mid = Error::Wrap("error getting connection", root);
  Error top = Error::Wrap("Failed to get connection", mid);

  EXPECT_EQ(top.message(),
            "Failed to get connection: error getting connection: connection refused");
  // ASSERT stops the test on a null cause, because the next line dereferences it.
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->message(), "error getting connection: connection refused");
  ASSERT_NE(top.cause()->cause(), nullptr);
  EXPECT_EQ(top.cause()->cause()->message(), "connection refused");
  EXPECT_EQ(top.cause()->cause()->cause(), nullptr);
  EXPECT_EQ(root.cause(), nullptr);
}

TEST(Error, ChainOutlivesTheErrorsItWasBuiltFrom) {
  std::optional<Error> copy;
  {
    Error inner = Error::FromErrno("open", "cfg.json", ENOENT);
    Error outer = Error::Wrap("failed to read config file", std::move(inner));
    // Both inner and outer are destroyed at the closing brace, so the copy has to keep the chain
    // alive itself; a cause pointing into either would dangle in the checks below.
    copy = outer;
  }
  EXPECT_EQ(copy->message(),
            "failed to read config file: open cfg.json: no such file or directory");
  ASSERT_NE(copy->cause(), nullptr);
  EXPECT_EQ(copy->cause()->message(), "open cfg.json: no such file or directory");
}

// The separator stays even when one side is empty, so the message still shows that a wrap took
// place.
TEST(Error, WrapWithEmptyParts) {
  EXPECT_EQ(Error::Wrap("", Error("cause")).message(), ": cause");
  EXPECT_EQ(Error::Wrap("prefix", Error("")).message(), "prefix: ");
}

TEST(Error, FromErrnoLowerCasesOnlyTheFirstLetter) {
  struct Case {
    const char* step;
    const char* path;
    int err;
    const char* want;
  };
  // 99999 is not a known errno value, so the expected text is the C library's fallback, "Unknown
  // error 99999", with its first letter lowered.
  const Case cases[] = {
      {"open", "cfg.json", ENOENT, "open cfg.json: no such file or directory"},
      {"read", "/etc", EISDIR, "read /etc: is a directory"},
      {"open", "/root/x", EACCES, "open /root/x: permission denied"},
      {"write", "out", EREMOTEIO, "write out: remote I/O error"},  // inner capitals stay
      {"rename", "a b", 99999, "rename a b: unknown error 99999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Error e = Error::FromErrno(c.step, c.path, c.err);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_EQ(e.cause(), nullptr);
  }
}

// `return {}` from a function returning a value would otherwise compile as success.
static_assert(!std::is_default_constructible_v<platform::Result<std::string>>);
// With void there is no value to forget, so an empty pair of braces is the normal way to report
// success.
static_assert(std::is_default_constructible_v<platform::Result<void>>);

TEST(Result, HoldsValueOrError) {
  platform::Result<int> failed = Error("bad");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "bad");

  platform::Result<std::string> ok = std::string("value");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "value");

  platform::Result<void> done = {};
  EXPECT_TRUE(done);
  platform::Result<void> notDone = Error("nope");
  EXPECT_FALSE(notDone);
}

}  // namespace
