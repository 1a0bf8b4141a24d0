#include "platform/redact.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using platform::ForgetSecretsForTesting;
using platform::Redact;
using platform::RememberSecret;
using platform::RememberUrlSecrets;
using platform::UrlKind;
using platform::Visible;

// Each test starts and ends with nothing remembered.
class RedactTest : public ::testing::Test {
 protected:
  RedactTest() { ForgetSecretsForTesting(); }
  ~RedactTest() override { ForgetSecretsForTesting(); }
};

TEST_F(RedactTest, ReplacesEverySpellingOfASecret) {
  RememberSecret("s3cr3t/t0k+n");
  RememberSecret("abc");  // too short to hide inside words: only where it stands whole
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"raw, twice", "a s3cr3t/t0k+n b s3cr3t/t0k+n", "a [redacted] b [redacted]"},
      {"form-encoded", "x=s3cr3t%2Ft0k%2Bn&y=1", "x=[redacted]&y=1"},
      {"percent-encoded in lower case", "s3cr3t%2ft0k%2bn", "[redacted]"},
      {"JSON member name with a \\u escape", R"({"s3cr3t\/t0k\u002bn": 1})",
       R"({"[redacted]": 1})"},
      {"JSON escapes left alone when they hide nothing", R"({"a\u0041": "s3cr3t/t0k+n"})",
       R"({"a\u0041": "[redacted]"})"},
      {"a short secret inside other text stays", "abcdef abc", "abcdef abc"},
      {"a short secret as a whole quoted string", R"({"k": "abc", "l": "\u0061bc"})",
       R"({"k": "[redacted]", "l": "[redacted]"})"},
      {"a short secret as the whole text", "abc", "[redacted]"},
      {"escapes beside a secret stay as written", R"(\u0041 s3cr3t\/t0k+n %41)",
       R"(\u0041 [redacted] %41)"},
      {"nothing to hide", "HTTP 404 (NOT_FOUND): no such connection",
       "HTTP 404 (NOT_FOUND): no such connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Redact(c.text), c.shown);
  }
}

TEST_F(RedactTest, LongerSecretsAreReplacedWhole) {
  RememberSecret("long-token");
  RememberSecret("long-token-and-more");
  EXPECT_EQ(Redact("long-token-and-more / long-token"), "[redacted] / [redacted]");
}

TEST_F(RedactTest, DropsPasswordsFromUrls) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"connect to http://alice:hunter2@proxy:3128 failed",
       "connect to http://alice@proxy:3128 failed"},
      {"'https://u:p@h/x?y'", "'https://u@h/x?y'"},
      {"ssh://git@gitlab.example.com/g/r.git", "ssh://git@gitlab.example.com/g/r.git"},
      {"https://gitlab.example.com/g/r", "https://gitlab.example.com/g/r"},
      {"two: http://a:b@c and ftp://d:e@f", "two: http://a@c and ftp://d@f"},
      {"not a URL: ://a:b@c", "not a URL: ://a:b@c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Redact(c.text), c.shown);
  }
}

