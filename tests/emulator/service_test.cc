// The repository-manager surface of the emulator over HTTP: operations,
// patches, repositories, access policies, the installation walk, refusals,
// and the state kept in a file.
#include "emulator/emulator.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using emulator::Emulator;
using nlohmann::json;
using namespace std::chrono_literals;

// Resource names carry no leading slash and no API version. Call() adds "/v2/" to them, and the
// state file tests, which use their own clients, spell that prefix out. kGh must stay kLocation
// plus "/connections/gh", because the tests create that connection with connectionId=gh under
// kLocation and then read it back through kGh.
constexpr const char* kLocation = "projects/proj-p/locations/global";
constexpr const char* kGh = "projects/proj-p/locations/global/connections/gh";

// With exceptions switched off, a body that is not JSON becomes a discarded value instead of a
// throw.
json parse(const std::string& body) { return json::parse(body, nullptr, false); }

// GoogleTest builds a new fixture object for each test, so every test starts with its own emulator
// and nothing made in one test is visible in another. Most tests drive the emulator through Call()
// or Ok() over HTTP and use the emulator object directly for steps such as advancing an
// installation or demanding a token.
class ServiceTest : public ::testing::Test {
 protected:
  // The options pass through the constructor because the emulator is a plain member, built before
  // SetUp() runs. A derived fixture changes them by handing its own set to this constructor.
  explicit ServiceTest(emulator::Options options = {}) : emu(std::move(options)) {}
  // The check for a running emulator sits here and not in the constructor because a fatal
  // assertion returns from its function, which a constructor does not allow. When SetUp() fails
  // fatally, GoogleTest skips the test body, so no test uses a client that was never made.
  void SetUp() override {
    ASSERT_TRUE(emu.ok()) << emu.error();
    client = std::make_unique<httplib::Client>(emu.url());
    // The tests write their own escapes, such as %22 for a quote and + for a space in a filter, so
    // the client has to send each path as it stands. Encoding by the client could turn that + into
    // a literal plus sign and change the filter's meaning.
    client->set_url_encode(false);
  }

  // Sends one request; the status and the parsed body.
  std::pair<int, json> Call(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    httplib::Request req;
    req.method = method;
    // A resource name gets the API prefix, so kGh becomes "/v2/projects/proj-p/...". A path that
    // already starts with a slash goes out unchanged, which is how the installation test reaches
    // "/emulator/v1/".
    req.path = path.starts_with("/") ? path : "/v2/" + path;
    req.body = body;
    if (!body.empty()) req.set_header("Content-Type", "application/json");
    auto r = client->send(req);
    // A transport failure gives -1, which equals no HTTP status, so the caller's status check
    // fails instead of the null result being dereferenced.
    if (!r) return {-1, json()};
    return {r->status, parse(r->body)};
  }
  // The status check is a non-fatal EXPECT because a fatal one cannot be used in a function that
  // returns a value. After a failure the caller still receives the error body and carries on, so
  // one wrong status can bring further failures after it in the same test.
  json Ok(const std::string& method, const std::string& path, const std::string& body = "") {
    auto [status, answer] = Call(method, path, body);
    EXPECT_EQ(status, 200) << method << " " << path << ": " << answer.dump();
    return answer;
  }
  // A GitHub connection with its installation complete, and repositories under it.
  void InstalledGitHub() {
    Ok("POST", std::string(kLocation) + "/connections?connectionId=gh", "{}");
    // One step is enough here, since a new connection starts at PENDING_INSTALL_APP and the next
    // stage is COMPLETE. The step matters because creating a repository under a connection that is
    // still pending is refused with FAILED_PRECONDITION.
    auto advanced = emu.AdvanceInstallation(kGh);
    ASSERT_TRUE(advanced) << advanced.error();
  }

  // Members are destroyed in reverse order, so declaring the emulator first means the client goes
  // away before the server it talks to.
  Emulator emu;
  std::unique_ptr<httplib::Client> client;
};

// With the default options an operation is already done in the answer that creates it, so the
// response can be checked without polling.
TEST_F(ServiceTest, OperationsCarryTheirResourceAndStayReadable) {
  json op = Ok("POST", std::string(kLocation) + "/connections?connectionId=gh", "{}");
  EXPECT_EQ(op["done"], true);
  EXPECT_EQ(op["response"]["@type"],
            "type.googleapis.com/google.devtools.cloudbuild.v2.Connection");
  EXPECT_EQ(op["response"]["name"], kGh);
  EXPECT_TRUE(op["metadata"].contains("endTime"));
  EXPECT_EQ(Ok("GET", op["name"]), op) << "an operation reads back as it was answered";

  json del = Ok("DELETE", kGh);
  EXPECT_EQ(del["response"], json({{"@type", "type.googleapis.com/google.protobuf.Empty"}}));
  // Each operation has its own name, even when two of them concern the same connection, so the
  // creation stays distinct from the deletion.
  EXPECT_NE(del["name"], op["name"]);
  EXPECT_EQ(Call("GET", std::string(kLocation) + "/operations/operation-99").first, 404);
  // Cancelling an operation that is done changes nothing.
  EXPECT_EQ(Ok("POST", del["name"].get<std::string>() + ":cancel", "{}"), json::object());
  // The whole operation is compared, so a cancellation that had added an error or a
  // requestedCancellation mark to the finished operation would show up here.
  EXPECT_EQ(Ok("GET", del["name"]), del);
}

class DelayedOperationTest : public ServiceTest {
 protected:
  // An hour is far longer than a test runs, so operations stay unfinished unless something ends
  // them. The test can then look at the running state without racing a timer.
  DelayedOperationTest() : ServiceTest({.operationDelay = 1h}) {}
};

