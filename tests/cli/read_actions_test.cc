// The binary end to end: the "get" and "list" reports, paging, how service
// and transport failures end a run, and how names reach the service.
#include "tests/support/cli_case.h"
#include "tests/support/fake_server.h"
#include "tests/support/library_text.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace {

using emulator::Fault;
using testing_support::CliCase;
using testing_support::CliHarness;
using testing_support::kCanaryToken;
using testing_support::Sent;

const std::string T = kCanaryToken;
const std::string kTokenLines =
    "<ts> Using command-line project ID: 'p'\n"
    "<ts> Using provided access token for authentication\n";
const std::string kConnections = "/v2/projects/p/locations/global/connections";

// The JSON of connection `id` in p/global with `fields` besides its name.
std::string Conn(const std::string& id, const std::string& fields = "") {
  return R"({"name":"projects/p/locations/global/connections/)" + id + "\"" +
         (fields.empty() ? "" : "," + fields) + "}";
}

std::vector<std::string> Get(const std::string& name) {
  return {"-project", "p", "-action", "get", "-name", name, "-token", T};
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
  const std::string details = "Connection details:\nName: projects/p/locations/global/connections/";
  // One get of that connection, with no query and the token as a bearer.
  auto row = [&](const char* name, const std::string& id, const std::string& fields,
                 const std::string& tail) {
    return CliCase{.name = name,
                   .args = Get(id),
                   .connections = {Conn(id, fields)},
                   .out = details + id + "\n" + tail,
                   .err = kTokenLines,
                   .status = 0,
                   .sent = {{"GET " + kConnections + "/" + id}},
                   .bearer = T};
  };
  const std::vector<CliCase> cases = {
      // An installation id is printed when it is at least 1.
      row("GitHub, installed", "gh", R"("githubConfig":{"appInstallationId":"42"})",
          "Disabled: false\nType: GitHub\nApp Installation ID: 42\n"),
      // int64 ids travel as strings and must not pass through a double.
      row("GitHub, id above 2^53", "big",
          R"("githubConfig":{"appInstallationId":"9007199254740993"})",
          "Disabled: false\nType: GitHub\nApp Installation ID: 9007199254740993\n"),
      // An id of 0 is not an installation.
      row("GitHub, id 0", "zero", R"("githubConfig":{"appInstallationId":"0"})",
          "Disabled: false\nType: GitHub\n"),
      // Nor is a missing one.
      row("GitHub, no id", "pending", R"("githubConfig":{})", "Disabled: false\nType: GitHub\n"),
      // GitLab shows its host.
      row("GitLab", "gl", R"("gitlabConfig":{"hostUri":"https://gitlab.example.com"})",
          "Disabled: false\nType: GitLab\nHost URI: https://gitlab.example.com\n"),
      // An empty host still gets its line, with nothing after the colon and space.
      row("GitLab, no host", "gl-empty", R"("gitlabConfig":{})",
          "Disabled: false\nType: GitLab\nHost URI: \n"),
      // Neither kind: the report ends after "Disabled".
      row("neither kind", "bare", "", "Disabled: false\n"),
      // Both kinds: GitHub is looked at first.
      row("both kinds", "both",
          R"("githubConfig":{"appInstallationId":"7"},"gitlabConfig":{"hostUri":"https://gl"})",
          "Disabled: false\nType: GitHub\nApp Installation ID: 7\n"),
      // The disabled flag as the service has it.
      row("disabled", "off", R"("disabled":true,"githubConfig":{})",
          "Disabled: true\nType: GitHub\n"),
  };
  CliHarness h;
  ASSERT_TRUE(h.emu().ok()) << h.emu().error();
  h.emu().RequireBearerToken(T);
  for (const CliCase& c : cases) testing_support::RunCase(h, c);
}

