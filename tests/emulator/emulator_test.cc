// The emulator as its users see it: HTTP in, Google-shaped JSON out, through
// a real client over loopback.
#include "emulator/emulator.h"

#include "tests/support/crypto.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using emulator::Emulator;
using emulator::Fault;
using nlohmann::json;
using namespace std::chrono_literals;

// The request target of the collection. kConnPrefix is the same place as a resource name, without
// "/v2/" and with a closing slash, so an id can be appended to it directly.
constexpr const char* kParent = "/v2/projects/demo-project/locations/us-central1/connections";
constexpr const char* kConnPrefix = "projects/demo-project/locations/us-central1/connections/";

// Works for plain and TLS emulators alike. Verification is off because the TLS test serves a
// certificate from a CA made for the test, which no system store knows. Each call gives a separate
// client, so a test can have one per thread or change its settings without affecting another.
std::unique_ptr<httplib::Client> clientFor(const Emulator& emu) {
  auto c = std::make_unique<httplib::Client>(emu.url());
  c->set_url_encode(false);  // send targets exactly as written
  c->enable_server_certificate_verification(false);
  return c;
}

// Never throws. The fault tests rely on this: an answer that is cut short or is not JSON comes
// back as is_discarded().
json parse(const std::string& body) { return json::parse(body, nullptr, false); }

// The google.rpc.Status of an error answer, checked for shape.
void expectGoogleError(const httplib::Result& r, int status, const char* statusName) {
  // A fatal failure in a helper returns from the helper only; the calling test carries on with its
  // next line. ASSERT macros also require this function to return void.
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, status) << r->body;
  json body = parse(r->body);
  ASSERT_TRUE(body.is_object()) << r->body;
  // body is mutable, so a missing "error" or "code" is added as null and simply fails to compare.
  EXPECT_EQ(body["error"]["code"], status);
  EXPECT_EQ(body["error"]["status"], statusName);
  EXPECT_TRUE(body["error"]["message"].is_string());
}

// Every test gets a newly started emulator and a client for it, so stored connections, faults,
// page sizes and recorded requests do not leak between tests.
class EmulatorTest : public ::testing::Test {
 protected:
  // The constructor cannot use ASSERT, so a failed start is reported here; a fatal failure in
  // SetUp keeps googletest from running the test body.
  void SetUp() override { ASSERT_TRUE(emu.ok()) << emu.error(); }
  // The id goes into the query exactly as given because the client does not encode, so the caller
  // must escape it.
  httplib::Result Create(const std::string& id, const std::string& body) {
    return client->Post(std::string(kParent) + "?connectionId=" + id, body, "application/json");
  }
  // Stores a connection directly, without an HTTP request. extra is pasted in after the name, so
  // it must start with a comma: Seed("gh", R"(, "githubConfig": {})") gives {"name":
  // ".../connections/gh", "githubConfig": {}}.
  void Seed(const std::string& id, const std::string& extra = "") {
    std::string error;
    ASSERT_TRUE(emu.AddConnection(
        R"({"name": ")" + std::string(kConnPrefix) + id + "\"" + extra + "}", &error))
        << error;
  }

  Emulator emu;
  // Must stay declared after emu: members are initialised in declaration order, and clientFor
  // needs the URL of an emulator that is already running.
  std::unique_ptr<httplib::Client> client = clientFor(emu);
};

// A complete GitLab configuration, with both credentials and the webhook secret. It is used as the
// request and again as the expected answer, so a member added here must be one the emulator gives
// back.
constexpr const char* kGitLabBody = R"({
  "gitlabConfig": {
    "hostUri": "https://gitlab.example.com",
    "webhookSecretSecretVersion": "projects/p/secrets/hook/versions/1",
    "readAuthorizerCredential": {"username": "oauth2", "userTokenSecretVersion": "projects/p/secrets/read/versions/2"},
    "authorizerCredential": {"username": "oauth2", "userTokenSecretVersion": "projects/p/secrets/api/versions/3"}
  },
  "annotations": {"team": "platform"}
})";

TEST_F(EmulatorTest, CreateGetListDelete) {
  // The body names the connection but no provider, and the lookup below expects an empty
  // githubConfig: GitHub is what a connection becomes by default.
  auto gh =
      Create("gh", R"({"name": "projects/demo-project/locations/us-central1/connections/gh"})");
  ASSERT_TRUE(gh);
  EXPECT_EQ(gh->status, 200) << gh->body;
  json op = parse(gh->body);
  EXPECT_TRUE(op["name"].get<std::string>().starts_with(
      "projects/demo-project/locations/us-central1/operations/"));
  // Creation answers with an operation, not with the connection itself; the connection it made is
  // named only in the metadata.
  EXPECT_EQ(op["metadata"]["target"], std::string(kConnPrefix) + "gh");
  ASSERT_EQ(Create("gl", kGitLabBody)->status, 200);

  auto get = client->Get(std::string(kParent) + "/gh");
  ASSERT_TRUE(get);
  ASSERT_EQ(get->status, 200);
  json conn = parse(get->body);
  EXPECT_EQ(conn["name"], std::string(kConnPrefix) + "gh");
  EXPECT_EQ(conn["githubConfig"], json::object());
  EXPECT_EQ(conn["installationState"]["stage"], "PENDING_INSTALL_APP");
  EXPECT_FALSE(conn["installationState"]["actionUri"].get<std::string>().empty());

  json gl = parse(client->Get(std::string(kParent) + "/gl")->body);
  // Compares the whole object, so a GitLab connection is complete from the start and carries no
  // link or message beside its stage.
  EXPECT_EQ(gl["installationState"], json({{"stage", "COMPLETE"}}));
  EXPECT_EQ(gl["annotations"], json({{"team", "platform"}}));
  // Secret version names come back unchanged.
  EXPECT_EQ(gl["gitlabConfig"], parse(kGitLabBody)["gitlabConfig"]);

  json list = parse(client->Get(kParent)->body);
  ASSERT_EQ(list["connections"].size(), 2u);
  EXPECT_EQ(list["connections"][0]["name"], std::string(kConnPrefix) + "gh");
  EXPECT_EQ(list["connections"][1]["name"], std::string(kConnPrefix) + "gl");
  // The last page leaves the member out; an empty string would fail here.
  EXPECT_FALSE(list.contains("nextPageToken"));

  auto del = client->Delete(std::string(kParent) + "/gh");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  EXPECT_EQ(parse(del->body)["metadata"]["verb"], "delete");
  // The delete also answers with an operation, but the connection must be gone by the very next
  // request.
  expectGoogleError(client->Get(std::string(kParent) + "/gh"), 404, "NOT_FOUND");
  EXPECT_EQ(emu.ConnectionNames(), std::vector<std::string>{std::string(kConnPrefix) + "gl"});
}