TEST_F(DelayedOperationTest, RunningOperationsReconcileAndCancel) {
  json op = Ok("POST", std::string(kLocation) + "/connections?connectionId=gh", "{}");
  // A running operation leaves "done" out altogether instead of sending false, so the test looks
  // for the member's absence and not for its value.
  EXPECT_FALSE(op.contains("done"));
  EXPECT_FALSE(op.contains("response"));
  EXPECT_EQ(Ok("GET", kGh)["reconciling"], true) << "the change is made, not yet settled";

  Ok("POST", op["name"].get<std::string>() + ":cancel", "{}");
  json cancelled = Ok("GET", op["name"]);
  EXPECT_EQ(cancelled["done"], true);
  // Code 1 is CANCELLED in google.rpc.Code. A finished operation holds either an error or a
  // response, which is why the response must be absent below.
  EXPECT_EQ(cancelled["error"]["code"], 1);
  EXPECT_EQ(cancelled["metadata"]["requestedCancellation"], true);
  EXPECT_FALSE(cancelled.contains("response"));
  // Cancelling ends the operation but does not undo the change: the connection is still found with
  // a 200, and only its reconciling mark is gone.
  EXPECT_FALSE(Ok("GET", kGh).contains("reconciling"));
}

TEST_F(ServiceTest, PatchHonoursMaskEtagAndAllowMissing) {
  Ok("POST", std::string(kLocation) + "/connections?connectionId=gh",
     R"({"annotations": {"a": "1"}})");
  const std::string etag = Ok("GET", kGh)["etag"];
  // The mask names only "disabled" while the body below also sets annotations, so the test can
  // tell the masked member from one that must be left alone. The first etag is kept in a variable
  // because it becomes the stale one in the table further down.
  const std::string path = std::string(kGh) + "?updateMask=disabled&etag=" + etag;
  json op = Ok("PATCH", path, R"({"disabled": true, "annotations": {"b": "2"}})");
  json after = Ok("GET", kGh);
  EXPECT_EQ(after["disabled"], true);
  EXPECT_EQ(after["annotations"], json({{"a", "1"}})) << "only the masked member changes";
  EXPECT_NE(after["etag"], etag);
  EXPECT_EQ(op["metadata"]["verb"], "update");
  EXPECT_EQ(op["response"]["disabled"], true);

  // Without a mask, the members the body sets; output-only members are ignored.
  Ok("PATCH", kGh, R"({"annotations": {"c": "3"}, "installationState": {"stage": 10}})");
  // The patch sent stage 10, the number this API gives for COMPLETE. Had it been applied, the
  // stage below would read COMPLETE; it still reads PENDING_INSTALL_APP, so the output-only member
  // was dropped without an error. "disabled" also keeps its value, because the body did not
  // mention it.
  after = Ok("GET", kGh);
  EXPECT_EQ(after["annotations"], json({{"c", "3"}}));
  EXPECT_EQ(after["disabled"], true);
  EXPECT_EQ(after["installationState"]["stage"], "PENDING_INSTALL_APP");

  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int status;
    const char* statusName;
  };
  const std::string gh = kGh;
  // By now two patches have gone through, so the etag read at the start no longer matches and
  // gives 409 with ABORTED. The connection was created from an empty body and counts as a GitHub
  // one, so a gitlabConfig is refused both when the mask swaps the providers and when no mask is
  // given.
  const Case cases[] = {
      {"stale etag", gh + "?etag=" + etag, R"({"disabled": false})", 409, "ABORTED"},
      {"unknown mask field", gh + "?updateMask=colour", "{}", 400, "INVALID_ARGUMENT"},
      {"another provider", gh + "?updateMask=github_config,gitlab_config",
       R"({"gitlabConfig": {}})", 400, "INVALID_ARGUMENT"},
      {"two providers", gh, R"({"gitlabConfig": {}})", 400, "INVALID_ARGUMENT"},
      {"other name", gh, R"({"name": "projects/proj-p/locations/global/connections/other"})", 400,
       "INVALID_ARGUMENT"},
      {"missing", std::string(kLocation) + "/connections/none", "{}", 404, "NOT_FOUND"},
      {"allowMissing not a boolean", gh + "?allowMissing=yes", "{}", 400, "INVALID_ARGUMENT"},
      {"body not an object", gh, "[]", 400, "INVALID_ARGUMENT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, answer] = Call("PATCH", c.path, c.body);
    EXPECT_EQ(status, c.status) << answer.dump();
    EXPECT_EQ(answer["error"]["status"], c.statusName);
  }
  EXPECT_EQ(Ok("GET", kGh)["annotations"], json({{"c", "3"}})) << "nothing refused was applied";

  // allowMissing=true turns a patch of an unknown connection into a creation. Because the body
  // already brings an appInstallationId, the new connection is COMPLETE at once and needs no
  // AdvanceInstallation() call.
  Ok("PATCH", std::string(kLocation) + "/connections/made?allowMissing=true",
     R"({"githubConfig": {"appInstallationId": "77"}})");
  EXPECT_EQ(Ok("GET", std::string(kLocation) + "/connections/made")["installationState"]["stage"],
            "COMPLETE");
}

