// The client in process against the emulator: the listing's one deadline over
// all pages, and the small helpers of the inspection report.
#include "cloudbuild/connection.h"

#include "emulator/emulator.h"
#include "platform/auth/credentials.h"
#include "platform/context.h"
#include "tests/support/capture.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(repos->front().name, std::string(kConnection) + "/repositories/repo-1");
  EXPECT_EQ(repos->back().name, std::string(kConnection) + "/repositories/repo-205");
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

// A page is decoded from the parser's events, not from a parsed document, and
// must still read as the document would: the last of repeated members wins,
// null is absent, unknown members are skipped however deep, faults are
// reported in the order of a document's decoding, and a syntax fault anywhere
// wins over a value of the wrong kind.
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
      // Numbers and escapes are left to the full parser, which starts the
      // page again: the repositories read before it must not stay twice.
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
      // The list is reported before the token is looked at.
      {"a token of the wrong kind",
       R"({"repositories": [], "nextPageToken": false})",
       {},
       0,
       "decode reply: page.nextPageToken is a boolean, not a string"},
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
