// The binary end to end: the "get" and "list" reports, paging, how service
// and transport failures end a run, and how names reach the service.
#include "tests/cli/cli_expect.h"
#include "tests/support/cli.h"
#include "tests/support/fake_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using testing_support::CliHarness;
using testing_support::Fill;
using testing_support::kCanaryToken;
using testing_support::Sent;

const std::string T = kCanaryToken;
const std::string kTokenLines =
    "<ts> Using command-line project ID: 'p'\n"
    "<ts> Using provided access token for authentication\n";
const std::string kConnections = "/v2/projects/proj-p/locations/global/connections";

void Add(emulator::Emulator& emu, const std::string& id, const std::string& fields) {
  std::string json = R"({"name":"projects/proj-p/locations/global/connections/)" + id + "\"" +
                     (fields.empty() ? "" : "," + fields) + "}";
  auto added = emu.AddConnection(json);
  ASSERT_TRUE(added) << added.error();
}

// The emulator's own reply to `target`, fetched past the binary: the oracle
// for paging tokens and reply sizes. Leaves no request on record.
std::string DirectGet(emulator::Emulator& emu, const std::string& target) {
  httplib::Client client(emu.url());
  auto reply = client.Get(target, {{"Authorization", "Bearer " + T}});
  EXPECT_TRUE(reply) << target;
  emu.ClearRequests();
  return reply ? reply->body : "";
}

TEST(ReadActions, GetReportsTheKindOfConnection) {
  struct Case {
    const char* name;
    const char* id;
    const char* fields;  // JSON members besides "name"
    const char* tail;    // what follows "Name: ...\n"
  };
  const Case cases[] = {
      // An installation id is printed when it is at least 1.
      {"GitHub, installed", "gh", R"("githubConfig":{"appInstallationId":"42"})",
       "Disabled: false\nType: GitHub\nApp Installation ID: 42\n"},
      // int64 ids travel as strings and must not pass through a double.
      {"GitHub, id above 2^53", "big", R"("githubConfig":{"appInstallationId":"9007199254740993"})",
       "Disabled: false\nType: GitHub\nApp Installation ID: 9007199254740993\n"},
      // An id of 0 is not an installation.
      {"GitHub, id 0", "zero", R"("githubConfig":{"appInstallationId":"0"})",
       "Disabled: false\nType: GitHub\n"},
      // Nor is a missing one.
      {"GitHub, no id", "pending", R"("githubConfig":{})", "Disabled: false\nType: GitHub\n"},
      // GitLab shows its host.
      {"GitLab", "gl", R"("gitlabConfig":{"hostUri":"https://gitlab.example.com"})",
       "Disabled: false\nType: GitLab\nHost URI: https://gitlab.example.com\n"},
      // An empty host still gets its line, with nothing after the colon and space.
      {"GitLab, no host", "gl-empty", R"("gitlabConfig":{})",
       "Disabled: false\nType: GitLab\nHost URI: \n"},
      // Neither kind: the report ends after "Disabled".
      {"neither kind", "bare", "", "Disabled: false\n"},
      // Both kinds: GitHub is looked at first.
      {"both kinds", "both",
       R"("githubConfig":{"appInstallationId":"7"},"gitlabConfig":{"hostUri":"https://gl"})",
       "Disabled: false\nType: GitHub\nApp Installation ID: 7\n"},
      // The disabled flag as the service has it.
      {"disabled", "off", R"("disabled":true,"githubConfig":{})", "Disabled: true\nType: GitHub\n"},
  };
  CliHarness h;
  ASSERT_TRUE(h.emu().ok()) << h.emu().error();
  h.emu().RequireBearerToken(T);
  for (const Case& c : cases) Add(h.emu(), c.id, c.fields);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.emu().ClearRequests();
    auto r = h.Run({"-project", "proj-p", "-action", "get", "-name", c.id, "-token", T});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        r.out,
        std::string("Connection details:\nName: projects/proj-p/locations/global/connections/") +
            c.id + "\n" + c.tail);
    EXPECT_EQ(r.err, kTokenLines);
    // One get of that connection, with no query and the token as a bearer.
    EXPECT_EQ(Sent(h.emu()), std::vector<std::string>{"GET " + kConnections + "/" + c.id});
    testing_support::ExpectBearerOnApiRequests(h.emu(), T);
  }
}