TEST_F(ServiceTest, DeleteHonoursEtagAndValidateOnlyAndTakesChildren) {
  InstalledGitHub();
  Ok("POST", std::string(kGh) + "/repositories?repositoryId=r",
     R"({"remoteUri": "https://github.com/o/r.git"})");
  // Setting a policy, even one with no bindings, gives the connection something besides its
  // repository that must disappear along with it. The last check of this test looks for exactly
  // that.
  Ok("POST", std::string(kGh) + ":setIamPolicy", R"({"policy": {"bindings": []}})");
  EXPECT_EQ(Call("DELETE", std::string(kGh) + "?etag=old").first, 409);
  Ok("DELETE", std::string(kGh) + "?validateOnly=true");
  EXPECT_EQ(Call("GET", kGh).first, 200) << "validateOnly deletes nothing";
  // The current etag is read while the path is being built, so the GET finishes before the DELETE
  // is sent. Reading it this late keeps it valid whatever the earlier steps did to the connection.
  Ok("DELETE", std::string(kGh) + "?etag=" + Ok("GET", kGh)["etag"].get<std::string>());
  EXPECT_EQ(Call("GET", kGh).first, 404);

  // A connection of the same name starts without the old one's children.
  Ok("POST", std::string(kLocation) + "/connections?connectionId=gh", "{}");
  EXPECT_EQ(Call("GET", std::string(kGh) + "/repositories/r").first, 404);
  // This is the answer for a connection whose policy was never set, which shows that the policy
  // stored above did not survive under the reused name.
  EXPECT_EQ(Ok("GET", std::string(kGh) + ":getIamPolicy"),
            json({{"version", 1}, {"etag", "ACAB"}}));
}

TEST_F(ServiceTest, InstallationWalksToComplete) {
  Ok("POST", std::string(kLocation) + "/connections?connectionId=gh", "{}");
  EXPECT_EQ(Ok("GET", kGh)["installationState"]["stage"], "PENDING_INSTALL_APP");
  // The leading slash makes Call() send the path without the "/v2/" prefix, because advancing an
  // installation belongs to the emulator's own surface. The answer is the connection itself and
  // not an operation.
  auto [status, conn] = Call("POST", std::string("/emulator/v1/") + kGh + ":advanceInstallation");
  ASSERT_EQ(status, 200) << conn.dump();
  // The whole object is compared, so once the installation is complete nothing but the stage may
  // remain in it.
  EXPECT_EQ(conn["installationState"], json({{"stage", "COMPLETE"}}));
  EXPECT_FALSE(conn["githubConfig"]["appInstallationId"].get<std::string>().empty());
  EXPECT_TRUE(conn["githubConfig"].contains("authorizerCredential"));
  EXPECT_EQ(Ok("GET", kGh), conn);
  EXPECT_EQ(Call("POST", std::string("/emulator/v1/") + kGh + ":advanceInstallation").first, 400)
      << "a complete installation goes no further";

  // A connection created over HTTP in these tests starts at PENDING_INSTALL_APP. To begin one
  // stage earlier, the test places a connection with a ready-made installationState directly into
  // the emulator.
  auto added = emu.AddConnection(
      R"({"name": "projects/proj-p/locations/global/connections/oauth", "githubConfig": {},
          "installationState": {"stage": "PENDING_USER_OAUTH"}})");
  ASSERT_TRUE(added) << added.error();
  const std::string oauth = std::string(kLocation) + "/connections/oauth";
  // Each call moves exactly one stage: PENDING_USER_OAUTH to PENDING_INSTALL_APP, then to
  // COMPLETE. The loop lists the stage expected after each call, so its order is part of the
  // check.
  for (const char* stage : {"PENDING_INSTALL_APP", "COMPLETE"}) {
    auto advanced = emu.AdvanceInstallation(oauth);
    ASSERT_TRUE(advanced) << advanced.error();
    EXPECT_EQ(Ok("GET", oauth)["installationState"]["stage"], stage);
  }
  EXPECT_FALSE(emu.AdvanceInstallation(std::string(kLocation) + "/connections/none"));
}

TEST_F(ServiceTest, RepositoriesAreCreatedListedAndFetched) {
  InstalledGitHub();
  const std::string repos = std::string(kGh) + "/repositories";
  json op = Ok("POST", repos + "?repositoryId=web", R"({"remoteUri": "https://github.com/o/web.git",
                                                        "annotations": {"k": "v"}})");
  EXPECT_EQ(op["response"]["@type"],
            "type.googleapis.com/google.devtools.cloudbuild.v2.Repository");
  // The parent of a batch entry is optional: the first entry leaves it out and the second repeats
  // the connection from the URL. The "doc" repository has a gitlab.com address although the
  // connection is a GitHub one. That is accepted, and it gives the filters below two hosts to tell
  // apart.
  json batch = Ok("POST", repos + ":batchCreate", R"({"requests": [
      {"repositoryId": "api", "repository": {"remoteUri": "https://github.com/o/api.git"}},
      {"parent": "projects/proj-p/locations/global/connections/gh", "repositoryId": "doc",
       "repository": {"remoteUri": "https://gitlab.com/o/doc.git"}}]})");
  ASSERT_EQ(batch["response"]["repositories"].size(), 2u);

  struct Filter {
    std::string query;
    std::vector<std::string> ids;
  };
  const Filter filters[] = {
      {"", {"web", "api", "doc"}},
      {"?filter=remote_uri%3A%22https%3A%2F%2Fgithub.com*%22", {"web", "api"}},
      {"?filter=remote_uri%3D%22https%3A%2F%2Fgitlab.com%2Fo%2Fdoc.git%22", {"doc"}},
      {"?filter=remote_uri+!%3D+%22*api*%22", {"web", "doc"}},
      {"?pageSize=2", {"web", "api"}},
  };
  for (const Filter& f : filters) {
    SCOPED_TRACE(f.query);
    std::vector<std::string> ids;
    // The page needs a variable of its own. Looping directly over a member of the value Ok()
    // returns would leave the loop with a reference into a temporary that is already destroyed
    // under the language rules before C++23.
    const json page = Ok("GET", repos + f.query);
    for (const json& r : page["repositories"]) {
      // Cutting off the collection path and the slash after it leaves the id. The collection path
      // here is 60 characters long, so the cut is at 61 and ".../repositories/web" becomes "web".
      ids.push_back(r["name"].get<std::string>().substr(repos.size() + 1));
    }
    EXPECT_EQ(ids, f.ids);
  }
  EXPECT_EQ(Ok("GET", repos + "/web")["annotations"], json({{"k", "v"}}));

  json branches = Ok("GET", repos + "/web:fetchGitRefs?refType=BRANCH");
  for (const json& ref : branches["refNames"]) {
    EXPECT_TRUE(ref.get<std::string>().starts_with("refs/heads/")) << ref;
  }
  json tags = Ok("GET", repos + "/web:fetchGitRefs?refType=1");  // TAG as a number
  for (const json& ref : tags["refNames"]) {
    EXPECT_TRUE(ref.get<std::string>().starts_with("refs/tags/")) << ref;
  }
  json read = Ok("POST", repos + "/web:accessReadToken", "{}");
  // An empty body is accepted here just like the "{}" of the call before it.
  json write = Ok("POST", repos + "/web:accessReadWriteToken", "");
  EXPECT_NE(read["token"], write["token"]);
  EXPECT_TRUE(read["expirationTime"].get<std::string>().ends_with("Z"));

  Ok("DELETE", repos + "/api");
  EXPECT_EQ(Call("GET", repos + "/api").first, 404);
}

