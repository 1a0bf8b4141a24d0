// The client in process against the emulator: the listing's one deadline over
// all pages, and the small helpers of the inspection report.
#include "cloudbuild/connection.h"

#include "cloudbuild/connection_internal.h"
#include "emulator/emulator.h"
#include "platform/auth/credentials.h"
#include "platform/context.h"
#include "tests/support/capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::MemStream;

constexpr const char* kConnection = "projects/p/locations/global/connections/gl";
constexpr const char* kProgress =
    "Fetching linkable repositories for connection: projects/p/locations/global/connections/gl\n"
    "Starting to fetch repositories - this may take a moment...\n";

// The emulator holding connection "gl", and a client of it whose listing
// deadline is `timeout`.
struct Fixture {
  explicit Fixture(std::chrono::nanoseconds timeout) {
    EXPECT_TRUE(emu.ok()) << emu.error();
    EXPECT_TRUE(emu.AddConnection(std::string(R"({"name": ")") + kConnection + R"("})"));
    emu.RequireBearerToken("t");
    platform::Credentials credentials;
    credentials.tokens = platform::NewFixedTokenSource("t");
    cloudbuild::ClientOptions options;
    options.endpoint = emu.endpoint();
    options.listReposTimeout = timeout;
    auto made = cloudbuild::NewClientWithCredentials(std::move(credentials), options);
    EXPECT_TRUE(made) << made.error().message();
    if (made) client = *made;
  }
  emulator::Emulator emu;
  std::optional<cloudbuild::Client> client;
};

// Every page of one listing went over the same connection.
void expectOneConnection(const emulator::Emulator& emu) {
  auto sent = emu.requests();
  ASSERT_FALSE(sent.empty());
  for (const emulator::RecordedRequest& r : sent) {
    EXPECT_EQ(r.remotePort, sent[0].remotePort) << r.target;
  }
}

TEST(ListLinkableRepositories, ReturnsEveryPageInOrder) {
  Fixture f(60s);
  f.emu.GenerateLinkableRepositories(kConnection, 205);
  MemStream report;
  ASSERT_NE(report.get(), nullptr);
  ASSERT_TRUE(f.client);
  auto repos = f.client->ListLinkableRepositories("p", "global", "gl", report.get());
  ASSERT_TRUE(repos) << repos.error().message();
  ASSERT_EQ(repos->size(), 205u);
  int n = 0;
  for (const cloudbuild::Repository& r : *repos) {
    ++n;
    EXPECT_EQ(r.name, std::string(kConnection) + "/repositories/repo-" + std::to_string(n));
  }
  EXPECT_EQ(n, 205);
  EXPECT_EQ(report.str(), std::string(kProgress) +
                              "Received 100 repositories in this page\n"
                              "Received 100 repositories in this page\n"
                              "Received 5 repositories in this page\n"
                              "Total linkable repositories found: 205\n");
  EXPECT_EQ(f.emu.requests().size(), 3u);
  expectOneConnection(f.emu);
}

// A service that never stops paging is cut off by the one deadline.
TEST(ListLinkableRepositories, EndlessPagesEndAtTheDeadline) {
  Fixture f(300ms);
  f.emu.SetEndlessRepositoryPages(true);
  MemStream report;
  ASSERT_NE(report.get(), nullptr);
  ASSERT_TRUE(f.client);
  auto repos = f.client->ListLinkableRepositories("p", "global", "gl", report.get());
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().message(),
            "error fetching linkable repositories: context deadline exceeded");
  // Pages past the stored repositories carry no list, so nothing was received.
  EXPECT_EQ(report.str(), kProgress);
  expectOneConnection(f.emu);
}

// A page that never comes fails the same way.
TEST(ListLinkableRepositories, HeldPageEndsAtTheDeadline) {
  Fixture f(300ms);
  f.emu.AddFault(emulator::Fault::Hold().On(":fetchLinkableRepositories"));
  MemStream report;
  ASSERT_NE(report.get(), nullptr);
  ASSERT_TRUE(f.client);
  auto repos = f.client->ListLinkableRepositories("p", "global", "gl", report.get());
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().message(),
            "error fetching linkable repositories: context deadline exceeded");
  EXPECT_EQ(report.str(), kProgress);
  EXPECT_TRUE(f.emu.WaitForHeld(1, 10s));
  f.emu.ReleaseHeld();
}