TEST_F(EmulatorTest, InstallationIdIsADecimalString) {
  // This is 2^53 + 1, the first whole number a double cannot hold. A detour through floating point
  // would give ...992. It is seeded as a JSON number and must be answered as a string with every
  // digit intact.
  Seed("gh", R"(, "githubConfig": {"appInstallationId": 9007199254740993})");
  json conn = parse(client->Get(std::string(kParent) + "/gh")->body);
  EXPECT_EQ(conn["githubConfig"]["appInstallationId"], "9007199254740993");
}

TEST_F(EmulatorTest, RefusalsAreGoogleErrors) {
  // "taken" is there for the duplicate id and "known" for requests that need an existing
  // connection. The count at the end of the test rests on exactly these two.
  Seed("taken");
  Seed("known");
  const std::string parent = kParent;
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    int status;
    const char* statusName;
  };
  // Only the read token's secret is missing. The rest is valid, so nothing else can be the cause
  // of the refusal.
  const std::string gitlabNoReadSecret = R"({"gitlabConfig": {
      "webhookSecretSecretVersion": "projects/p/secrets/hook/versions/1",
      "readAuthorizerCredential": {"username": "oauth2"},
      "authorizerCredential": {"username": "oauth2", "userTokenSecretVersion": "projects/p/secrets/a/versions/1"}}})";
  // Targets go out unencoded, so "%2F", "+" and "%zz" reach the emulator as written; in a query
  // "+" stands for a blank. The unknown member differs from a real one only in the case of one
  // letter. PUT gets 404, the same answer as an unknown route.
  const Case cases[] = {
      {"no connectionId", "POST", parent, "{}", 400, "INVALID_ARGUMENT"},
      {"empty connectionId", "POST", parent + "?connectionId=", "{}", 400, "INVALID_ARGUMENT"},
      {"connectionId with a slash", "POST", parent + "?connectionId=a%2Fb", "{}", 400,
       "INVALID_ARGUMENT"},
      {"connectionId with a blank", "POST", parent + "?connectionId=a+b", "{}", 400,
       "INVALID_ARGUMENT"},
      {"body not JSON", "POST", parent + "?connectionId=x", "{", 400, "INVALID_ARGUMENT"},
      {"unknown member", "POST", parent + "?connectionId=x", R"({"gitLabConfig": {}})", 400,
       "INVALID_ARGUMENT"},
      {"two providers", "POST", parent + "?connectionId=x",
       R"({"githubConfig": {}, "gitlabConfig": {}})", 400, "INVALID_ARGUMENT"},
      {"GitLab without read token", "POST", parent + "?connectionId=x", gitlabNoReadSecret, 400,
       "INVALID_ARGUMENT"},
      {"existing id", "POST", parent + "?connectionId=taken", "{}", 409, "ALREADY_EXISTS"},
      {"get unknown", "GET", parent + "/nope", "", 404, "NOT_FOUND"},
      {"delete unknown", "DELETE", parent + "/nope", "", 404, "NOT_FOUND"},
      {"fetch for unknown", "GET", parent + "/nope:fetchLinkableRepositories", "", 404,
       "NOT_FOUND"},
      {"unknown verb", "GET", parent + "/known:fetchEverything", "", 404, "NOT_FOUND"},
      {"unknown route", "GET", "/v1/projects/p", "", 404, "NOT_FOUND"},
      {"PUT a connection", "PUT", parent + "/known", "{}", 404, "NOT_FOUND"},
      {"bad page token", "GET", parent + "?pageToken=garbage", "", 400, "INVALID_ARGUMENT"},
      {"negative page size", "GET", parent + "/known:fetchLinkableRepositories?pageSize=-1", "",
       400, "INVALID_ARGUMENT"},
      {"empty location", "GET", "/v2/projects/demo-project/locations//connections", "", 400,
       "INVALID_ARGUMENT"},
      // An encoded "/" stays inside its segment: the project is "a/b", not a route.
      {"project with a slash", "GET", "/v2/projects/a%2Fb/locations/l/connections", "", 400,
       "INVALID_ARGUMENT"},
      {"bad escape", "GET", "/v2/projects/a%zz/locations/l/connections", "", 400,
       "INVALID_ARGUMENT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Request req;
    req.method = c.method;
    req.path = c.target;
    req.body = c.body;
    // Without this header a body is refused with 400 for its type, which would hide the 409
    // expected for the existing id.
    if (!c.body.empty()) req.set_header("Content-Type", "application/json");
    expectGoogleError(client->send(req), c.status, c.statusName);
  }
  // Nothing refused was stored.
  EXPECT_EQ(emu.ConnectionNames().size(), 2u);
}