TEST_F(ServiceTest, BadRequestsGetGoogleErrors) {
  InstalledGitHub();
  Ok("POST", std::string(kGh) + "/repositories?repositoryId=taken",
     R"({"remoteUri": "https://github.com/o/t.git"})");
  // This connection is deliberately not advanced, so that the "installation pending" case has a
  // parent that exists but cannot take repositories yet.
  Ok("POST", std::string(kLocation) + "/connections?connectionId=pending", "{}");
  const std::string repos = std::string(kGh) + "/repositories";
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    int status;
    const char* statusName;
  };
  // This is a valid body, shared by the cases whose fault lies in the URL or in the state of the
  // emulator, so that the refusal cannot come from the body.
  const std::string uri = R"({"remoteUri": "https://github.com/o/x.git"})";
  // One HTTP status can stand for several errors, so each case names both. 409 is ALREADY_EXISTS
  // for a name in use but ABORTED for a stale etag, and 400 is either INVALID_ARGUMENT or
  // FAILED_PRECONDITION. The last two cases press on limits: a body of 2 << 20, that is 2,097,152
  // spaces, and 100,000 nested arrays, which must give an ordinary error and not exhaust the
  // parser.
  const Case cases[] = {
      {"malformed JSON", "POST", repos + "?repositoryId=x", "{\"remoteUri\":", 400,
       "INVALID_ARGUMENT"},
      {"wrong kind", "POST", repos + "?repositoryId=x", R"({"remoteUri": 7})", 400,
       "INVALID_ARGUMENT"},
      {"unknown member", "POST", repos + "?repositoryId=x", R"({"remoteURI": "https://h/x"})", 400,
       "INVALID_ARGUMENT"},
      {"no remote URI", "POST", repos + "?repositoryId=x", "{}", 400, "INVALID_ARGUMENT"},
      {"bad repository id", "POST", repos + "?repositoryId=a%20b", uri, 400, "INVALID_ARGUMENT"},
      {"no repository id", "POST", repos, uri, 400, "INVALID_ARGUMENT"},
      {"existing repository", "POST", repos + "?repositoryId=taken", uri, 409, "ALREADY_EXISTS"},
      {"installation pending", "POST",
       std::string(kLocation) + "/connections/pending/repositories?repositoryId=x", uri, 400,
       "FAILED_PRECONDITION"},
      {"batch naming one twice", "POST", repos + ":batchCreate",
       R"({"requests": [{"repositoryId": "d", "repository": {"remoteUri": "https://h/d"}},
                        {"repositoryId": "d", "repository": {"remoteUri": "https://h/d"}}]})",
       409, "ALREADY_EXISTS"},
      {"batch under another parent", "POST", repos + ":batchCreate",
       R"({"requests": [{"parent": "projects/proj-p/locations/global/connections/x",
                         "repositoryId": "d", "repository": {"remoteUri": "https://h/d"}}]})",
       400, "INVALID_ARGUMENT"},
      {"empty batch", "POST", repos + ":batchCreate", R"({"requests": []})", 400,
       "INVALID_ARGUMENT"},
      {"unsupported filter", "GET", repos + "?filter=name%3D%22x%22", "", 400, "INVALID_ARGUMENT"},
      {"bad ref type", "GET", repos + "/taken:fetchGitRefs?refType=COMMIT", "", 400,
       "INVALID_ARGUMENT"},
      {"token for unknown", "POST", repos + "/none:accessReadToken", "{}", 404, "NOT_FOUND"},
      {"repositories of unknown", "GET", std::string(kLocation) + "/connections/none/repositories",
       "", 404, "NOT_FOUND"},
      {"policy without role", "POST", std::string(kGh) + ":setIamPolicy",
       R"({"policy": {"bindings": [{"members": ["user:a@b.c"]}]}})", 400, "INVALID_ARGUMENT"},
      {"policy member without type", "POST", std::string(kGh) + ":setIamPolicy",
       R"({"policy": {"bindings": [{"role": "roles/viewer", "members": ["a@b.c"]}]}})", 400,
       "INVALID_ARGUMENT"},
      {"stale policy etag", "POST", std::string(kGh) + ":setIamPolicy",
       R"({"policy": {"etag": "BwZZ"}})", 409, "ABORTED"},
      {"bad policy version", "GET",
       std::string(kGh) + ":getIamPolicy?options.requestedPolicyVersion=2", "", 400,
       "INVALID_ARGUMENT"},
      {"wildcard permission", "POST", std::string(kGh) + ":testIamPermissions",
       R"({"permissions": ["cloudbuild.*"]})", 400, "INVALID_ARGUMENT"},
      {"cancel unknown operation", "POST", std::string(kLocation) + "/operations/x:cancel", "{}",
       404, "NOT_FOUND"},
      {"operations listed", "GET", std::string(kLocation) + "/operations", "", 404, "NOT_FOUND"},
      {"too deep", "GET", repos + "/taken/branches", "", 404, "NOT_FOUND"},
      {"oversized body", "POST", repos + "?repositoryId=big", std::string(2 << 20, ' '), 400,
       "INVALID_ARGUMENT"},
      {"deeply nested body", "POST", std::string(kGh) + ":setIamPolicy",
       "{\"policy\": {\"bindings\": " + std::string(100000, '[') + std::string(100000, ']') + "}}",
       400, "INVALID_ARGUMENT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, answer] = Call(c.method, c.path, c.body);
    EXPECT_EQ(status, c.status) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], c.status);
    EXPECT_EQ(answer["error"]["status"], c.statusName);
  }
  std::vector<std::string> ids;
  const json listed = Ok("GET", repos);
  for (const json& r : listed["repositories"]) ids.push_back(r["name"]);
  // Only the repository made before the table is left. This also shows that a batch is all or
  // nothing: the batch that names "d" twice does not even leave the first "d" behind.
  EXPECT_EQ(ids, std::vector<std::string>{repos + "/taken"}) << "nothing refused was stored";
  EXPECT_EQ(Call("GET", kGh).first, 200) << "the emulator still serves";
}

