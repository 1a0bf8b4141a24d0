#include "platform/status_error.h"

#include "platform/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

// One row of a table: a reply's status and body, and the message it makes.
struct StatusCase {
  const char* name;
  long status;
  std::string body;
  std::string want;
};

// A service or a proxy that echoes a secret the run holds gets it redacted,
// however the reply spells it and wherever the excerpt would cut it.
TEST(StatusError, RedactsSecretsTheRunHolds) {
  const std::string secret = "ya29.status-canary/+Q";
  platform::RememberSecret(secret);
  const std::string pad(190, 'p');
  const StatusCase cases[] = {
      {"google message quoting the token", 401,
       R"({"error":{"code":401,"status":"UNAUTHENTICATED","message":"token ya29.status-canary/+Q expired"}})",
       "HTTP 401 (UNAUTHENTICATED): token [redacted] expired"},
      {"page that is not JSON", 502, "<p>Authorization: Bearer ya29.status-canary/+Q</p>",
       "HTTP 502: <p>Authorization: Bearer [redacted]</p>"},
      {"member name with an escape", 400, R"({"ya29.status-canary\/+Q": 1})",
       R"(HTTP 400: {"[redacted]":1})"},
      {"cut by the excerpt", 502, pad + secret, "HTTP 502: " + pad + "[redacted]"},
      {"oauth description, form-encoded", 400,
       R"({"error":"invalid_request","error_description":"got ya29.status-canary%2F%2BQ"})",
       "HTTP 400: invalid_request: got [redacted]"},
      {"C1 controls and separators flattened", 500,
       "a\xc2\x9b"
       "b\xe2\x80\xa8"
       "c\xff",
       "HTTP 500: a b c\xef\xbf\xbd"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusError({c.status, c.body}).message(), c.want);
  }
  platform::ForgetSecretsForTesting();
}

TEST(StatusError, FormatsTheServicesMessageOnOneLine) {
  const std::string longBody(300, 'x');
  // 199 ASCII bytes, then a two-byte character across the 200-byte cut.
  const std::string splitChar = std::string(199, 'y') + "\xC3\xA9" + "tail";
  const StatusCase cases[] = {
      {"google error", 404,
       R"({"error":{"code":404,"status":"NOT_FOUND","message":"connection \"x\" not found"}})",
       R"(HTTP 404 (NOT_FOUND): connection "x" not found)"},
      {"google error without status", 500, R"({"error":{"code":500,"message":"internal"}})",
       "HTTP 500: internal"},
      {"google error without message", 403,
       R"({"error":{"code":403,"status":"PERMISSION_DENIED"}})", "HTTP 403 (PERMISSION_DENIED)"},
      {"google message over lines", 400,
       R"({"error":{"code":400,"status":"INVALID_ARGUMENT","message":"bad\nname\r\n\tgiven"}})",
       "HTTP 400 (INVALID_ARGUMENT): bad name given"},
      {"oauth error", 400, R"({"error":"invalid_grant","error_description":"Bad Request"})",
       "HTTP 400: invalid_grant: Bad Request"},
      {"oauth error without description", 401, R"({"error":"invalid_client"})",
       "HTTP 401: invalid_client"},
      {"html", 502, "<html>\r\n  <body>Bad Gateway</body>\r\n</html>\r\n",
       "HTTP 502: <html> <body>Bad Gateway</body> </html>"},
      {"empty", 503, "", "HTTP 503: (empty body)"},
      {"only whitespace", 503, " \r\n", "HTTP 503: (empty body)"},
      {"control characters", 500,
       "a\x01\x02"
       "b\x7f"
       "c",
       "HTTP 500: a b c"},
      {"long body", 500, longBody, "HTTP 500: " + std::string(200, 'x') + "..."},
      {"cut inside a character", 500, splitChar, "HTTP 500: " + std::string(199, 'y') + "..."},
      {"json of another shape", 500, R"({"foo": 1})", R"(HTTP 500: {"foo": 1})"},
      {"error object without text", 500, R"({"error":{"code":500}})",
       R"(HTTP 500: {"error":{"code":500}})"},
      {"truncated json", 500, R"({"error":{"message":)", R"(HTTP 500: {"error":{"message":)"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusError({c.status, c.body}).message(), c.want);
  }
}

// A body too deep to read as JSON is shown as text, still redacted, rather
// than walked level by level into a stack overflow.
TEST(StatusError, ShowsADeepBodyAsText) {
  const std::string secret = "ya29.deep-canary-secret";
  RememberSecret(secret);
  const std::string open(20000, '['), close(20000, ']');
  struct Case {
    const char* name;
    std::string body;
    std::string wantStart;
  };
  const Case cases[] = {
      {"google error holding deep arrays", R"({"error":{"message":)" + open + close + "}}",
       R"(HTTP 500: {"error":{"message":[[[)"},
      {"secret at the bottom", open + "\"" + secret + "\"" + close, "HTTP 500: [[["},
      {"deep objects", std::string(20000, '{') + "\"" + secret + "\"", "HTTP 500: {{{"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = StatusError({500, c.body}).message();
    EXPECT_TRUE(message.starts_with(c.wantStart)) << message.substr(0, 100);
    EXPECT_LE(message.size(), std::string("HTTP 500: ").size() + 203);
    EXPECT_EQ(message.find(secret), std::string::npos);
  }
  // Still readable as text: a secret past the excerpt is cut with it, one
  // within it is hidden.
  EXPECT_EQ(StatusError({500, "[[[" + secret + "]]]"}).message(), "HTTP 500: [[[[redacted]]]]");
  ForgetSecretsForTesting();
}

// A secret too short to tell from a word is hidden where it is a whole JSON
// string, and leaves the words around it alone.
TEST(StatusError, ShortSecretsDoNotMangleMessages) {
  RememberSecret("r");
  RememberSecret("s");
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"oauth refusal",
       R"({"error":"invalid_grant","error_description":"no authorized user is registered"})",
       "HTTP 400: invalid_grant: no authorized user is registered"},
      {"echoed as a whole value", R"({"refresh_token":"r","note":"rs"})",
       R"(HTTP 400: {"note":"rs","refresh_token":"[redacted]"})"},
      {"echoed as a whole value, escaped", R"({"refresh_token":"\u0072"})",
       R"(HTTP 400: {"refresh_token":"[redacted]"})"},
      {"text that is not JSON", R"(refresh_token="r" rejected)",
       R"(HTTP 400: refresh_token="[redacted]" rejected)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusError({400, c.body}).message(), c.want);
  }
  ForgetSecretsForTesting();
}

}  // namespace
}  // namespace platform
