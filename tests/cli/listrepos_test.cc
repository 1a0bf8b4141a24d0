// The binary end to end for "listrepos": the progress lines, the paging the
// emulator saw, the numbered listing, and what is left after a failed page.
#include "tests/support/cli_case.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using emulator::Fault;
using emulator::RecordedRequest;
using testing_support::CliCase;
using testing_support::CliHarness;
using testing_support::kCanaryToken;
using testing_support::RunResult;

constexpr const char* kConnection = "projects/p/locations/global/connections/gl";
constexpr const char* kPath =
    "/v2/projects/p/locations/global/connections/gl:fetchLinkableRepositories";
constexpr const char* kProgress =
    "Fetching linkable repositories for connection: projects/p/locations/global/connections/gl\n"
    "Starting to fetch repositories - this may take a moment...\n";
constexpr const char* kPreamble =
    "<ts> Using command-line project ID: 'p'\n"
    "<ts> Using provided access token for authentication\n";
constexpr const char* kTroubleshooting =
    "No linkable repositories returned from API. This could be due to:\n"
    "- No repositories exist in the connected GitLab/GitHub account\n"
    "- Authentication/permission issues with the access token\n"
    "- Repository visibility settings in GitLab might be restricted\n"
    "- The repositories haven't been properly indexed by Cloud Build yet\n"
    "\n"
    "Try the following troubleshooting steps:\n"
    "1. Verify the access token has appropriate permissions in GitLab\n"
    "2. Check if you can see repositories in the Cloud Build console\n"
    "3. Try re-creating the connection with a new token\n";

// Connection "gl" in p/global, every request held to the canary token.
void Prepare(CliHarness& h) {
  EXPECT_TRUE(h.emu().AddConnection(std::string(R"({"name": ")") + kConnection + R"("})"));
  h.emu().RequireBearerToken(kCanaryToken);
}

const std::vector<std::string> kListRepos = {"-project", "p",  "-action", "listrepos",
                                             "-name",    "gl", "-token",  kCanaryToken};

// Every request went to the listing with pageSize=100, and carried `tokens[i]`
// as pageToken ("" for none).
void expectPages(const std::vector<RecordedRequest>& sent, const std::vector<std::string>& tokens) {
  ASSERT_EQ(sent.size(), tokens.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].method, "GET");
    EXPECT_EQ(sent[i].path, kPath);
    EXPECT_EQ(sent[i].QueryParam("pageSize"), "100");
    if (tokens[i].empty()) {
      EXPECT_EQ(sent[i].QueryParam("pageToken"), std::nullopt);
    } else {
      EXPECT_EQ(sent[i].QueryParam("pageToken"), tokens[i]);
    }
  }
}

// Five pages: each reported, the next asked for with the token of the last,
// and the listing (longer than one output block) numbered over all of them
// with one empty line between entries.
TEST(CliListRepos, ListsEveryPage) {
  std::vector<emulator::Repository> repos;
  std::string listing;
  for (int i = 1; i <= 405; ++i) {
    const std::string n = std::to_string(i);
    repos.push_back({std::string(kConnection) + "/repositories/r" + n,
                     "https://gitlab.example.com/g/r" + n + ".git"});
    if (i > 1) listing += "\n";
    listing += n + ". " + repos.back().name + "\n   URI: " + repos.back().remoteUri + "\n";
  }
  testing_support::RunCase(
      {.name = "405 repositories",
       .args = kListRepos,
       .setUp = [&](CliHarness& h) { h.emu().AddLinkableRepositories(kConnection, repos); },
       .out = std::string(kProgress) +
              "Received 100 repositories in this page\n"
              "Received 100 repositories in this page\n"
              "Received 100 repositories in this page\n"
              "Received 100 repositories in this page\n"
              "Received 5 repositories in this page\n"
              "Total linkable repositories found: 405\n"
              "Found 405 linkable repositories for connection gl:\n" +
              listing,
       .err = kPreamble,
       .status = 0,
       .check =
           [](const RunResult&, CliHarness& h) {
             auto sent = h.emu().requests();
             ASSERT_EQ(sent.size(), 5u);
             std::vector<std::string> tokens = {""};
             for (std::size_t i = 1; i < sent.size(); ++i) {
               const auto token = sent[i].QueryParam("pageToken");
               ASSERT_TRUE(token) << "page " << i + 1;
               EXPECT_NE(*token, tokens.back());
               tokens.push_back(*token);
               // One connection for all pages.
               EXPECT_EQ(sent[i].remotePort, sent[0].remotePort);
             }
             expectPages(sent, tokens);
           }},
      Prepare);
}