TEST_F(ServiceTest, PoliciesAndWebhooks) {
  InstalledGitHub();
  const std::string gh = kGh;
  // setIamPolicy answers with the stored policy including its new etag, so the answer can be
  // compared directly with what getIamPolicy returns and its etag can be sent back in the next
  // change.
  json set = Ok("POST", gh + ":setIamPolicy", R"({"policy": {"bindings": [
      {"role": "roles/cloudbuild.connectionViewer", "members": ["user:dev@example.com"]}]}})");
  EXPECT_EQ(Ok("GET", gh + ":getIamPolicy"), set);
  // The current etag lets a change through.
  json again = Ok("POST", gh + ":setIamPolicy",
                  json({{"policy", {{"etag", set["etag"]}, {"bindings", json::array()}}}}).dump());
  EXPECT_NE(again["etag"], set["etag"]);
  EXPECT_EQ(
      Ok("POST", gh + ":testIamPermissions", R"({"permissions": ["cloudbuild.connections.get"]})"),
      json({{"permissions", {"cloudbuild.connections.get"}}}));
  // For a connection that does not exist this method answers 200 with an empty object, meaning no
  // permissions are held, where other methods answer 404.
  EXPECT_EQ(Ok("POST", std::string(kLocation) + "/connections/none:testIamPermissions",
               R"({"permissions": ["cloudbuild.connections.get"]})"),
            json::object());

  // From here on the emulator wants a token that this client never sends, so this step has to
  // follow the plain calls above.
  emu.RequireBearerToken("tok-2b9");
  EXPECT_EQ(Call("GET", gh).first, 401);
  EXPECT_EQ(Call("POST", std::string(kLocation) + "/connections:processWebhook?webhookKey=k",
                 R"({"ref": "refs/heads/main"})")
                .first,
            200)
      << "a provider's webhook carries no Google token";
  EXPECT_EQ(emu.webhooksReceived(), 1u);
}

TEST_F(ServiceTest, ErrorsCarryTheServicesDetails) {
  InstalledGitHub();
  auto [missing, notFound] = Call("GET", std::string(kLocation) + "/connections/none");
  ASSERT_EQ(missing, 404);
  // The ErrorInfo comes first in the details. Errors about bad arguments add a BadRequest after
  // it, which the loop below reads at index 1.
  const json info = notFound["error"]["details"][0];
  EXPECT_EQ(info["@type"], "type.googleapis.com/google.rpc.ErrorInfo");
  EXPECT_EQ(info["reason"], "NOT_FOUND");
  EXPECT_EQ(info["domain"], "googleapis.com");
  EXPECT_EQ(info["metadata"], json({{"service", "cloudbuild.googleapis.com"},
                                    {"method",
                                     "google.devtools.cloudbuild.v2.RepositoryManager."
                                     "GetConnection"}}));
  EXPECT_EQ(notFound["error"]["details"].size(), 1u) << "a BadRequest only for bad arguments";

  struct Case {
    std::string path, body, field;
  };
  // The field path depends on where the fault lies. A wrong member of the body is named below the
  // request field that the body fills, so remoteUri becomes repository.remoteUri. A query
  // parameter keeps the spelling the caller used, here page_size. The uid that the connection
  // schema lacks is reported against the whole connection.
  const Case bad[] = {
      {std::string(kGh) + "/repositories?repositoryId=x", R"({"remoteUri": 7})",
       "repository.remoteUri"},
      {std::string(kGh) + "/repositories?page_size=-1", "", "page_size"},
      {std::string(kLocation) + "/connections?connectionId=x", R"({"uid": "u"})", "connection"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.path);
    // An empty body selects the list method and any other body a creation, so the table needs no
    // column for the HTTP method.
    auto [status, answer] = Call(c.body.empty() ? "GET" : "POST", c.path, c.body);
    ASSERT_EQ(status, 400) << answer.dump();
    const json& details = answer["error"]["details"];
    ASSERT_EQ(details.size(), 2u) << answer.dump();
    EXPECT_EQ(details[1]["@type"], "type.googleapis.com/google.rpc.BadRequest");
    EXPECT_EQ(details[1]["fieldViolations"][0]["field"], c.field);
    EXPECT_EQ(details[1]["fieldViolations"][0]["description"], answer["error"]["message"]);
  }
  emu.RequireBearerToken("t");
  auto [unauthenticated, refusal] = Call("GET", kGh);
  EXPECT_EQ(unauthenticated, 401);
  EXPECT_EQ(refusal["error"]["details"][0]["reason"], "CREDENTIALS_MISSING");
  EXPECT_EQ(Call("GET", std::string(kGh) + "?access_token=t").first, 200)
      << "a token in the query counts, as at Google's front end";
}