TEST_F(EmulatorTest, EncodedSegmentsAreDecodedForLookup) {
  std::string error;
  ASSERT_TRUE(emu.AddConnection(
      R"({"name": "projects/my project/locations/eu:west/connections/x:y"})", &error))
      << error;
  emu.AddLinkableRepositories("projects/my project/locations/eu:west/connections/x:y",
                              {{"r", "https://h/r.git"}});
  // The stored name holds a real blank and real colons, so this finds it only if each segment is
  // decoded before the lookup.
  auto get = client->Get("/v2/projects/my%20project/locations/eu%3Awest/connections/x%3Ay");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200) << get->body;
  // Two colons with different roles: the encoded one belongs to the id "x:y", the plain one starts
  // the verb. The verb has to be split off before decoding, or the id would be cut at its own
  // colon.
  auto fetch = client->Get(
      "/v2/projects/my%20project/locations/eu%3Awest/connections/x%3Ay:fetchLinkableRepositories");
  ASSERT_TRUE(fetch);
  EXPECT_EQ(parse(fetch->body)["repositories"][0]["name"], "r");
}

TEST_F(EmulatorTest, ListsPageInCreationOrder) {
  // Small sizes make five connections span pages of 2, 2 and 1, and the maximum of 4 is below the
  // count, so the limit itself can be seen.
  emu.SetPageSizes({.connections = 2, .repositories = 3, .maximum = 4});
  for (const char* id : {"c1", "c2", "c3", "c4", "c5"}) Seed(id);
  // next says only whether a token is expected; its text is never compared with the real one.
  struct Page {
    std::string query;
    std::vector<std::string> ids;
    std::string next;
  };
  // Tokens are opaque: each page follows the token of the one before.
  const Page pages[] = {{"", {"c1", "c2"}, "next"},
                        {"", {"c3", "c4"}, "next"},
                        {"", {"c5"}, ""},
                        {"?pageSize=100", {"c1", "c2", "c3", "c4"}, "next"}};  // cut to the maximum
  // Carries the token from one page to the next. The third page ends the list and leaves it empty,
  // so the fourth entry starts over with its own query: 100 is cut to 4, which leaves c5 for
  // another page and therefore a token.
  std::string next;
  for (const Page& p : pages) {
    SCOPED_TRACE("query " + p.query);
    std::string query = p.query;
    // A token replaces the entry's query entirely, so the page size falls back to the default of
    // 2.
    if (!next.empty()) query = "?pageToken=" + next;
    json page = parse(client->Get(std::string(kParent) + query)->body);
    std::vector<std::string> ids;
    // Cuts the common prefix so that only ids are compared, in the order they were listed.
    for (const json& c : page["connections"])
      ids.push_back(c["name"].get<std::string>().substr(strlen(kConnPrefix)));
    EXPECT_EQ(ids, p.ids);
    next = page.value("nextPageToken", "");
    EXPECT_EQ(next.empty(), p.next.empty());
  }
  // Google leaves out an empty list.
  EXPECT_EQ(parse(client->Get("/v2/projects/other/locations/l/connections")->body), json::object());

  const std::string conn = std::string(kConnPrefix) + "c1";
  // Four generated repositories and one added by hand make five, so pages of 3 and 2. The
  // hand-added one comes last, which shows that adding keeps what was generated.
  emu.GenerateLinkableRepositories(conn, 4);
  emu.AddLinkableRepositories(conn, {{"last", "https://example.com/last.git"}});
  std::vector<std::string> names;
  std::string token;
  int requests = 0;
  // The limit of 10 ends the loop if tokens never stop; the count of 2 below then fails instead of
  // the test hanging.
  do {
    std::string target = std::string(kParent) + "/c1:fetchLinkableRepositories?pageSize=3";
    if (!token.empty()) target += "&pageToken=" + token;
    json page = parse(client->Get(target)->body);
    for (const json& r : page["repositories"]) names.push_back(r["name"]);
    token = page.value("nextPageToken", "");
    ++requests;
  } while (!token.empty() && requests < 10);
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(names, (std::vector<std::string>{
                       conn + "/repositories/repo-1", conn + "/repositories/repo-2",
                       conn + "/repositories/repo-3", conn + "/repositories/repo-4", "last"}));
  json first =
      parse(client->Get(std::string(kParent) + "/c1:fetchLinkableRepositories?pageSize=3")->body);
  // The token alone carries the position: the first page took three repositories, so this one must
  // start at repo-4.
  json second = parse(client
                          ->Get(std::string(kParent) + "/c1:fetchLinkableRepositories?pageToken=" +
                                first["nextPageToken"].get<std::string>())
                          ->body);
  EXPECT_EQ(second["repositories"][0]["remoteUri"], "https://github.com/demo-org/repo-4.git");

  // A connection with nothing to link answers an empty object.
  EXPECT_EQ(parse(client->Get(std::string(kParent) + "/c2:fetchLinkableRepositories")->body),
            json::object());
}