// A page is decoded from the reader's events, not from a parsed document, and
// must still read as the document would: the last of repeated members wins,
// null is absent, unknown members are skipped however deep, faults are
// reported in the order of a document's decoding, and a syntax fault anywhere
// wins over a value of the wrong kind. A bad page never gets a "Received" line.
TEST(ListLinkableRepositories, DecodesAPageAsADocument) {
  struct Case {
    const char* name;
    const char* page;
    std::vector<std::pair<std::string, std::string>> repos;  // name, remoteUri
    int received;       // the count on the "Received" line; -1: no such line
    const char* error;  // after "error fetching linkable repositories: "; null: none
  };
  const Case cases[] = {
      {"repeated list: the last wins",
       R"({"repositories": [{"name": "a"}], "repositories": [{"name": "b", "remoteUri": "u"}]})",
       {{"b", "u"}},
       1,
       nullptr},
      {"null after a list: no list",
       R"({"repositories": [{"name": "a"}], "repositories": null})",
       {},
       -1,
       nullptr},
      {"a later list clears a bad one",
       R"({"repositories": [1], "repositories": [{"name": "a"}]})",
       {{"a", ""}},
       1,
       nullptr},
      {"repeated members of a repository",
       R"({"repositories": [{"name": 7, "name": "a", "remoteUri": "x", "remoteUri": null}]})",
       {{"a", ""}},
       1,
       nullptr},
      {"unknown members at any depth, white space of every kind",
       "{\"kind\": {\"repositories\": \"x\", \"name\": true},\t\r\n"
       R"("repositories": [{"name": "a", "extra": {"name": false, "list": [{"remoteUri": null}]},)"
       R"( "more": [[], {}]}, {}], "etag": ["s", null, [true]]})",
       {{"a", ""}, {"", ""}},
       2,
       nullptr},
      // Strings are decoded in place: escapes shorten them inside the page.
      {"a number after a repository",
       R"({"repositories": [{"name": "a"}, {"name": "b", "size": -2.5e3}]})",
       {{"a", ""}, {"b", ""}},
       2,
       nullptr},
      {"escapes and characters beyond ASCII",
       R"({"repositories": [{"name": "z"}, {"name": "caf\u00e9 \"q\"", "remoteUri": "h\/\u00e9\t"}]})",
       {{"z", ""}, {"caf\xC3\xA9 \"q\"", "h/\xC3\xA9\t"}},
       2,
       nullptr},
      {"a null token after a string",
       R"({"repositories": [], "nextPageToken": "t", "nextPageToken": null})",
       {},
       0,
       nullptr},
      {"a list of the wrong kind",
       R"({"repositories": {"name": "a"}})",
       {},
       -1,
       "decode reply: page.repositories is an object, not an array"},
      {"an element of the wrong kind",
       R"({"repositories": [{"name": "a"}, "b", {"name": 3}]})",
       {},
       -1,
       "decode reply: repositories[1] is a string, not an object"},
      {"name is checked before remoteUri",
       R"({"repositories": [{"remoteUri": true, "name": []}]})",
       {},
       -1,
       "decode reply: repositories[0].name is an array, not a string"},
      {"the list is checked before the token",
       R"({"nextPageToken": 5, "repositories": [{"remoteUri": {}}]})",
       {},
       -1,
       "decode reply: repositories[0].remoteUri is an object, not a string"},
      // The token is checked before the page is reported.
      {"a token of the wrong kind",
       R"({"repositories": [], "nextPageToken": false})",
       {},
       -1,
       "decode reply: page.nextPageToken is a boolean, not a string"},
      {"a number as the token after a good list",
       R"({"repositories": [{"name": "a"}], "nextPageToken": 7})",
       {},
       -1,
       "decode reply: page.nextPageToken is a number, not a string"},
      {"a string token replaced by a number",
       R"({"nextPageToken": "t", "repositories": [], "nextPageToken": 7})",
       {},
       -1,
       "decode reply: page.nextPageToken is a number, not a string"},
      {"a syntax fault after a wrong kind",
       R"({"repositories": "x",})",
       {},
       -1,
       "decode reply: the 200 reply is not valid JSON (22 bytes)"},
      {"a comma before a closing bracket",
       R"({"repositories": [{"name": "a"},]})",
       {},
       -1,
       "decode reply: the 200 reply is not valid JSON (34 bytes)"},
      {"text after the page",
       R"({"repositories": []} {})",
       {},
       -1,
       "decode reply: the 200 reply is not valid JSON (23 bytes)"},
      {"a control character in a string",
       "{\"repositories\": [{\"name\": \"a\x01\"}]}",
       {},
       -1,
       "decode reply: the 200 reply is not valid JSON (34 bytes)"},
      {"a top level that is not an object",
       R"("repositories")",
       {},
       -1,
       "decode reply: the page is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(60s);
    f.emu.AddFault(emulator::Fault::Respond(200, c.page).On(":fetchLinkableRepositories"));
    MemStream report;
    ASSERT_NE(report.get(), nullptr);
    ASSERT_TRUE(f.client);
    auto repos = f.client->ListLinkableRepositories("p", "global", "gl", report.get());
    EXPECT_EQ(f.emu.requests().size(), 1u);
    const std::string text = report.str();
    if (c.received < 0) {
      EXPECT_EQ(text.find("Received"), std::string::npos) << text;
    } else {
      EXPECT_NE(
          text.find("Received " + std::to_string(c.received) + " repositories in this page\n"),
          std::string::npos)
          << text;
    }
    if (c.error != nullptr) {
      ASSERT_FALSE(repos);
      EXPECT_EQ(repos.error().message(),
                std::string("error fetching linkable repositories: ") + c.error);
      continue;
    }
    ASSERT_TRUE(repos) << repos.error().message();
    std::vector<std::pair<std::string, std::string>> got;
    for (const cloudbuild::Repository& r : *repos) got.emplace_back(r.name, r.remoteUri);
    EXPECT_EQ(got, c.repos);
  }
}