TEST(CliListRepos, ReportsEachPage) {
  // `pages`: canned bodies, served in turn instead of the stored ones;
  // `tokens`: the pageToken of each request, "" for none; `out`: after the
  // two progress lines.
  auto row = [](const char* name, const std::vector<emulator::Repository>& stored,
                const std::vector<std::string>& pages, const std::vector<std::string>& tokens,
                const std::string& out) {
    CliCase c{
        .name = name,
        .args = kListRepos,
        .setUp = [stored](CliHarness& h) { h.emu().AddLinkableRepositories(kConnection, stored); },
        .out = kProgress + out,
        .err = kPreamble,
        .status = 0,
        .check = [tokens](const RunResult&,
                          CliHarness& h) { expectPages(h.emu().requests(), tokens); }};
    for (const std::string& page : pages) {
      c.faults.push_back(Fault::Respond(200, page).On(":fetchLinkableRepositories"));
    }
    return c;
  };
  // Names as the service returns them; the listing shows them unchanged.
  const std::vector<CliCase> cases = {
      // One repository: no empty line after it.
      row("one", {{"g/r1", "https://gl/r1.git"}}, {}, {""},
          "Received 1 repositories in this page\n"
          "Total linkable repositories found: 1\n"
          "Found 1 linkable repositories for connection gl:\n"
          "1. g/r1\n"
          "   URI: https://gl/r1.git\n"),
      // A repository without remoteUri has no URI line but keeps the separator.
      row("no URI in the middle",
          {{"g/r1", "https://gl/r1.git"}, {"g/r2", ""}, {"g/r3", "https://gl/r3.git"}}, {}, {""},
          "Received 3 repositories in this page\n"
          "Total linkable repositories found: 3\n"
          "Found 3 linkable repositories for connection gl:\n"
          "1. g/r1\n"
          "   URI: https://gl/r1.git\n"
          "\n"
          "2. g/r2\n"
          "\n"
          "3. g/r3\n"
          "   URI: https://gl/r3.git\n"),
      // Nothing to link: a page without "repositories" prints no Received line.
      row("none", {}, {}, {""},
          "Total linkable repositories found: 0\n" + std::string(kTroubleshooting) +
              "Found 0 linkable repositories for connection gl:\n"),
      // A present but empty list is still a page received.
      row("empty list", {}, {R"({"repositories": []})"}, {""},
          "Received 0 repositories in this page\n"
          "Total linkable repositories found: 0\n" +
              std::string(kTroubleshooting) + "Found 0 linkable repositories for connection gl:\n"),
      // A page without "repositories" but with a token: silent, and the next is asked for.
      row("page without repositories", {},
          {R"({"nextPageToken": "t1"})", R"({"repositories": [{"name": "x"}]})"}, {"", "t1"},
          "Received 1 repositories in this page\n"
          "Total linkable repositories found: 1\n"
          "Found 1 linkable repositories for connection gl:\n"
          "1. x\n"),
  };
  for (const CliCase& c : cases) testing_support::RunCase(c, Prepare);
}

// A failed page ends the run: what was printed stays, no total and no listing.
TEST(CliListRepos, FailedPageEndsTheRun) {
  // The emulator holds `stored` generated repositories.
  auto generate = [](int stored) {
    return [stored](CliHarness& h) { h.emu().GenerateLinkableRepositories(kConnection, stored); };
  };
  const std::string failed =
      std::string(kPreamble) +
      "<ts> Failed to list linkable repositories: error fetching linkable repositories: ";
  const std::vector<CliCase> cases = {
      // The second page fails: only the first page's line is out.
      {.name = "second page refused",
       .args = kListRepos,
       .faults = {Fault::Respond(503).On("pageToken=")},
       .setUp = generate(150),
       .out = std::string(kProgress) + "Received 100 repositories in this page\n",
       .err = failed + "HTTP 503 (UNAVAILABLE): injected fault\n",
       .status = 1,
       .requests = 2},
      // A bad record fails its whole page before its Received line.
      {.name = "bad record",
       .args = kListRepos,
       .faults = {Fault::Respond(200, R"({"repositories": [{"name": "ok"}, {"name": 7}]})")},
       .setUp = generate(0),
       .out = kProgress,
       .err = failed + "decode reply: repositories[1].name is a number, not a string\n",
       .status = 1,
       .requests = 1},
      // So does a bad token, however good its records.
      {.name = "bad token",
       .args = kListRepos,
       .faults = {Fault::Respond(200, R"({"repositories": [{"name": "ok"}], "nextPageToken": 7})")},
       .setUp = generate(0),
       .out = kProgress,
       .err = failed + "decode reply: page.nextPageToken is a number, not a string\n",
       .status = 1,
       .requests = 1},
      {.name = "page not an object",
       .args = kListRepos,
       .faults = {Fault::Respond(200, "[]")},
       .setUp = generate(0),
       .out = kProgress,
       .err = failed + "decode reply: the page is not an object\n",
       .status = 1,
       .requests = 1},
      {.name = "page not JSON",
       .args = kListRepos,
       .faults = {Fault::NotJson()},
       .setUp = generate(0),
       .out = kProgress,
       .err = failed + "decode reply: the 200 reply is not valid JSON (8 bytes)\n",
       .status = 1,
       .requests = 1},
  };
  for (const CliCase& c : cases) testing_support::RunCase(c, Prepare);
}

}  // namespace