TEST_F(RedactTest, RemembersWhatUrlsCarry) {
  struct Case {
    const char* name;
    const char* url;
    UrlKind kind;
    const char* text;  // a message quoting the secret another way
    const char* shown;
  };
  const Case cases[] = {
      {"password", "http://admin:PASSWORD1@host/token", UrlKind::kResource, "got PASSWORD1",
       "got [redacted]"},
      {"password written encoded", "http://admin:pa%40ss%20word@host", UrlKind::kResource,
       "pa@ss word", "[redacted]"},
      {"query value", "https://host/x?key=SECRETKEY&alt=json", UrlKind::kResource, "key SECRETKEY",
       "key [redacted]"},
      {"user info without a password", "https://TOKENUSER@host/", UrlKind::kResource, "TOKENUSER",
       "[redacted]"},
      {"proxy password with an @ and a /", "http://alice:p@ss/w0rd@proxy:3128", UrlKind::kProxy,
       "Unsupported proxy syntax in 'http://alice:p@ss/w0rd@proxy:3128'",
       "Unsupported proxy syntax in 'http://alice@proxy:3128'"},
      {"proxy without a scheme", "alice:hunter22@proxy:3128", UrlKind::kProxy, "hunter22",
       "[redacted]"},
      {"proxy password with a # and a ?", "http://puser:longpass#word?123@proxy:3128",
       UrlKind::kProxy, "Unsupported proxy syntax in 'http://puser:longpass#word?123@proxy:3128'",
       "Unsupported proxy syntax in 'http://puser@proxy:3128'"},
      {"a user name beside a password", "https://LONGUSERNAME:pw@host/", UrlKind::kResource,
       "user LONGUSERNAME", "user [redacted]"},
      {"a base's user info runs to the last @", "https://u:PASS/WORD1@host/", UrlKind::kBase,
       "got PASS/WORD1", "got [redacted]"},
      {"an @ in a path is no user info",
       "https://iam.example/v1/serviceAccounts/sa@p.example:generateAccessToken",
       UrlKind::kResource, "https://iam.example/v1/serviceAccounts/sa@p.example",
       "https://iam.example/v1/serviceAccounts/sa@p.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetSecretsForTesting();
    RememberUrlSecrets(c.url, c.kind);
    EXPECT_EQ(Redact(c.text), c.shown);
  }
}

TEST(Visible, MakesControlBytesVisible) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain ASCII", "gitlab-main", "gitlab-main"},
      {"tab stays", "a\tb", "a\tb"},
      {"well-formed UTF-8 stays", "d\xc3\xa9p\xc3\xb4t \xe2\x9c\x93 \xf0\x9f\x98\x80",
       "d\xc3\xa9p\xc3\xb4t \xe2\x9c\x93 \xf0\x9f\x98\x80"},
      {"newline and carriage return", "a\nb\rc", "a\\nb\\rc"},
      {"ESC sequence", "\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 controls",
       "\xc2\x9b"
       "2J \xc2\x85",
       "\\u009b2J \\u0085"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u2028b\\u2029"},
      {"stray bytes", "\x9b\xff", "\\x9b\\xff"},
      {"overlong and surrogate encodings", "\xc0\xaf \xed\xa0\x80", "\\xc0\\xaf \\xed\\xa0\\x80"},
      {"cut sequence at the end", "ab\xe2\x80", "ab\\xe2\\x80"},
      {"bidirectional override", "invoice\xe2\x80\xaegpj.exe", "invoice\\u202egpj.exe"},
      {"embedding, isolates and marks",
       "\xe2\x80\xaa"
       "a\xe2\x81\xa6"
       "b\xe2\x81\xa9\xe2\x80\x8f",
       "\\u202aa\\u2066b\\u2069\\u200f"},
      {"invisible characters",
       "a\xe2\x80\x8b"
       "b\xe2\x81\xa0\xe2\x81\xa4"
       "c\xef\xbb\xbf",
       "a\\u200bb\\u2060\\u2064c\\ufeff"},
      {"their neighbours stay", "\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xaf\xef\xbb\xbe",
       "\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xaf\xef\xbb\xbe"},
      // Unicode's own lists, not a hand-kept one: the Arabic letter mark, a
      // soft hyphen, the Mongolian vowel separator, Hangul fillers, a
      // reserved default-ignorable, a variation selector.
      {"every bidirectional control and default-ignorable character",
       "\xd8\x9c"
       "a\xc2\xad"
       "b\xe1\xa0\x8e"
       "c\xe3\x85\xa4"
       "d\xe1\x85\x9f"
       "e\xe2\x81\xa5"
       "f\xef\xb8\x8f",
       "\\u061ca\\u00adb\\u180ec\\u3164d\\u115fe\\u2065f\\ufe0f"},
      {"tag characters, above U+FFFF",
       "flag\xf3\xa0\x80\x81\xf3\xa0\x81\xbf"
       "x\xf3\xa0\x80\x80",
       "flag\\U000e0001\\U000e007fx\\U000e0000"},
      {"their neighbours stay too", "\xc2\xac\xd8\x9b\xf0\x9f\x98\x80\xf3\xa1\x80\x80",
       "\xc2\xac\xd8\x9b\xf0\x9f\x98\x80\xf3\xa1\x80\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Visible(c.text), c.shown);
  }
}

TEST_F(RedactTest, VisibleRedactsBeforeEscaping) {
  RememberSecret("canary-secret");
  // The escape decoded, the secret found, the newline then made visible.
  EXPECT_EQ(Visible("x\n\\u0063anary-secret"), "x\\n[redacted]");
  EXPECT_EQ(Visible("canary-secret\x1b"), "[redacted]\\x1b");
}

// A secret is found wherever it starts and however long the text around it,
// and a near miss (same first and last byte) is left alone.
TEST_F(RedactTest, VisibleFindsASecretAtAnyOffset) {
  const std::string secret = "tok-0123456789abcdef";
  RememberSecret(secret);
  const std::string nearMiss = "tok-0123456789abcdXf";
  for (std::size_t length = secret.size(); length < secret.size() + 40; ++length) {
    for (std::size_t offset = 0; offset + secret.size() <= length; ++offset) {
      SCOPED_TRACE(testing::Message() << "length " << length << ", offset " << offset);
      const std::string before(offset, 'a');
      const std::string after(length - offset - secret.size(), 'z');
      EXPECT_EQ(Visible(before + secret + after), before + "[redacted]" + after);
      EXPECT_EQ(Visible(before + nearMiss + after), before + nearMiss + after);
    }
  }
}

// The bytes that call for a closer look ("@" of user info, "%" and "\\" of an
// encoded secret) are seen at any offset.
TEST_F(RedactTest, VisibleSeesWhatNeedsTheSlowerChecks) {
  RememberSecret("s3cr3t/t0k+n");
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"https://user:pw@example.com/x", "https://user@example.com/x"},
      {"s3cr3t%2Ft0k%2Bn", "[redacted]"},
      {R"(s3cr3t\/t0k+n)", "[redacted]"},
      {"100% plain", "100% plain"},
  };
  for (const Case& c : cases) {
    for (std::size_t offset = 0; offset < 20; ++offset) {
      SCOPED_TRACE(testing::Message() << c.text << " at " << offset);
      const std::string before(offset, ' ');
      EXPECT_EQ(Visible(before + c.text + " end of the text"),
                before + c.shown + " end of the text");
    }
  }
}