TEST(ReadActions, ListReportsEveryConnectionOverEveryPage) {
  // The pages as the emulator chains them: the first request has no query,
  // each next one the token of the page before. The listing is read-only, so
  // the chain after the run is the one the run met.
  auto chain = [](const testing_support::RunResult&, CliHarness& h) {
    const std::vector<std::string> sent = Sent(h.emu());
    std::vector<std::string> pages{"GET " + kConnections};
    for (std::string target = kConnections;;) {
      auto reply = nlohmann::json::parse(DirectGet(h.emu(), target));
      std::string next = reply.value("nextPageToken", "");
      if (next.empty()) break;
      target = kConnections + "?pageToken=" + next;
      pages.push_back("GET " + target);
    }
    EXPECT_EQ(sent, pages);
  };
  auto pageSize = [](int size) {
    return [size](CliHarness& h) { h.emu().SetPageSizes({.connections = size}); };
  };
  const std::vector<std::string> list = {"-project", "p", "-action", "list", "-token", T};
  // Another location's connection must not be listed.
  const std::string elsewhere = R"({"name":"projects/p/locations/eu/connections/x"})";
  const std::vector<CliCase> cases = {
      // One page: each connection with its type word, in the service's order.
      {.name = "three kinds",
       .args = list,
       .connections = {elsewhere, Conn("gh", R"("githubConfig":{})"),
                       Conn("gl", R"("gitlabConfig":{"hostUri":"h"})"), Conn("other")},
       .setUp = pageSize(50),
       .out = "Found 3 connections in project p (location: global):\n"
              "1. projects/p/locations/global/connections/gh (Type: GitHub)\n"
              "2. projects/p/locations/global/connections/gl (Type: GitLab)\n"
              "3. projects/p/locations/global/connections/other (Type: Unknown)\n",
       .err = kTokenLines,
       .bearer = T,
       .check = chain},
      // Five connections over pages of two: all listed, numbered on across pages.
      {.name = "three pages",
       .args = list,
       .connections = {elsewhere, Conn("c1", R"("githubConfig":{})"),
                       Conn("c2", R"("gitlabConfig":{})"), Conn("c3"),
                       Conn("c4", R"("githubConfig":{})"), Conn("c5", R"("githubConfig":{})")},
       .setUp = pageSize(2),
       .out = "Found 5 connections in project p (location: global):\n"
              "1. projects/p/locations/global/connections/c1 (Type: GitHub)\n"
              "2. projects/p/locations/global/connections/c2 (Type: GitLab)\n"
              "3. projects/p/locations/global/connections/c3 (Type: Unknown)\n"
              "4. projects/p/locations/global/connections/c4 (Type: GitHub)\n"
              "5. projects/p/locations/global/connections/c5 (Type: GitHub)\n",
       .err = kTokenLines,
       .bearer = T,
       .check = chain},
      // A full last page: the page after it is asked for and is empty.
      {.name = "exact pages",
       .args = list,
       .connections = {elsewhere, Conn("c1", R"("githubConfig":{})"),
                       Conn("c2", R"("githubConfig":{})")},
       .setUp = pageSize(1),
       .out = "Found 2 connections in project p (location: global):\n"
              "1. projects/p/locations/global/connections/c1 (Type: GitHub)\n"
              "2. projects/p/locations/global/connections/c2 (Type: GitHub)\n",
       .err = kTokenLines,
       .bearer = T,
       .check = chain},
      // No connections: only the count line.
      {.name = "empty location",
       .args = list,
       .connections = {elsewhere},
       .setUp = pageSize(50),
       .out = "Found 0 connections in project p (location: global):\n",
       .err = kTokenLines,
       .bearer = T,
       .check = chain},
  };
  for (const CliCase& c : cases) {
    testing_support::RunCase(c, [](CliHarness& h) { h.emu().RequireBearerToken(T); });
  }
}