TEST_F(ServiceTest, ParametersBindAsAtGooglesFrontEnd) {
  InstalledGitHub();
  const std::string gh = kGh;
  EXPECT_FALSE(Ok("GET", gh).contains("uid")) << "the Connection schema has no uid";
  Ok("DELETE", gh + "?validate_only=true");
  EXPECT_EQ(Call("GET", gh).first, 200) << "validate_only is validateOnly";

  struct Case {
    std::string method, path, body;
    int status;
  };
  // A parameter may be written in camel case or snake case, but both spellings are the same
  // parameter, so pageSize=1 with page_size=2 counts as given twice. The same goes for
  // github_config beside githubConfig in a body. %24 is an escaped dollar sign: $.xgafv takes 2
  // but not 3. The long query is refused although its first six parameters pass on their own in
  // the case after it.
  const Case cases[] = {
      {"GET", std::string(kLocation) + "/connections?bogus=1", "", 400},
      {"GET", gh + "?pageSize=1", "", 400},  // a parameter of another method
      {"GET", std::string(kLocation) + "/connections?pageSize=1&page_size=2", "", 400},
      {"GET", gh + "?alt=proto", "", 400},
      {"GET", gh + "?%24.xgafv=3", "", 400},
      {"GET", gh + "?prettyPrint=maybe", "", 400},
      {"GET", gh + "?fields=name(", "", 400},
      {"GET",
       gh + "?alt=json&%24alt=json&fields=name&prettyPrint=false&quotaUser=q&%24.xgafv=2&key=k&"
            "callback=c&upload_protocol=raw&uploadType=media&returnPartialSuccess=1",
       "", 400},  // the last one belongs to list methods
      {"GET", gh + "?alt=json&%24alt=json&fields=name&prettyPrint=false&quotaUser=q&%24.xgafv=2",
       "", 200},
      {"PATCH", gh + "?update_mask=annotations&allow_missing=false", R"({"annotations": {}})", 200},
      {"PATCH", gh, R"({"github_config": {}, "githubConfig": {}})", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto [status, answer] = Call(c.method, c.path, c.body);
    EXPECT_EQ(status, c.status) << answer.dump();
  }
  auto [status, unknown] = Call("GET", std::string(kLocation) + "/connections?bogus=1");
  // The quotes are part of the search, so the message has to name the offending parameter itself.
  EXPECT_NE(unknown["error"]["message"].get<std::string>().find("\"bogus\""), std::string::npos);

  // Numeric enums, a field selection and pretty printing, as asked.
  EXPECT_EQ(Ok("GET", gh + "?%24alt=json%3Benum-encoding%3Dint&fields=installationState/stage"),
            json({{"installationState", {{"stage", 10}}}}));
  // Parentheses in a field selection pick several members of each list element, while a slash, as
  // in installationState/stage above, follows a single path. Members that were not selected, such
  // as the etag, must be missing from the result.
  json list =
      Ok("GET", std::string(kLocation) + "/connections?fields=connections(name,installationState)");
  EXPECT_EQ(list["connections"][0],
            json({{"name", kGh}, {"installationState", {{"stage", "COMPLETE"}}}}));

  // Proto names in bodies, map keys kept as they are.
  Ok("POST", std::string(kLocation) + "/connections?connection_id=gl", R"({"gitlab_config": {
      "host_uri": "https://gitlab.example.com",
      "webhook_secret_secret_version": "projects/proj-p/secrets/hook/versions/1",
      "read_authorizer_credential": {"user_token_secret_version": "projects/proj-p/secrets/r/versions/1"},
      "authorizer_credential": {"user_token_secret_version": "projects/proj-p/secrets/a/versions/1"}},
      "annotations": {"cost_center": "x"}})");
  json gl = Ok("GET", std::string(kLocation) + "/connections/gl");
  // The body used proto names, yet the connection reads back with JSON names:
  // gitlab_config.host_uri becomes gitlabConfig.hostUri. The annotation key cost_center is data
  // and not a field name, so converting it would corrupt what the user stored.
  EXPECT_EQ(gl["gitlabConfig"]["hostUri"], "https://gitlab.example.com");
  EXPECT_EQ(gl["annotations"], json({{"cost_center", "x"}}));
}

TEST_F(ServiceTest, EtagInTheBodyIsChecked) {
  InstalledGitHub();
  const std::string gh = kGh;
  const json before = Ok("GET", gh);
  // The etag is checked even though the mask names only annotations, so a mask does not switch the
  // concurrency check off.
  auto [stale, refusal] = Call("PATCH", gh + "?updateMask=annotations",
                               R"({"etag": "etag-stale", "annotations": {"a": "b"}})");
  EXPECT_EQ(stale, 409);
  EXPECT_EQ(refusal["error"]["status"], "ABORTED");
  EXPECT_EQ(Ok("GET", gh), before) << "nothing was applied";
  Ok("PATCH", gh + "?updateMask=annotations",
     json({{"etag", before["etag"]}, {"annotations", {{"a", "b"}}}}).dump());
  EXPECT_EQ(Ok("GET", gh)["annotations"], json({{"a", "b"}}));
  // This is the very etag that the previous patch accepted. That patch gave the connection a new
  // one, so the same value is now stale and the deletion is refused.
  EXPECT_EQ(Call("DELETE", gh + "?etag=" + before["etag"].get<std::string>()).first, 409);
}