TEST_F(EmulatorTest, BearerTokenIsRequiredWhenSet) {
  Seed("gh");
  // From here on each API request needs this token. The metadata path at the end is answered
  // without it, but asks for its own header instead.
  emu.RequireBearerToken("canary-token-5e1f");
  const std::string target = std::string(kParent) + "/gh";
  expectGoogleError(client->Get(target), 401, "UNAUTHENTICATED");
  auto wrong = client->Get(target, {{"Authorization", "Bearer wrong-token-77"}});
  // A wrong token gets the same status as a missing one.
  expectGoogleError(wrong, 401, "UNAUTHENTICATED");
  EXPECT_EQ(wrong->body.find("wrong-token-77"), std::string::npos)
      << "a refusal must not echo the token";
  EXPECT_EQ(client->Get(target, {{"Authorization", "Bearer canary-token-5e1f"}})->status, 200);
  // Only the API is guarded.
  EXPECT_EQ(client
                ->Get("/computeMetadata/v1/instance/service-accounts/default/token",
                      {{"Metadata-Flavor", "Google"}})
                ->status,
            200);
}

TEST_F(EmulatorTest, RecordsRequestsAsSent) {
  // Needed for the comparison of remote ports below: without keep-alive each request would open a
  // connection of its own.
  client->set_keep_alive(true);
  // Only an answer is required, whatever its status. The project decodes to "a/b", which the
  // emulator refuses, and a refused request must still be recorded.
  ASSERT_TRUE(client->Post("/v2/projects/a%2Fb/locations/l/connections?connectionId=x&pageSize=5",
                           "{\"k\":1}", "application/json"));
  ASSERT_TRUE(client->Get(std::string(kParent) + "?pageToken=t%2B1+2", {{"X-Test", "yes"}}));
  auto recorded = emu.requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].method, "POST");
  // Path and query are kept undecoded, so "%2F" can still be told from a real slash.
  EXPECT_EQ(recorded[0].path, "/v2/projects/a%2Fb/locations/l/connections");
  EXPECT_EQ(recorded[0].query, "connectionId=x&pageSize=5");
  EXPECT_EQ(recorded[0].body, "{\"k\":1}");
  // The name is looked up in lower case although the client sent Content-Type, so header lookup
  // ignores case.
  EXPECT_EQ(recorded[0].Header("content-type"), "application/json");
  // QueryParam decodes what the record keeps raw: in "t%2B1+2" the escape becomes "+" and the
  // plain "+" becomes a blank.
  EXPECT_EQ(recorded[1].QueryParam("pageToken"), "t+1 2");
  // A missing parameter gives nullopt, while a missing header gives an empty string.
  EXPECT_EQ(recorded[1].QueryParam("pageSize"), std::nullopt);
  EXPECT_EQ(recorded[1].Header("x-test"), "yes");
  EXPECT_EQ(recorded[1].Header("REMOTE_PORT"), "") << "only headers the client sent";
  // One kept-alive connection served both.
  EXPECT_EQ(recorded[0].remotePort, recorded[1].remotePort);
  emu.ClearRequests();
  EXPECT_TRUE(emu.requests().empty());
}

TEST_F(EmulatorTest, FaultsAnswerInsteadOfTheService) {
  Seed("gh");
  const std::string target = std::string(kParent) + "/gh";
  // Taken before any fault is set, as the yardstick for the answers that follow.
  const std::string normal = client->Get(target)->body;

  // Faults are tried in the order added. The first request is for another path, passes this one
  // over and uses up the next fault. The two requests for gh then spend both uses here, and the
  // third finds no fault left.
  emu.AddFault(Fault::Respond(503).On("/gh").Times(2));
  emu.AddFault(Fault::Respond(200, R"({"custom":1})"));
  EXPECT_EQ(client->Get("/v2/projects/p/locations/l/connections")->body, R"({"custom":1})")
      << "a request that does not match the first fault takes the next";
  expectGoogleError(client->Get(target), 503, "UNAVAILABLE");
  expectGoogleError(client->Get(target), 503, "UNAVAILABLE");
  EXPECT_EQ(client->Get(target)->body, normal) << "both uses are spent";

  // Without Times a fault serves one request, so each block here adds its own and leaves nothing
  // behind for the next.
  emu.AddFault(Fault::NotJson());
  auto notJson = client->Get(target);
  EXPECT_EQ(notJson->status, 200);
  EXPECT_TRUE(parse(notJson->body).is_discarded());

  emu.AddFault(Fault::TruncatedJson());
  auto cut = client->Get(target);
  EXPECT_EQ(cut->status, 200);
  EXPECT_FALSE(cut->body.empty());
  // The cut body must be a non-empty beginning of the real answer, not some other broken text.
  // That works because the same request gives the same body each time.
  EXPECT_TRUE(normal.starts_with(cut->body));
  EXPECT_TRUE(parse(cut->body).is_discarded());

  emu.AddFault(Fault::CloseConnection());
  auto closed = client->Get(target);
  EXPECT_FALSE(closed);
  // A read error, not a connection error: the request was accepted and sent, and the connection
  // ended before an answer came.
  EXPECT_EQ(closed.error(), httplib::Error::Read);

  // This one is not used up by requests, so it has to be cleared before normal answers return.
  emu.AddFault(Fault::Respond(500).Times(Fault::kEveryRequest));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client->Get(target)->status, 500);
  emu.ClearFaults();
  EXPECT_EQ(client->Get(target)->status, 200);
}