// The bytes of one page against the full JSON parser: the page decoder takes
// exactly the texts it takes, bar a few marked below, and reads the strings
// of hostile but valid ones right.
TEST(DecodeRepositoryPage, AcceptsWhatTheFullParserAccepts) {
  constexpr int kDepth = 1000;   // containers the decoder opens, the page included
  auto nested = [](int depth) {  // a page whose unknown member reaches `depth`
    return R"({"repositories": [{"name": "a"}], "x": )" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  struct Case {
    const char* name;
    std::string page;
    bool valid;             // decoded; the full parser takes it too
    const char* firstName;  // of the first record when valid; null: no record
    // Refused though the full parser takes it: nesting past kDepth; a NUL
    // after the page, where that parser stops reading; a number the reader
    // finds too large before its exponent brings it back into range.
    bool stricter = false;
  };
  const Case cases[] = {
      {"nesting at the limit", nested(kDepth), true, "a"},
      {"nesting past the limit", nested(kDepth + 1), false, nullptr, true},
      {"characters beyond ASCII",
       "{\"repositories\": [{\"name\": \"caf\xC3\xA9 \xF0\x9F\x98\x80\"}]}", true,
       "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a cut sequence", "{\"repositories\": [{\"name\": \"caf\xC3\"}]}", false, nullptr},
      {"an overlong slash", "{\"repositories\": [{\"name\": \"\xC0\xAF\"}]}", false, nullptr},
      {"a surrogate in UTF-8", "{\"repositories\": [{\"name\": \"\xED\xA0\x80\"}]}", false,
       nullptr},
      {"past U+10FFFF", "{\"repositories\": [{\"name\": \"\xF4\x90\x80\x80\"}]}", false, nullptr},
      {"a stray continuation byte in a skipped member", "{\"x\": \"\x80\", \"repositories\": []}",
       false, nullptr},
      {"a byte above ASCII outside strings", "{\"repositories\": []}\xC3\xA9", false, nullptr},
      {"an escaped member name", R"({"repositories": [{"n\u0061me": "a\u00e9"}]})", true,
       "a\xC3\xA9"},
      {"a surrogate pair", R"({"repositories": [{"name": "\uD83D\uDE00"}]})", true,
       "\xF0\x9F\x98\x80"},
      {"a lone high surrogate", R"({"repositories": [{"name": "\uD800x"}]})", false, nullptr},
      {"a lone low surrogate", R"({"repositories": [{"name": "\uDC00"}]})", false, nullptr},
      {"a lone low surrogate in a member name", R"({"\uDFFF": 1, "repositories": []})", false,
       nullptr},
      {"an escaped NUL", R"({"repositories": [{"name": "a\u0000b"}]})", true, nullptr},
      {"an unknown escape", R"({"repositories": [{"name": "\q"}]})", false, nullptr},
      {"a byte order mark", "\xEF\xBB\xBF{\"repositories\": [{\"name\": \"a\"}]}", true, "a"},
      {"a byte order mark after white space", " \xEF\xBB\xBF{\"repositories\": []}", false,
       nullptr},
      {"a NUL after the page", std::string("{\"repositories\": []}\0", 21), false, nullptr, true},
      {"a NUL and text after the page", std::string("{\"repositories\": []}\0 x", 23), false,
       nullptr, true},
      {"a NUL inside a string", std::string("{\"repositories\": [{\"name\": \"a\0\"}]}", 34), false,
       nullptr},
      {"white space after the page", "{\"repositories\": [{\"name\": \"a\"}]} \r\n\t", true, "a"},
      {"nothing", "", false, nullptr},
      {"white space only", " \n", false, nullptr},
      {"a number too large for a double", R"({"size": 1e400, "repositories": []})", false, nullptr},
      {"a negative one", R"({"size": -1.8e308, "repositories": []})", false, nullptr},
      {"zero with a large exponent", R"({"size": 0e400, "repositories": []})", false, nullptr,
       true},
      {"a number too small for a double", R"({"size": 1e-400, "repositories": []})", true, nullptr},
      {"a long integer", R"({"size": 123456789012345678901234567890, "repositories": []})", true,
       nullptr},
      {"a leading zero", R"({"size": 01, "repositories": []})", false, nullptr},
      {"no digits after the point", R"({"size": 1., "repositories": []})", false, nullptr},
      {"a bare minus", R"({"size": -, "repositories": []})", false, nullptr},
      {"a plus sign", R"({"size": +1, "repositories": []})", false, nullptr},
      {"a comment", R"({"repositories": [] /* c */})", false, nullptr},
      {"single quotes", R"({'repositories': []})", false, nullptr},
      {"a bare word", R"({"repositories": [], "x": nul})", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nlohmann::json::accept(c.page), c.valid || c.stricter);
    cloudbuild::RepositoryList list;
    auto page = cloudbuild::decodeRepositoryPage(c.page, 200, list);
    if (!c.valid) {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error().message(), "decode reply: the 200 reply is not valid JSON (" +
                                            std::to_string(c.page.size()) + " bytes)");
      EXPECT_TRUE(list.empty());
      continue;
    }
    ASSERT_TRUE(page) << page.error().message();
    if (c.firstName != nullptr) {
      ASSERT_FALSE(list.empty());
      EXPECT_EQ(list.begin()->name, c.firstName);
    }
  }

  cloudbuild::RepositoryList list;
  ASSERT_TRUE(
      cloudbuild::decodeRepositoryPage(R"({"repositories": [{"name": "a\u0000b"}]})", 200, list));
  EXPECT_EQ(list.begin()->name, std::string_view("a\0b", 3));
}