TEST(ReadActions, FailuresEndTheRunWithoutAReport) {
  const std::string get = "<ts> Failed to get connection: error getting connection: ";
  const std::string list = "<ts> Failed to list connections: error listing connections: ";
  const std::string nope = kConnections + "/nope";
  // On every request, never retried: each request is sent once.
  auto always = [](Fault fault) { return std::move(fault).Times(Fault::kEveryRequest); };
  const std::vector<std::string> getArgs = Get("nope");
  const std::vector<std::string> listArgs = {"-project", "p",    "-action", "list",
                                             "-name",    "nope", "-token",  T};
  // With a fault the connection a get asks for is there: the fault, not its
  // absence, ends the run.
  const std::string stored = Conn("nope", R"("githubConfig":{})");
  const std::vector<CliCase> cases = {
      // No such connection: the service's status and message.
      {.name = "get, not found",
       .args = getArgs,
       .out = "",
       .err = kTokenLines + get +
              "HTTP 404 (NOT_FOUND): connection projects/p/locations/global/connections/nope not "
              "found\n",
       .status = 1,
       .sent = {{"GET " + nope}}},
      // A refusal that is not JSON is quoted as an excerpt.
      {.name = "list, 500 with HTML",
       .args = listArgs,
       .faults = {always(Fault::Respond(500, "<html>upstream gone</html>"))},
       .out = "",
       .err = kTokenLines + list + "HTTP 500: <html>upstream gone</html>\n",
       .status = 1,
       .sent = {{"GET " + kConnections}}},
      // A 401 for a token the service does not take (expired, say).
      {.name = "get, token refused",
       .args = getArgs,
       .connections = {stored},
       .faults = {always(Fault::Respond(401, emulator::ErrorBody(401, "token expired")))},
       .out = "",
       .err = kTokenLines + get +
              "HTTP 401 (UNAUTHENTICATED): token expired; the access token given with -token was "
              "refused: it may have expired or belong to another account\n",
       .status = 1,
       .sent = {{"GET " + nope}}},
      // A success whose body is not JSON.
      {.name = "get, 200 not JSON",
       .args = getArgs,
       .connections = {stored},
       .faults = {always(Fault::NotJson())},
       .out = "",
       .err = kTokenLines + get + "decode reply: the 200 reply is not valid JSON (8 bytes)\n",
       .status = 1,
       .sent = {{"GET " + nope}}},
      // A success cut short: "{half}" is half the size of the untouched reply.
      {.name = "list, 200 truncated",
       .args = listArgs,
       .faults = {always(Fault::TruncatedJson())},
       .out = "",
       .err = kTokenLines + list + "decode reply: the 200 reply is not valid JSON ({half} bytes)\n",
       .status = 1,
       .sent = {{"GET " + kConnections}}},
      // Valid JSON of the wrong shape.
      {.name = "list, connections a string",
       .args = listArgs,
       .faults = {always(Fault::Respond(200, R"({"connections":"gh"})"))},
       .out = "",
       .err = kTokenLines + list + "decode reply: reply.connections is a string, not an array\n",
       .status = 1,
       .sent = {{"GET " + kConnections}}},
      // One bad entry fails the list: nothing of the good one before it is printed.
      {.name = "list, one entry not an object",
       .args = listArgs,
       .faults = {always(Fault::Respond(
           200, R"({"connections":[{"name":"projects/p/locations/global/connections/gh"},7]})"))},
       .out = "",
       .err = kTokenLines + list + "decode reply: connections[1] is a number, not an object\n",
       .status = 1,
       .sent = {{"GET " + kConnections}}},
      // An installation id that is not a number.
      {.name = "get, id not a number",
       .args = getArgs,
       .connections = {stored},
       .faults = {always(
           Fault::Respond(200, R"({"name":"n","githubConfig":{"appInstallationId":"4x"}})"))},
       .out = "",
       .err = kTokenLines + get +
              "decode reply: connection.githubConfig.appInstallationId is not a 64-bit integer\n",
       .status = 1,
       .sent = {{"GET " + nope}}},
      // A service that hands back a token it gave before would be paged for ever.
      {.name = "list, page token repeated",
       .args = listArgs,
       .faults = {always(Fault::Respond(
           200, R"({"connections":[{"name":"projects/p/locations/global/connections/gh"}],)"
                R"("nextPageToken":"again"})"))},
       .out = "",
       .err = kTokenLines + list + "the service sent the page token of an earlier page again\n",
       .status = 1,
       .sent = {{"GET " + kConnections, "GET " + kConnections + "?pageToken=again"}}},
  };
  for (const CliCase& c : cases) {
    CliHarness h;
    ASSERT_TRUE(h.emu().ok()) << h.emu().error();
    h.emu().RequireBearerToken(T);
    ASSERT_TRUE(h.emu().AddConnection(Conn("gh", R"("githubConfig":{"appInstallationId":"42"})")));
    // The listing as it is before any fault: only "gh".
    const std::string half = std::to_string(DirectGet(h.emu(), kConnections).size() / 2);
    testing_support::RunCase(h, c, {{"half", half}});
  }
}