TEST_F(EmulatorTest, HeldRequestWaitsForRelease) {
  Seed("gh");
  emu.AddFault(Fault::Hold());
  // Written by the caller thread and read only after join(), so it needs no lock or atomic.
  int status = 0;
  std::thread caller([&] {
    // The thread makes its own client instead of sharing the fixture's.
    auto c = clientFor(emu);
    auto r = c->Get(std::string(kParent) + "/gh");
    status = r ? r->status : -1;
  });
  // Waits until the request has really arrived and is held, so that the release below has
  // something to act on. The 30 seconds only bound a failure.
  ASSERT_TRUE(emu.WaitForHeld(1, 30s));
  emu.ReleaseHeld();
  caller.join();
  EXPECT_EQ(status, 200) << "a released request gets its normal answer";
}

TEST(EmulatorLifetime, StopsWhileRequestsAreHeldOrConnectionsIdle) {
  // Held by pointer so that the test can choose the moment of destruction, which is what it
  // checks.
  auto emu = std::make_unique<Emulator>();
  ASSERT_TRUE(emu->ok()) << emu->error();
  // Lives to the end of the test, so its connection is still open on the client's side while the
  // emulator is destroyed.
  auto idle = clientFor(*emu);
  idle->set_keep_alive(true);
  ASSERT_TRUE(idle->Get("/v2/projects/p/locations/l/connections"));  // its connection stays open

  emu->AddFault(Fault::Hold());
  // The URL is copied into the thread, because the emulator may be gone while the thread is still
  // running.
  std::thread caller([url = emu->url()] {
    httplib::Client c(url);
    (void)c.Get("/v2/projects/p/locations/l/connections");  // answered or cut off: either is fine
  });
  ASSERT_TRUE(emu->WaitForHeld(1, 30s));
  emu.reset();  // must return without a release, with a kept-alive connection open
  caller.join();
}

TEST_F(EmulatorTest, EndlessPagesKeepIssuingTokens) {
  Seed("gh");
  // One repository and a page size of 1: the first page carries all there is, and the later ones
  // exist only because of the endless setting.
  emu.GenerateLinkableRepositories(std::string(kConnPrefix) + "gh", 1);
  emu.SetEndlessRepositoryPages(true);
  std::string token;
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    std::string target = std::string(kParent) + "/gh:fetchLinkableRepositories?pageSize=1";
    if (!token.empty()) target += "&pageToken=" + token;
    json page = parse(client->Get(target)->body);
    token = page.value("nextPageToken", "");
    ASSERT_FALSE(token.empty());
    seen.push_back(token);
    // Later pages leave the list out but still carry a token. A client that stops at the first
    // page without repositories would behave differently from one that follows tokens.
    EXPECT_EQ(page.contains("repositories"), i == 0);
  }
  // Sorted first because std::unique finds only neighbouring duplicates; a token seen on pages 1
  // and 3 would otherwise slip through.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "every page has a new token";
}