TEST(ReadActions, ListReportsEveryConnectionOverEveryPage) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> connections;  // id, JSON members
    int pageSize;
    std::string out;
  };
  const Case cases[] = {
      // One page: each connection with its type word, in the service's order.
      {"three kinds",
       {{"gh", R"("githubConfig":{})"}, {"gl", R"("gitlabConfig":{"hostUri":"h"})"}, {"other", ""}},
       50,
       "Found 3 connections in project proj-p (location: global):\n"
       "1. projects/proj-p/locations/global/connections/gh (Type: GitHub)\n"
       "2. projects/proj-p/locations/global/connections/gl (Type: GitLab)\n"
       "3. projects/proj-p/locations/global/connections/other (Type: Unknown)\n"},
      // Five connections over pages of two: all listed, numbered on across pages.
      {"three pages",
       {{"c1", R"("githubConfig":{})"},
        {"c2", R"("gitlabConfig":{})"},
        {"c3", ""},
        {"c4", R"("githubConfig":{})"},
        {"c5", R"("githubConfig":{})"}},
       2,
       "Found 5 connections in project proj-p (location: global):\n"
       "1. projects/proj-p/locations/global/connections/c1 (Type: GitHub)\n"
       "2. projects/proj-p/locations/global/connections/c2 (Type: GitLab)\n"
       "3. projects/proj-p/locations/global/connections/c3 (Type: Unknown)\n"
       "4. projects/proj-p/locations/global/connections/c4 (Type: GitHub)\n"
       "5. projects/proj-p/locations/global/connections/c5 (Type: GitHub)\n"},
      // A full last page: the page after it is asked for and is empty.
      {"exact pages",
       {{"c1", R"("githubConfig":{})"}, {"c2", R"("githubConfig":{})"}},
       1,
       "Found 2 connections in project proj-p (location: global):\n"
       "1. projects/proj-p/locations/global/connections/c1 (Type: GitHub)\n"
       "2. projects/proj-p/locations/global/connections/c2 (Type: GitHub)\n"},
      // No connections: only the count line.
      {"empty location", {}, 50, "Found 0 connections in project proj-p (location: global):\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliHarness h;
    ASSERT_TRUE(h.emu().ok()) << h.emu().error();
    h.emu().RequireBearerToken(T);
    h.emu().SetPageSizes({.connections = c.pageSize});
    // Another location's connection must not be listed.
    ASSERT_TRUE(h.emu().AddConnection(R"({"name":"projects/proj-p/locations/eu/connections/x"})"));
    for (const auto& [id, fields] : c.connections) Add(h.emu(), id, fields);

    // The pages as the emulator chains them: the first request has no query,
    // each next one the token of the page before.
    std::vector<std::string> pages{"GET " + kConnections};
    for (std::string target = kConnections;;) {
      auto reply = nlohmann::json::parse(DirectGet(h.emu(), target));
      std::string next = reply.value("nextPageToken", "");
      if (next.empty()) break;
      target = kConnections + "?pageToken=" + next;
      pages.push_back("GET " + target);
    }

    auto r = h.Run({"-project", "proj-p", "-action", "list", "-token", T});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, kTokenLines);
    EXPECT_EQ(Sent(h.emu()), pages);
    testing_support::ExpectBearerOnApiRequests(h.emu(), T);
  }
}

TEST(ReadActions, FailuresEndTheRunWithoutAReport) {
  using emulator::Fault;
  struct Case {
    const char* name;
    const char* action;
    std::optional<Fault> fault;    // on every request
    std::string lastLine;          // "{half}": half the size of the untouched reply
    std::string secondQuery = {};  // the query of a second request, when there is one
  };
  const std::string get = "<ts> Failed to get connection: error getting connection: ";
  const std::string list = "<ts> Failed to list connections: error listing connections: ";
  const Case cases[] = {
      // No such connection: the service's status and message.
      {"get, not found", "get", std::nullopt,
       get +
           "HTTP 404 (NOT_FOUND): connection projects/proj-p/locations/global/connections/nope not "
           "found\n"},
      // A refusal that is not JSON is quoted as an excerpt.
      {"list, 500 with HTML", "list", Fault::Respond(500, "<html>upstream gone</html>"),
       list + "HTTP 500: <html>upstream gone</html>\n"},
      // A 401 for a token the service does not take (expired, say).
      {"get, token refused", "get", Fault::Respond(401, emulator::ErrorBody(401, "token expired")),
       get + "HTTP 401 (UNAUTHENTICATED): token expired; the access token given with -token was "
             "refused: it may have expired or belong to another account\n"},
      // A success whose body is not JSON.
      {"get, 200 not JSON", "get", Fault::NotJson(),
       get + "decode reply: the 200 reply is not valid JSON (8 bytes)\n"},
      // A success cut short.
      {"list, 200 truncated", "list", Fault::TruncatedJson(),
       list + "decode reply: the 200 reply is not valid JSON ({half} bytes)\n"},
      // Valid JSON of the wrong shape.
      {"list, connections a string", "list", Fault::Respond(200, R"({"connections":"gh"})"),
       list + "decode reply: reply.connections is a string, not an array\n"},
      // One bad entry fails the list: nothing of the good one before it is printed.
      {"list, one entry not an object", "list",
       Fault::Respond(
           200,
           R"({"connections":[{"name":"projects/proj-p/locations/global/connections/gh"},7]})"),
       list + "decode reply: connections[1] is a number, not an object\n"},
      // An installation id that is not a number.
      {"get, id not a number", "get",
       Fault::Respond(200, R"({"name":"n","githubConfig":{"appInstallationId":"4x"}})"),
       get + "decode reply: connection.githubConfig.appInstallationId is not a 64-bit integer\n"},
      // A service that hands back a token it gave before would be paged for ever.
      {"list, page token repeated", "list",
       Fault::Respond(
           200, R"({"connections":[{"name":"projects/proj-p/locations/global/connections/gh"}],)"
                R"("nextPageToken":"again"})"),
       list + "the service sent the page token of an earlier page again\n", "pageToken=again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliHarness h;
    ASSERT_TRUE(h.emu().ok()) << h.emu().error();
    h.emu().RequireBearerToken(T);
    Add(h.emu(), "gh", R"("githubConfig":{"appInstallationId":"42"})");
    const bool isGet = std::string(c.action) == "get";
    const std::string target = isGet ? kConnections + "/nope" : kConnections;
    if (isGet && c.fault) Add(h.emu(), "nope", R"("githubConfig":{})");
    const std::string half = std::to_string(DirectGet(h.emu(), target).size() / 2);
    if (c.fault) h.emu().AddFault(Fault(*c.fault).Times(Fault::kEveryRequest));

    auto r = h.Run({"-project", "proj-p", "-action", c.action, "-name", "nope", "-token", T});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kTokenLines + Fill(c.lastLine, {{"half", half}}));
    // Each request sent once, never retried.
    std::vector<std::string> sent{"GET " + target};
    if (!c.secondQuery.empty()) sent.push_back("GET " + target + "?" + c.secondQuery);
    EXPECT_EQ(Sent(h.emu()), sent);
  }
}

