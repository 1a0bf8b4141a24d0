// The AWS request signer against cases of AWS's published Signature Version 4
// test suite (example keys, 2015-08-30T12:36:00Z, us-east-1, service
// "service").
#include "auth/subject/sigv4.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace auth::internal {
namespace {

// This is the moment 2015-08-30T12:36:00Z in Unix seconds. It fixes two outputs checked below: the
// x-amz-date value 20150830T123600Z and the 20150830 date in the credential scope. Changing it
// would invalidate each expected signature.
const std::chrono::system_clock::time_point kSuiteTime{std::chrono::seconds(1'440'938'160)};
const AwsKeys kSuiteKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
constexpr const char* kSuiteSessionToken =
    "AQoDYXdzEPT//////////"
    "wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeo"
    "IYRqTflfKD8YUuwthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0w"
    "q5VSXDvp75YU9HFvlRd8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDry"
    "pNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";

// Matches names by exact case and returns the first hit. The "(none)" marker lets a test tell a
// header that was not added from one added with an empty value.
std::string header(const SigV4Request& request, const std::string& name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return value;
  }
  return "(none)";
}

TEST(SignSigV4, MatchesTheAwsTestSuite) {
  struct Case {
    const char* name;
    const char* method;
    const char* url;
    std::vector<std::pair<std::string, std::string>> headers;
    bool sessionToken;
    const char* signedHeaders;
    const char* signature;
  };
  // SigV4 signs a canonical form: names are lowercased, sorted and joined with semicolons, so
  // My-Header1 lands between host and x-amz-date. Query parameters are sorted too, so Param2
  // before Param1 in the URL is signed as Param1, then Param2. Header values keep their case,
  // which is why value1 and VALUE1 have different signatures.
  const Case cases[] = {
      {"get-vanilla",
       "GET",
       "https://example.amazonaws.com/",
       {},
       false,
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla",
       "POST",
       "https://example.amazonaws.com/",
       {},
       false,
       "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-query-order-key-case",
       "GET",
       "https://example.amazonaws.com/?Param2=value2&Param1=value1",
       {},
       false,
       "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"post-vanilla-query",
       "POST",
       "https://example.amazonaws.com/?Param1=value1",
       {},
       false,
       "host;x-amz-date",
       "28038455d6de14eafc1f9222cf5aa6f1a96197d7deb8263271d420d138af7f11"},
      {"post-header-key-sort",
       "POST",
       "https://example.amazonaws.com/",
       {{"My-Header1", "value1"}},
       false,
       "host;my-header1;x-amz-date",
       "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
      {"post-header-value-case",
       "POST",
       "https://example.amazonaws.com/",
       {{"My-Header1", "VALUE1"}},
       false,
       "host;my-header1;x-amz-date",
       "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d"},
      {"post-sts-header-before",
       "POST",
       "https://example.amazonaws.com/",
       {},
       true,
       "host;x-amz-date;x-amz-security-token",
       "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SigV4Request request{c.method, c.url, c.headers, ""};
    // A copy per case, so the session token set for one case does not leak into the next.
    AwsKeys keys = kSuiteKeys;
    if (c.sessionToken) keys.sessionToken = kSuiteSessionToken;
    // Signing changes the request in place by adding headers, so the checks below read the same
    // object back. A failed ASSERT ends the whole test, and later cases then do not run.
    ASSERT_TRUE(SignSigV4(request, keys, "us-east-1", "service", kSuiteTime));
    // Compares the complete header, so the scope, the list of signed names and the signature are
    // all pinned, together with their order and separators.
    EXPECT_EQ(header(request, "Authorization"),
              std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/"
                          "aws4_request, SignedHeaders=") +
                  c.signedHeaders + ", Signature=" + c.signature);
    EXPECT_EQ(header(request, "x-amz-date"), "20150830T123600Z");
    EXPECT_EQ(header(request, "host"), "example.amazonaws.com");
    // Without a session token the header must be absent, not present and empty, since it would
    // otherwise have to be signed as well.
    EXPECT_EQ(header(request, "x-amz-security-token"),
              c.sessionToken ? kSuiteSessionToken : "(none)");
  }
}

TEST(SignSigV4, RefusesWhatIsNoUrl) {
  SigV4Request request{"POST", "not a url", {}, ""};
  auto result = SignSigV4(request, kSuiteKeys, "us-east-1", "sts", kSuiteTime);
  ASSERT_FALSE(result);
  // The refusal comes back as an error value that quotes the rejected text, not as an exception.
  EXPECT_EQ(result.error().message(), "not a valid URL: not a url");
}

}  // namespace
}  // namespace auth::internal