TEST_F(EmulatorTest, MetadataServerWantsItsHeader) {
  // The second argument is the lifetime reported as expires_in. The token endpoint tests leave it
  // out and get 3599.
  emu.SetIssuedToken("meta-token", 1234);
  const char* path = "/computeMetadata/v1/instance/service-accounts/default/token";
  // The same path without the header is refused, so a plain GET cannot fetch a token.
  EXPECT_EQ(client->Get(path)->status, 403);
  auto r = client->Get(path, {{"Metadata-Flavor", "Google"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The header is expected on the answer as well as on the request.
  EXPECT_EQ(r->get_header_value("Metadata-Flavor"), "Google");
  EXPECT_EQ(parse(r->body),
            json({{"access_token", "meta-token"}, {"expires_in", 1234}, {"token_type", "Bearer"}}));
}

// --- the token endpoint ----------------------------------------------------------

std::string jwt(EVP_PKEY* key, const json& header, const json& claims) {
  using testing_support::Base64Url;
  // The signature covers exactly these encoded bytes, including the dot. It is RS256 whatever
  // "alg" in the header says, which is how the HS256 case gets a mismatched label on a real RSA
  // signature.
  std::string input = Base64Url(header.dump()) + "." + Base64Url(claims.dump());
  return input + "." + Base64Url(testing_support::SignRs256(key, input));
}

// Adds a registered service account and a known token to the emulator. Keys are shared by the
// whole suite, while the emulator, and with it the list of grants, is new for each test.
class TokenEndpointTest : public EmulatorTest {
 protected:
  // Key generation is the slow part; the keys never change between tests.
  static void SetUpTestSuite() {
    // A failure here would leave a null key, which SetUp checks before each test uses it.
    key = testing_support::NewRsaKey();
    other = testing_support::NewRsaKey();
  }
  static void TearDownTestSuite() {
    key.reset();
    other.reset();
  }
  void SetUp() override {
    // This override replaces the base version, so the start-up check has to be called explicitly.
    EmulatorTest::SetUp();
    ASSERT_TRUE(key && other);
    // header() and claims() must agree with this entry: "kid" with the key id and "iss" with the
    // address. Only the public half is handed over; the tests sign with the private one.
    emu.AcceptServiceAccount({"robot@demo.iam.gserviceaccount.com", "key-1",
                              testing_support::PublicKeyPem(key.get()), ""});
    emu.SetIssuedToken("issued-token-3c9a");
  }
  // The form is sent as given, so values must already be encoded. An assertion needs no escaping,
  // as base64url and dots are legal in a form.
  httplib::Result Grant(const std::string& form) {
    return client->Post("/token", form, "application/x-www-form-urlencoded");
  }
  json header() const { return {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "key-1"}}; }
  // Together with header() this describes an assertion that is granted; the refusal cases start
  // from it and spoil one thing. "aud" depends on the port, so it is built on each call. The times
  // are fixed and long past yet still accepted: what counts is the difference of 3600 seconds, not
  // the clock.
  json claims() const {
    return {{"iss", "robot@demo.iam.gserviceaccount.com"},
            {"scope", "https://www.googleapis.com/auth/cloud-platform"},
            {"aud", emu.tokenUrl()},
            {"iat", 1700000000},
            {"exp", 1700003600}};
  }
  // The grant type is percent-encoded; decoded it reads
  // urn:ietf:params:oauth:grant-type:jwt-bearer.
  static std::string form(const std::string& assertion) {
    return "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" +
           assertion;
  }

  inline static platform::PkeyPtr key, other;
};

TEST_F(TokenEndpointTest, GrantsAValidServiceAccountAssertion) {
  auto r = Grant(form(jwt(key.get(), header(), claims())));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // The whole object is compared, so an additional member would fail too.
  EXPECT_EQ(parse(r->body), json({{"access_token", "issued-token-3c9a"},
                                  {"token_type", "Bearer"},
                                  {"expires_in", 3599}}));
  auto grants = emu.tokenGrants();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_TRUE(grants[0].granted);
  EXPECT_TRUE(grants[0].signatureValid);
  // The record holds the decoded JSON text of both parts, compared as JSON so that member order
  // and spacing do not matter.
  EXPECT_EQ(parse(grants[0].jwtClaims), claims());
  EXPECT_EQ(parse(grants[0].jwtHeader), header());
}

TEST_F(TokenEndpointTest, RefusesBadAssertions) {
  struct Case {
    const char* name;
    std::string assertion;
  };
  // Takes the object by value, so each case gets its own copy with one member replaced. The result
  // is signed afterwards, which keeps the signature valid and leaves the changed member as the
  // only reason to refuse.
  auto with = [](json j, const char* k, json v) {
    j[k] = std::move(v);
    return j;
  };
  std::string padded = jwt(key.get(), header(), claims());
  // The "=" lands at the end of the header part, just before the first dot, and is added after
  // signing. JWT parts are base64url without padding.
  padded.insert(padded.find('.'), "=");
  // The lifetime case misses by one second: 1700003601 - 1700000000 = 3601. In the iat case the
  // number is right but is sent as a string.
  const Case cases[] = {
      {"signed by another key", jwt(other.get(), header(), claims())},
      {"alg HS256", jwt(key.get(), with(header(), "alg", "HS256"), claims())},
      {"other kid", jwt(key.get(), with(header(), "kid", "key-2"), claims())},
      {"other issuer", jwt(key.get(), header(), with(claims(), "iss", "someone@else"))},
      {"narrower scope",
       jwt(key.get(), header(),
           with(claims(), "scope", "https://www.googleapis.com/auth/devstorage"))},
      {"other audience",
       jwt(key.get(), header(), with(claims(), "aud", "https://oauth2.googleapis.com/token"))},
      {"lifetime not an hour", jwt(key.get(), header(), with(claims(), "exp", 1700003601))},
      {"iat as a string", jwt(key.get(), header(), with(claims(), "iat", "1700000000"))},
      {"padded base64", padded},
      {"two parts", "abc.def"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Grant(form(c.assertion));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    json body = parse(r->body);
    // Here "error" is a plain string, as OAuth defines it, not the object the API uses, so
    // expectGoogleError cannot be used on these answers.
    EXPECT_EQ(body["error"], "invalid_grant");
    EXPECT_FALSE(body["error_description"].get<std::string>().empty());
    // Refused requests are recorded as well, even one whose assertion has only two parts. The
    // assertion guards back(), which is undefined on an empty vector.
    ASSERT_FALSE(emu.tokenGrants().empty());
    EXPECT_FALSE(emu.tokenGrants().back().granted);
  }
}

TEST_F(TokenEndpointTest, RefreshGrantChecksEveryValue) {
  // With this user registered all three values are compared. Each "wrong" case below changes one
  // of them and keeps the other two right.
  emu.AcceptAuthorizedUser({"client-1.apps", "secret-canary-81", "refresh-canary-42"});
  struct Case {
    const char* name;
    std::string form;
    int status;
    const char* error;
  };
  // Three different errors: a value that does not match is invalid_grant, a grant type the
  // endpoint does not know is unsupported_grant_type, and a missing one is invalid_request.
  const Case cases[] = {
      {"all match",
       "grant_type=refresh_token&client_id=client-1.apps&client_secret=secret-canary-81&refresh_"
       "token=refresh-canary-42",
       200, ""},
      {"wrong secret",
       "grant_type=refresh_token&client_id=client-1.apps&client_secret=nope-9&refresh_token="
       "refresh-canary-42",
       400, "invalid_grant"},
      {"wrong refresh token",
       "grant_type=refresh_token&client_id=client-1.apps&client_secret=secret-canary-81&refresh_"
       "token=nope-9",
       400, "invalid_grant"},
      {"wrong client",
       "grant_type=refresh_token&client_id=other&client_secret=secret-canary-81&refresh_token="
       "refresh-canary-42",
       400, "invalid_grant"},
      {"unknown grant", "grant_type=password&username=u", 400, "unsupported_grant_type"},
      {"no grant type", "client_id=client-1.apps", 400, "invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Grant(c.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status != 200) {
      EXPECT_EQ(parse(r->body)["error"], c.error);
      // Covers both directions: the registered values must not leak out, and "nope-9", the wrong
      // value sent by the client, must not be repeated.
      for (const char* secret : {"secret-canary-81", "refresh-canary-42", "nope-9"}) {
        EXPECT_EQ(r->body.find(secret), std::string::npos) << "a refusal must not echo " << secret;
      }
    }
  }
  // Entry 0 belongs to the first case of the table, so "all match" should stay first.
  EXPECT_EQ(emu.tokenGrants()[0].clientId, "client-1.apps");

  auto asJson = client->Post("/token", R"({"grant_type": "refresh_token"})", "application/json");
  ASSERT_TRUE(asJson);
  EXPECT_EQ(asJson->status, 400) << "the endpoint takes form bodies only";
}

// A client that accepts any encoding gets compressed replies by default and
// the JSON as it is when compression is off.
TEST(EmulatorCompression, CompressesOnlyWhenAllowed) {
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "compressing" : "not compressing");
    emulator::Options options;
    options.compressReplies = compress;
    Emulator emu(options);
    ASSERT_TRUE(emu.ok()) << emu.error();
    auto c = clientFor(emu);
    // Keeps the client from unpacking the answer, so the test sees it as it was sent.
    c->set_decompress(false);
    auto r = c->Get(kParent, {{"Accept-Encoding", "br, gzip, deflate"}});
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    // Any of the offered encodings will do; only whether one was applied is compared with the
    // option.
    EXPECT_EQ(r->has_header("Content-Encoding"), compress)
        << r->get_header_value("Content-Encoding");
    // The body is read only here, because with decompression off a compressed one would not parse.
    if (!compress) {
      EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=UTF-8");
      EXPECT_TRUE(parse(r->body).is_object()) << r->body;
    }
  }
}

// --- seeds, TLS and the executable ---------------------------------------------

TEST(EmulatorSeed, DemoSeedListsOverTwoPages) {
  Emulator emu;
  std::string error;
  ASSERT_TRUE(emu.LoadSeed(Emulator::DemoSeed(), &error)) << error;
  auto client = clientFor(emu);
  json list = parse(client->Get("/v2/projects/demo-project/locations/global/connections")->body);
  ASSERT_EQ(list["connections"].size(), 3u);
  EXPECT_EQ(list["connections"][2]["annotations"].size(), 2u);
  const std::string fetch =
      "/v2/projects/demo-project/locations/global/connections/"
      "gitlab-main:fetchLinkableRepositories?pageSize=100";
  // A page size of 100 is far above the seven repositories, so a second page appears only because
  // the emulator's own maximum is smaller.
  json first = parse(client->Get(fetch)->body);
  ASSERT_TRUE(first.contains("nextPageToken"));
  json second =
      parse(client->Get(fetch + "&pageToken=" + first["nextPageToken"].get<std::string>())->body);
  // Only the sum is fixed, so the split between the two pages may change with the seed's page
  // sizes.
  EXPECT_EQ(first["repositories"].size() + second["repositories"].size(), 7u);
  EXPECT_FALSE(second.contains("nextPageToken"));
}

TEST(EmulatorSeed, RefusesMalformedSeeds) {
  // All of these are valid JSON, each with one defect: a list at the top, a misspelled member, no
  // name, a name without a location, a malformed reference, a count given as a string, and a page
  // size of zero.
  const char* seeds[] = {
      "[]",
      R"({"connection": []})",
      R"({"connections": [{"githubConfig": {}}]})",
      R"({"connections": [{"name": "projects/p/connections/x"}]})",
      R"({"linkableRepositories": [{"connection": "nope"}]})",
      R"({"linkableRepositories": [{"connection": "projects/p/locations/l/connections/c", "generate": {"count": "3"}}]})",
      R"({"pageSizes": {"connections": 0}})",
  };
  for (const char* seed : seeds) {
    SCOPED_TRACE(seed);
    // A new emulator for each seed, so that nothing an earlier one may have left can affect the
    // next.
    Emulator emu;
    std::string error;
    EXPECT_FALSE(emu.LoadSeed(seed, &error));
    EXPECT_FALSE(error.empty());
  }
  Emulator emu;
  std::string error;
  EXPECT_FALSE(emu.LoadSeed(R"({"connections": [{"name": "projects/p/locations/l/connections/c",
                                "githubConfig": {"appInstalationId": "1"}}]})",
                            &error));
  // The message must quote the misspelled member, so the user can find the typo in a long seed.
  EXPECT_NE(error.find("\"appInstalationId\""), std::string::npos) << error;
}