// What the list keeps reads back whole and in order, across pages and
// whatever the records share: nothing, all, a prefix, a longer or shorter
// string, bytes of every value; a failed page leaves the list as it was.
TEST(DecodeRepositoryPage, KeepsEveryRecordAsItCame) {
  using Records = std::vector<std::pair<std::string, std::string>>;
  auto read = [](const cloudbuild::RepositoryList& list) {
    Records got;
    for (const cloudbuild::Repository& r : list) got.emplace_back(r.name, r.remoteUri);
    return got;
  };
  // Every ASCII byte but NUL, and characters whose bytes are all above it.
  std::string binary = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  for (int b = 1; b < 128; ++b) binary += static_cast<char>(b);
  const std::vector<Records> pages = {
      {{"n1", "u1"}},
      {{"projects/p/repositories/r1", "https://h/o/r1.git"},
       {"projects/p/repositories/r1", "https://h/o/r1.git"},
       {"projects/p/repositories/r10", "https://h/o/r10.git"},
       {"projects/p/repositories/r2", ""},
       {"", "https://h/o/r2.git"},
       {"projects/p/repositories/r", "https://h/o/r.git"},
       {std::string(300, 'x'), std::string(20000, 'y')},
       {std::string(300, 'x') + "z", std::string(20000, 'y')}},
      {{"s", "u"}},
  };
  cloudbuild::RepositoryList list;
  Records all;
  for (const Records& records : pages) {
    nlohmann::json page = {{"repositories", nlohmann::json::array()}, {"nextPageToken", "t"}};
    for (const auto& [name, uri] : records) {
      page["repositories"].push_back({{"name", name}, {"remoteUri", uri}});
      all.emplace_back(name, uri);
    }
    auto decoded = cloudbuild::decodeRepositoryPage(page.dump(), 200, list);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->received, records.size());
    EXPECT_EQ(decoded->nextPageToken, "t");
  }
  // Every byte but NUL, a string with a \u escape in it and plain ASCII next to it.
  auto decoded = cloudbuild::decodeRepositoryPage(
      R"({"repositories": [{"name": "a\u0000b", "remoteUri": "\u00e9t\u00e9"}, {"name": "ab"}]})",
      200, list);
  ASSERT_TRUE(decoded) << decoded.error().message();
  all.emplace_back(std::string("a\0b", 3), "\xc3\xa9t\xc3\xa9");
  all.emplace_back("ab", "");
  ASSERT_TRUE(cloudbuild::decodeRepositoryPage(
      nlohmann::json{{"repositories", {{{"name", binary}, {"remoteUri", binary + binary}}}}}.dump(),
      200, list));
  all.emplace_back(binary, binary + binary);

  for (const char* bad : {R"({"repositories": [{"name": "x"}], "nextPageToken": 7})",
                          R"({"repositories": [{"name": "x"}, {"name": 7}]})",
                          R"({"repositories": [{"name": "x"}]} x)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(cloudbuild::decodeRepositoryPage(bad, 200, list));
  }
  auto none = cloudbuild::decodeRepositoryPage(R"({"nextPageToken": "t2"})", 200, list);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->received);
  EXPECT_EQ(none->nextPageToken, "t2");

  EXPECT_EQ(list.size(), all.size());
  EXPECT_EQ(read(list), all);
  EXPECT_EQ(read(cloudbuild::RepositoryList()), Records());
}

// The empty type cannot come from the command line (the file's empty type
// reads as GITHUB), so it is checked here: refused, nothing sent.
TEST(CreateConnection, RefusesAnEmptyTypeUnsent) {
  Fixture f(60s);
  ASSERT_TRUE(f.client);
  auto created = f.client->CreateConnection("p", "global", "gh", "");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "unsupported connection type: ");
  EXPECT_TRUE(f.emu.requests().empty());
}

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
    EXPECT_EQ(cloudbuild::shortenSecretName(c.in), c.out);
  }
}

TEST(StatusString, NamesTheState) {
  EXPECT_EQ(cloudbuild::statusString(false), "Enabled");
  EXPECT_EQ(cloudbuild::statusString(true), "Disabled");
}

}  // namespace
