// The words of the front end's reports that are computed, not fixed.
#include "report.h"

#include <gtest/gtest.h>

namespace {

TEST(ShortenSecretName, KeepsTheLastTwoPieces) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},                    // one (empty) piece
      {"read-cred", "read-cred"},  // one piece
      {"a/b", "a/b"},              // two pieces
      {"x/y/", "...y/"},           // three, the last empty
      {"/x/y", "...x/y"},          // three, the first empty
      {"a//b", ".../b"},           // a doubled slash makes an empty piece
      {"//", ".../"},              // three empty pieces
      {"projects/demo-project/secrets/read-cred/versions/4", "...versions/4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(report::shortenSecretName(c.in), c.out);
  }
}

TEST(StatusString, NamesTheState) {
  EXPECT_EQ(report::statusString(false), "Enabled");
  EXPECT_EQ(report::statusString(true), "Disabled");
}

}  // namespace