TEST(EmulatorSeed, ConnectionsWaitingForTheUserCarryTheirLink) {
  Emulator emu;
  std::string error;
  ASSERT_TRUE(emu.LoadSeed(R"({"connections": [
      {"name": "projects/p/locations/l/connections/oauth", "githubConfig": {},
       "installationState": {"stage": "PENDING_USER_OAUTH"}},
      {"name": "projects/p/locations/l/connections/own", "githubConfig": {},
       "installationState": {"stage": "PENDING_INSTALL_APP", "actionUri": "https://h/x"}}]})",
                           &error))
      << error;
  // This one was seeded with a stage alone, so both the link and the message must have been filled
  // in by the emulator.
  json oauth = parse(*emu.ConnectionJson("projects/p/locations/l/connections/oauth"));
  EXPECT_TRUE(oauth["installationState"]["actionUri"].get<std::string>().starts_with("https://"));
  EXPECT_FALSE(oauth["installationState"]["message"].get<std::string>().empty());
  json own = parse(*emu.ConnectionJson("projects/p/locations/l/connections/own"));
  EXPECT_EQ(own["installationState"]["actionUri"], "https://h/x") << "a seeded link stays";
}

TEST(EmulatorLifetime, RefusesAPortInUse) {
  Emulator first;
  ASSERT_TRUE(first.ok()) << first.error();
  // first is still in scope and listening. The constructor does not throw on failure; the reason
  // is read through ok() and error().
  Emulator second({.port = first.port()});
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                                ": Address already in use");
}