TEST(ReadActions, EndpointOverride) {
  const int closed = testing_support::ClosedPort();
  struct Case {
    const char* name;
    std::string endpoint;  // "{emu}": the emulator's URL, no trailing slash
    int status;
    std::string lastLines;
    std::size_t sent;  // requests the emulator saw
  };
  const Case cases[] = {
      // A base URL without its trailing slash still gets whole paths.
      {"no trailing slash", "{emu}", 0, "", 1},
      // Nothing listens: a transport error naming the request.
      {"closed port", "http://127.0.0.1:" + std::to_string(closed) + "/", 1,
       "<ts> Failed to list connections: error listing connections: GET http://127.0.0.1:" +
           std::to_string(closed) + "/v2/projects/proj-p/locations/global/connections: <library>\n",
       0},
      // A plain-http endpoint off loopback would carry the token in the clear:
      // refused while the client is built.
      {"plain http off loopback", "http://example.invalid/", 1,
       "<ts> Failed to create Cloud Build client: failed to create Cloud Build service: the "
       "Cloud Build endpoint in CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD must use https (or "
       "http on a loopback host): http://example.invalid/\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliHarness h;
    ASSERT_TRUE(h.emu().ok()) << h.emu().error();
    h.env()["CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD"] =
        Fill(c.endpoint, {{"emu", h.emu().url()}});
    auto r = h.Run({"-project", "proj-p", "-action", "list", "-token", T});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out,
              c.status == 0 ? "Found 0 connections in project proj-p (location: global):\n" : "");
    // After the request comes curl's account of the failure, in its words.
    EXPECT_EQ(testing_support::MaskLibraryText(r.err, "/connections: ", "\n"),
              kTokenLines + c.lastLines);
    EXPECT_EQ(h.emu().requests().size(), c.sent);
  }
}

TEST(ReadActions, NamesReachTheServiceAsOneSegment) {
  // Each name, sent unencoded, would read "a" (which exists) or another
  // method; encoded it is one segment that names no connection.
  struct Case {
    const char* name;
    const char* segment;  // as it must appear in the raw path
  };
  const Case cases[] = {
      {"a/b", "a%2Fb"},        // a slash would add a path segment
      {"a?x=1", "a%3Fx%3D1"},  // a question mark would start a query
      {"a#frag", "a%23frag"},  // a hash would start a fragment, never sent
      {"..", "%2E%2E"},        // dot segments would be resolved away
      {"../connections/a", "..%2Fconnections%2Fa"},
      {"a:fetchLinkableRepositories",
       "a%3AfetchLinkableRepositories"},  // a colon would call a method
      {"a b", "a%20b"},                   // a space would end the request line
  };
  CliHarness h;
  ASSERT_TRUE(h.emu().ok()) << h.emu().error();
  h.emu().RequireBearerToken(T);
  Add(h.emu(), "a", R"("githubConfig":{})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.emu().ClearRequests();
    auto r = h.Run({"-project", "proj-p", "-action", "get", "-name", c.name, "-token", T});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kTokenLines +
                         "<ts> Failed to get connection: error getting connection: HTTP 404 "
                         "(NOT_FOUND): connection projects/proj-p/locations/global/connections/" +
                         c.name + " not found\n");
    ASSERT_EQ(h.emu().requests().size(), 1u);
    EXPECT_EQ(h.emu().requests()[0].target, kConnections + "/" + c.segment);
  }
}

}  // namespace