TEST_F(ServiceTest, FiltersCombineOrAreRefused) {
  InstalledGitHub();
  const std::string repos = std::string(kGh) + "/repositories";
  Ok("POST", repos + ":batchCreate", R"({"requests": [
      {"repositoryId": "web", "repository": {"remoteUri": "https://github.com/o/web.git"}},
      {"repositoryId": "api", "repository": {"remoteUri": "https://github.com/o/api.git"}},
      {"repositoryId": "doc", "repository": {"remoteUri": "https://gitlab.com/o/doc.git"}}]})");
  struct Filter {
    std::string filter;
    std::vector<std::string> ids;  // empty with refused
    bool refused = false;
  };
  // Terms placed side by side combine like AND: excluding *api* and *web* leaves only doc. A
  // pattern may also stand without quotes. The refused filters cover another field, an unsupported
  // comparison, a bare word, an unclosed parenthesis or quote, an AND with nothing after it, and
  // 100 levels of parentheses, which are refused although they balance.
  const Filter filters[] = {
      {R"(remote_uri:"*pi*" AND remote_uri:"*")", {"api"}},
      {R"(remote_uri:"*api*" OR remote_uri:"*doc*")", {"api", "doc"}},
      {R"(NOT remote_uri:"*api*")", {"web", "doc"}},
      {R"(-remote_uri:"*api*" -remote_uri:"*web*")", {"doc"}},
      {R"((remote_uri:"*web*" OR remote_uri:"*doc*") AND remote_uri:"https://github.com*")",
       {"web"}},
      {R"(remote_uri:"*web*" OR remote_uri:"*doc*" AND remote_uri:"https://github.com*")",
       {"web"}},  // OR binds tighter than AND
      {R"(remote_uri = "https://github.com/o/api.git")", {"api"}},
      {"remote_uri:*gitlab*", {"doc"}},
      {R"(remote_uri:"*api*" OR name="x")", {}, true},
      {R"(remote_uri > "a")", {}, true},
      {"api", {}, true},
      {R"((remote_uri:"*")", {}, true},
      {R"(remote_uri:"*)", {}, true},
      {R"(remote_uri:"*" AND)", {}, true},
      {std::string(100, '(') + R"(remote_uri:"*")" + std::string(100, ')'), {}, true},
  };
  for (const Filter& f : filters) {
    SCOPED_TRACE(f.filter);
    // The client sends paths unencoded, so the quotes, spaces and parentheses of a filter have to
    // be escaped here before they go into the URL.
    auto [status, page] =
        Call("GET", repos + "?filter=" + httplib::detail::encode_query_param(f.filter));
    if (f.refused) {
      EXPECT_EQ(status, 400) << page.dump();
      continue;
    }
    ASSERT_EQ(status, 200) << page.dump();
    std::vector<std::string> ids;
    for (const json& r : page["repositories"])
      ids.push_back(r["name"].get<std::string>().substr(repos.size() + 1));
    EXPECT_EQ(ids, f.ids);
  }
}

TEST_F(ServiceTest, PageTokensAreBoundToTheirListing) {
  InstalledGitHub();
  const std::string repos = std::string(kGh) + "/repositories";
  for (const char* id : {"a", "b", "c"}) {
    Ok("POST", repos + "?repositoryId=" + id,
       json({{"remoteUri", std::string("https://github.com/o/") + id + ".git"}}).dump());
  }
  // With a page size of 1 this first page holds only "a", so the token stands just before "b".
  // Asking for two more with it below must therefore give exactly "b" and "c".
  const std::string token = Ok("GET", repos + "?pageSize=1")["nextPageToken"];
  EXPECT_EQ(token.find("offset"), std::string::npos);
  EXPECT_EQ(Ok("GET", repos + "?pageSize=2&pageToken=" + token)["repositories"].size(), 2u)
      << "page_size may change between pages";
  // A token is good only for the collection and the filter it was issued for, so the first three
  // reuse an intact token in the wrong place. The last two are not tokens the emulator issued: one
  // has lost its first character and the other is a plain readable offset.
  const std::string refused[] = {
      repos + "?pageToken=" + token + "&filter=remote_uri%3A%22*%22",  // another filter
      std::string(kLocation) + "/connections?pageToken=" + token,      // another collection
      std::string(kGh) + ":fetchLinkableRepositories?pageToken=" + token,
      repos + "?pageToken=" + token.substr(1),  // damaged
      repos + "?pageToken=offset-1",            // readable offsets are gone
  };
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    auto [status, answer] = Call("GET", path);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(answer["error"]["status"], "INVALID_ARGUMENT");
  }
}

// --- the state file ---------------------------------------------------------------