TEST(EmulatorTls, ServesHttpsWithAGivenCertificate) {
  auto certs = testing_support::MakeTestCerts();
  ASSERT_TRUE(certs) << certs.error().message();

  testing_support::TempDir dir;
  // Port 0 lets the system pick a free port, and url() reports the one chosen.
  Emulator emu({.port = 0,
                .tlsCertFile = dir.Write("cert.pem", certs->certPem),
                .tlsKeyFile = dir.Write("key.pem", certs->keyPem),
                .holdLimit = 30s});
  ASSERT_TRUE(emu.ok()) << emu.error();
  EXPECT_TRUE(emu.url().starts_with("https://127.0.0.1:"));
  auto r = clientFor(emu)->Get("/v2/projects/p/locations/l/connections");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);

  // key.pem exists from the emulator above, so the missing certificate is the only thing wrong.
  Emulator broken({.port = 0,
                   .tlsCertFile = dir.path() + "/missing.pem",
                   .tlsKeyFile = dir.path() + "/key.pem",
                   .holdLimit = 30s});
  EXPECT_FALSE(broken.ok());
}

TEST(EmulatorBinary, RejectsBadFlags) {
  testing_support::TempDir home;
  auto env = testing_support::CleanEnv(home.path());
  // The first element spells out its type so that the braced list can be deduced; the others
  // follow it. The flags stand for an address other than loopback, a port above 65535, a
  // certificate without its key, and an unknown flag.
  for (std::vector<std::string> args : {std::vector<std::string>{"--host", "0.0.0.0"},
                                        {"--port", "70000"},
                                        {"--tls-cert", "c.pem"},
                                        {"--bogus"}}) {
    SCOPED_TRACE(args[0]);
    auto run = testing_support::RunBinary(CW_EMULATOR_BINARY, args, env);
    EXPECT_EQ(run.status, 2);
    // Errors go to standard error only, so a script reading the "listening on" line from standard
    // output is not misled.
    EXPECT_EQ(run.out, "");
    if (args[0] == "--bogus") {
      EXPECT_TRUE(run.err.starts_with("connwright-emulator: unknown flag: --bogus\n")) << run.err;
    }
  }
  EXPECT_EQ(testing_support::RunBinary(CW_EMULATOR_BINARY, {"--help"}, env).status, 0);
}

TEST(EmulatorBinary, ServesUntilTerminated) {
  testing_support::TempDir dir;
  std::string state = dir.path() + "/state.json";
  auto child = testing_support::SpawnBinary(CW_EMULATOR_BINARY,
                                            {"--demo", "--token", "tok", "--new-state", state}, {});
  // Reading this line is also the wait for start-up; the requests below are sent without a retry.
  const std::string line = child->ReadOutLine();
  ASSERT_TRUE(line.starts_with("listening on http://127.0.0.1:")) << line;
  // "listening on REST_URL (REST) and GRPC_URL (gRPC)"
  std::istringstream words(line);
  std::string rest, grpc;
  // Extraction splits at blanks: the third word is the REST URL, then "(REST)" and "and" are read
  // over before the gRPC URL. The comparison below rebuilds the line, which checks the words
  // skipped here.
  words >> rest >> rest >> rest >> grpc >> grpc >> grpc;
  EXPECT_EQ(line, "listening on " + rest + " (REST) and " + grpc + " (gRPC)");
  ASSERT_TRUE(grpc.starts_with("http://127.0.0.1:")) << line;
  httplib::Client client(rest);
  auto r = client.Get("/v2/projects/demo-project/locations/global/connections/github-main",
                      {{"Authorization", "Bearer tok"}});
  EXPECT_TRUE(r && r->status == 200);
  // Created last, so it is the final entry of the saved connections, where back() looks for it.
  auto made = client.Post("/v2/projects/demo-project/locations/global/connections?connectionId=new",
                          {{"Authorization", "Bearer tok"}}, "{}", "application/json");
  EXPECT_TRUE(made && made->status == 200);

  // The installation walk without curl.
  auto advance =
      testing_support::RunBinary(CW_EMULATOR_BINARY,
                                 {"advance", "--port", rest.substr(rest.rfind(':') + 1),
                                  "projects/demo-project/locations/global/connections/new"},
                                 testing_support::CleanEnv(dir.path()));
  EXPECT_EQ(advance.status, 0) << advance.err;
  EXPECT_EQ(advance.out, "projects/demo-project/locations/global/connections/new: COMPLETE\n");

  kill(child->pid(), SIGTERM);
  // Killed (by its PID) and reaped by the destructor if it does not end.
  if (!testing_support::WaitUntil([&] { return child->HasExited(); })) {
    FAIL() << "the emulator did not end after SIGTERM";
  }
  const auto ended = child->Wait();
  // signal must be 0 as well: the program has to handle SIGTERM and exit by itself, not be ended
  // by it.
  ASSERT_TRUE(ended.signal == 0 && ended.status == 0) << ended.status << "\n" << ended.err;
  // Read after the process has ended, when it can no longer be writing the file.
  json saved = parse(testing_support::ReadWholeFile(state));
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["connections"].back()["name"],
            "projects/demo-project/locations/global/connections/new");
  // A new connection starts out pending, so COMPLETE shows that the change made by advance was
  // saved too.
  EXPECT_EQ(saved["connections"].back()["installationState"]["stage"], "COMPLETE");
}

}  // namespace