TEST(ReadActions, EndpointOverride) {
  const int closed = testing_support::ClosedPort();
  const std::vector<std::string> list = {"-project", "p", "-action", "list", "-token", T};
  const std::string override = "CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD";
  // After the request comes curl's account of the failure, in its words.
  const std::pair<std::string, std::string> curlWords = {"/connections: ", "\n"};
  const std::vector<CliCase> cases = {
      // A base URL without its trailing slash still gets whole paths.
      {.name = "no trailing slash",
       .args = list,
       .env = {{override, "{emu}"}},
       .out = "Found 0 connections in project p (location: global):\n",
       .err = kTokenLines,
       .errMasks = {curlWords},
       .status = 0,
       .requests = 1},
      // Nothing listens: a transport error naming the request.
      {.name = "closed port",
       .args = list,
       .env = {{override, "http://127.0.0.1:" + std::to_string(closed) + "/"}},
       .out = "",
       .err = kTokenLines +
              "<ts> Failed to list connections: error listing connections: GET http://127.0.0.1:" +
              std::to_string(closed) + "/v2/projects/p/locations/global/connections: <library>\n",
       .errMasks = {curlWords},
       .status = 1,
       .requests = 0},
      // A plain-http endpoint off loopback would carry the token in the clear:
      // refused while the client is built.
      {.name = "plain http off loopback",
       .args = list,
       .env = {{override, "http://example.invalid/"}},
       .out = "",
       .err = kTokenLines +
              "<ts> Failed to create Cloud Build client: failed to create Cloud Build service: the "
              "Cloud Build endpoint in CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD must use https "
              "(or http on a loopback host): http://example.invalid/\n",
       .errMasks = {curlWords},
       .status = 1,
       .requests = 0},
  };
  for (const CliCase& c : cases) testing_support::RunCase(c);
}

TEST(ReadActions, NamesReachTheServiceAsOneSegment) {
  // Each name, sent unencoded, would read "a" (which exists) or another
  // method; encoded it is one segment that names no connection.
  auto row = [](const std::string& name, const std::string& segment) {
    return CliCase{.name = name,
                   .args = Get(name),
                   .out = "",
                   .err = kTokenLines +
                          "<ts> Failed to get connection: error getting connection: HTTP 404 "
                          "(NOT_FOUND): connection projects/p/locations/global/connections/" +
                          name + " not found\n",
                   .status = 1,
                   // The raw request target.
                   .sent = {{"GET " + kConnections + "/" + segment}}};
  };
  const std::vector<CliCase> cases = {
      row("a/b", "a%2Fb"),        // a slash would add a path segment
      row("a?x=1", "a%3Fx%3D1"),  // a question mark would start a query
      row("a#frag", "a%23frag"),  // a hash would start a fragment, never sent
      row("..", "%2E%2E"),        // dot segments would be resolved away
      row("../connections/a", "..%2Fconnections%2Fa"),
      row("a:fetchLinkableRepositories",
          "a%3AfetchLinkableRepositories"),  // a colon would call a method
      row("a b", "a%20b"),                   // a space would end the request line
  };
  CliHarness h;
  ASSERT_TRUE(h.emu().ok()) << h.emu().error();
  h.emu().RequireBearerToken(T);
  ASSERT_TRUE(h.emu().AddConnection(Conn("a", R"("githubConfig":{})")));
  for (const CliCase& c : cases) testing_support::RunCase(h, c);
}

}  // namespace