// A secret too short to tell from a word ("r" in the issue that found this)
// is hidden only where it stands whole, and what was written in its place is
// never searched again: its "r" cannot make the pass go round for ever.
TEST_F(RedactTest, ShortSecretsNeitherHangNorMangle) {
  for (const char* secret : {"r", "s", "red", "[redacted]"}) RememberSecret(secret);
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"words", "no authorized user is registered", "no authorized user is registered"},
      {"whole text", "r", "[redacted]"},
      {"whole JSON value", R"({"refresh_token": "r", "x": "red"})",
       R"({"refresh_token": "[redacted]", "x": "[redacted]"})"},
      {"form-encoded, inside other text", "refresh_token=r&client_secret=s",
       "refresh_token=r&client_secret=s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Redact(c.text), c.shown);
    EXPECT_EQ(Visible(c.text), c.shown);
  }
  const std::string many(1 << 20, 'r');
  EXPECT_EQ(Redact(many), many);
  std::string quoted, hidden;
  for (int i = 0; i < 10000; ++i) {
    quoted += "\"r\",";
    hidden += "\"[redacted]\",";
  }
  EXPECT_EQ(Redact(quoted), hidden);
}

// What is remembered after a text was shown is hidden from the next one.
TEST_F(RedactTest, VisibleSeesASecretRememberedLater) {
  EXPECT_EQ(Visible("later-secret"), "later-secret");
  RememberSecret("later-secret");
  EXPECT_EQ(Visible("later-secret"), "[redacted]");
  ForgetSecretsForTesting();
  EXPECT_EQ(Visible("later-secret"), "later-secret");
}

}  // namespace

// A hostile byte is found wherever it falls in a long text, and the bytes
// next to it are left alone.
TEST(Visible, FindsAHostileByteAtAnyOffsetOfALongText) {
  struct Case {
    std::string byte;
    std::string shown;
  };
  const Case cases[] = {
      {"\x1b", "\\x1b"}, {"\x1f", "\\x1f"},        {std::string(1, '\0'), "\\x00"},
      {"\x7f", "\\x7f"}, {"\xc2\x9b", "\\u009b"},  {"\xff", "\\xff"},
      {"\t", "\t"},      {"\xc3\xa9", "\xc3\xa9"}, {" ~", " ~"},
  };
  for (const Case& c : cases) {
    for (std::size_t offset = 0; offset < 20; ++offset) {
      SCOPED_TRACE(testing::Message() << c.shown << " at " << offset);
      const std::string before(offset, 'a');
      const std::string after(17, 'z');
      EXPECT_EQ(platform::Visible(before + c.byte + after), before + c.shown + after);
    }
  }
  // Every byte value alone, between printable neighbours at every offset.
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    std::string shown(1, byte);
    if (b == '\n') {
      shown = "\\n";
    } else if (b == '\r') {
      shown = "\\r";
    } else if ((b < 0x20 && b != '\t') || b >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(b));
      shown = hex;
    }
    for (std::size_t offset = 0; offset < 17; ++offset) {
      SCOPED_TRACE(testing::Message() << "byte " << b << " at " << offset);
      const std::string before(offset, ' ');
      const std::string after(16 - offset, '~');
      EXPECT_EQ(platform::Visible(before + byte + after), before + shown + after);
    }
  }
}