TEST(EmulatorStateFile, ResumesWhatWasMade) {
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/state.json";
  {
    // Operations still running when it stops end when the state is resumed.
    Emulator first({.operationDelay = 1h});
    auto created = first.CreateState(path);
    ASSERT_TRUE(created) << created.error();
    httplib::Client c(first.url());
    ASSERT_EQ(c.Post(std::string("/v2/") + kLocation + "/connections?connectionId=gh", "{}",
                     "application/json")
                  ->status,
              200);
    auto advanced = first.AdvanceInstallation(kGh);
    ASSERT_TRUE(advanced) << advanced.error();
    ASSERT_EQ(c.Post(std::string("/v2/") + kGh + "/repositories?repositoryId=r",
                     R"({"remoteUri": "https://github.com/o/r.git"})", "application/json")
                  ->status,
              200);
    EXPECT_FALSE(first.CreateState(path)) << "an existing file is never replaced";
  }
  // The second emulator is held by pointer so that it can be destroyed partway through the test,
  // which is what releases the state file for the third one.
  auto second = std::make_unique<Emulator>();
  auto resumed = second->ResumeState(path);
  ASSERT_TRUE(resumed) << resumed.error();
  httplib::Client c(second->url());
  auto conn = parse(c.Get(std::string("/v2/") + kGh)->body);
  EXPECT_EQ(conn["installationState"]["stage"], "COMPLETE");
  EXPECT_FALSE(conn.contains("reconciling"));
  auto repo = parse(c.Get(std::string("/v2/") + kGh + "/repositories/r")->body);
  EXPECT_EQ(repo["remoteUri"], "https://github.com/o/r.git");
  EXPECT_FALSE(repo.contains("reconciling"));
  // Creating the connection took operation-1 and creating the repository operation-2, while
  // advancing the installation used up no number. With its delay of one hour operation-2 was still
  // running when the first emulator stopped, yet it reads as done with its normal response after
  // the resume.
  auto ended = parse(c.Get(std::string("/v2/") + kLocation + "/operations/operation-2")->body);
  EXPECT_EQ(ended["done"], true);
  EXPECT_EQ(ended["response"]["name"], std::string(kGh) + "/repositories/r");
  // New names go on from the saved counters.
  auto op = parse(c.Post(std::string("/v2/") + kLocation + "/connections?connectionId=two", "{}",
                         "application/json")
                      ->body);
  EXPECT_EQ(op["name"], std::string(kLocation) + "/operations/operation-3");
  // One emulator per state file: a second would overwrite the first's changes.
  Emulator rival;
  auto refused = rival.ResumeState(path);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("state file " + path + " is in use"), std::string::npos)
      << refused.error();
  // Creating is refused as well as resuming, so neither way lets a second emulator take over a
  // file that is in use.
  EXPECT_FALSE(rival.CreateState(path));
  second.reset();
  Emulator third;
  resumed = third.ResumeState(path);
  ASSERT_TRUE(resumed) << resumed.error();
  // The two connections are "gh", made by the first emulator, and "two", made by the second after
  // it resumed. The third sees both, so changes made after a resume reach the file too.
  EXPECT_EQ(third.ConnectionNames().size(), 2u) << "every change was written";
}

TEST(EmulatorStateFile, RefusesWhatItCannotUseAndLeavesIt) {
  testing_support::TempDir dir;
  struct Case {
    const char* name;
    const char* contents;  // nullptr: no file
  };
  // The cases go from no file at all to files that parse but hold unusable content: the wrong kind
  // of document, version 2 where 1 is expected, a connection whose name stops at the project,
  // repositories of the wrong shape and a counter of -1.
  const Case cases[] = {
      {"missing", nullptr},
      {"empty", ""},
      {"not JSON", "{\"kind\": \"connwright-emulator-state\", \"version\": 1,"},
      {"another document", R"({"connections": []})"},
      {"later version", R"({"kind": "connwright-emulator-state", "version": 2})"},
      {"bad connection", R"({"kind": "connwright-emulator-state", "version": 1,
                            "connections": [{"name": "projects/proj-p"}]})"},
      {"bad repositories", R"({"kind": "connwright-emulator-state", "version": 1,
                              "repositories": {"c": {}}})"},
      {"negative counter", R"({"kind": "connwright-emulator-state", "version": 1,
                              "counters": {"operations": -1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/" + c.name + ".json";
    // Write() takes the name relative to the directory, while ResumeState() gets the full path.
    // Both are built from the case name and have to agree, or every case would turn into the
    // missing-file case.
    if (c.contents != nullptr) dir.Write(std::string(c.name) + ".json", c.contents);
    Emulator emu;
    auto refused = emu.ResumeState(path);
    ASSERT_FALSE(refused);
    const std::string& error = refused.error();
    EXPECT_NE(error.find(path), std::string::npos) << "the message names the file: " << error;
    struct stat info = {};
    // The file must exist afterwards exactly when the case wrote one, so a refused resume of a
    // missing file must not create it.
    EXPECT_EQ(::stat(path.c_str(), &info) == 0, c.contents != nullptr);
    if (c.contents != nullptr) {
      // The contents are compared as a whole, so a refused file may not be rewritten, truncated or
      // tidied up.
      EXPECT_EQ(testing_support::ReadWholeFile(path), c.contents);
    }
  }
}

TEST(EmulatorStateFile, BinaryRefusesAStateItCannotUse) {
  testing_support::TempDir dir;
  auto env = testing_support::CleanEnv(dir.path());
  const std::string corrupt = dir.Write("corrupt.json", "{");
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Exit status 1 means that the state file could not be used, and 2 that the command line itself
  // is wrong, such as --state together with --demo or a delay that is not a duration. A corrupt
  // file given with --demo still ends with 2, so the arguments are judged first.
  const Case cases[] = {
      {{"--state", dir.path() + "/missing.json"}, 1},
      {{"--state", corrupt}, 1},
      {{"--new-state", corrupt}, 1},  // exists: never overwritten
      {{"--state", corrupt, "--demo"}, 2},
      {{"--operation-delay", "soon"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto run = testing_support::RunBinary(CW_EMULATOR_BINARY, c.args, env);
    EXPECT_EQ(run.status, c.status) << run.err;
    // The refusal goes to standard error only, and standard output stays empty.
    EXPECT_EQ(run.out, "");
    // Only a status 1 failure is about a file, so only then must the message contain the second
    // argument, which is the path in each of those cases.
    if (c.status == 1) {
      EXPECT_NE(run.err.find(c.args[1]), std::string::npos) << run.err;
    }
  }
  // Three of the runs above were given this file, one of them with --new-state, and its single
  // character must still be there.
  EXPECT_EQ(testing_support::ReadWholeFile(corrupt), "{");
}

}  // namespace
