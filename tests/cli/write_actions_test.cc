// The binary end to end for "create", "create-gitlab" and "delete": what the
// emulator was sent, what was printed, and the exit status.
#include "tests/support/cli.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace {

using emulator::Fault;
using emulator::RecordedRequest;
using nlohmann::json;
using testing_support::CliHarness;
using testing_support::kCanaryToken;
using testing_support::RunResult;

constexpr const char* kTokenLine = "<ts> Using provided access token for authentication\n";

// Runs with the canary token, which the emulator then requires, and with
// "{config}" in an argument replaced by `configPath`.
RunResult run(CliHarness& h, std::vector<std::string> args, const std::string& configPath = "") {
  for (std::string& arg : args) {
    if (arg == "{config}") arg = configPath;
  }
  args.insert(args.end(), {"-token", kCanaryToken});
  h.emu().RequireBearerToken(kCanaryToken);
  return h.Run(args);
}

std::string fill(std::string text, const std::string& configPath) {
  const std::string mark = "{config}";
  for (auto at = text.find(mark); at != std::string::npos;
       at = text.find(mark, at + configPath.size())) {
    text.replace(at, mark.size(), configPath);
  }
  return text;
}

std::vector<RecordedRequest> apiRequests(const emulator::Emulator& emu) {
  std::vector<RecordedRequest> api;
  for (const RecordedRequest& r : emu.requests()) {
    if (r.path.starts_with("/v2/")) api.push_back(r);
  }
  return api;
}

json parsed(const std::string& body) {
  return json::parse(body, nullptr, /*allow_exceptions=*/false);
}

constexpr const char* kGh = R"({"name": "projects/proj-p/locations/global/connections/gh"})";

TEST(CliCreateDelete, SendsOneRequestAndReports) {
  // Every member has an initializer, so a row names only what it needs.
  struct Case {
    const char* name = "";
    std::vector<std::string> args = {};
    const char* configJson = nullptr;  // nullptr: no file
    bool existing = false;  // projects/proj-p/locations/global/connections/gh is stored first
    std::optional<Fault> fault = std::nullopt;
    const char* method = "";
    const char* path = "";
    const char* query = "";
    const char* body = nullptr;  // nullptr: none
    int status = 0;
    const char* out = "";
    std::string err = {};  // "{config}" stands for the file's path
  };
  // The lines every run with -project proj-p writes before it acts.
  const std::string pre = std::string("<ts> Using command-line project ID: 'p'\n") + kTokenLine;
  const Case cases[] = {
      // create with no file, -type or -location: a GitHub connection in "global",
      // the body holding the full name alone and the short name as connectionId.
      {.name = "create defaults",
       .args = {"-project", "proj-p", "-name", "gh"},
       .method = "POST",
       .path = "/v2/projects/proj-p/locations/global/connections",
       .query = "connectionId=gh",
       .body = kGh,
       .status = 0,
       .out = "Successfully created connection: projects/proj-p/locations/global/connections/gh\n",
       .err = pre},
      // -location moves both the parent in the path and the name in the body.
      {.name = "create in a location",
       .args = {"-project", "proj-p", "-location", "us-central1", "-name", "gh"},
       .method = "POST",
       .path = "/v2/projects/proj-p/locations/us-central1/connections",
       .query = "connectionId=gh",
       .body = R"({"name": "projects/proj-p/locations/us-central1/connections/gh"})",
       .status = 0,
       .out = "Successfully created connection: "
              "projects/proj-p/locations/us-central1/connections/gh\n",
       .err = "<ts> Using command-line project ID: 'p'\n"
              "<ts> Using command-line location: 'us-central1'\n" +
              std::string(kTokenLine)},
      // Project, location and type come from the file when no flag overrides them.
      {.name = "create from the file",
       .args = {"-config", "{config}", "-name", "gh"},
       .configJson =
           R"({"project_id": "proj-fp", "location": "europe-west1", "default_conn_type": "GITHUB"})",
       .method = "POST",
       .path = "/v2/projects/proj-fp/locations/europe-west1/connections",
       .query = "connectionId=gh",
       .body = R"({"name": "projects/proj-fp/locations/europe-west1/connections/gh"})",
       .status = 0,
       .out = "Successfully created connection: "
              "projects/proj-fp/locations/europe-west1/connections/gh\n",
       .err =
           "<ts> Loaded configuration from {config} (Project: fp, Location: europe-west1)\n"
           "<ts> Config values initially set to: Project=fp, Location=europe-west1, Type=GITHUB\n" +
           std::string(kTokenLine)},
      // The service's refusal of a duplicate comes back under the action's prefix.
      {.name = "create duplicate",
       .args = {"-project", "proj-p", "-name", "gh"},
       .existing = true,
       .method = "POST",
       .path = "/v2/projects/proj-p/locations/global/connections",
       .query = "connectionId=gh",
       .body = kGh,
       .status = 1,
       .out = "",
       .err = pre + "<ts> Failed to create connection: error creating connection: HTTP 409 "
                    "(ALREADY_EXISTS): "
                    "connection projects/proj-p/locations/global/connections/gh already exists\n"},
      // The operation in the reply is never read, so a body that is not JSON is success.
      {.name = "create, reply not JSON",
       .args = {"-project", "proj-p", "-name", "gh"},
       .fault = Fault::NotJson(),
       .method = "POST",
       .path = "/v2/projects/proj-p/locations/global/connections",
       .query = "connectionId=gh",
       .body = kGh,
       .status = 0,
       .out = "Successfully created connection: projects/proj-p/locations/global/connections/gh\n",
       .err = pre},
      // delete sends no query and no body, and prints the short name.
      {.name = "delete",
       .args = {"-project", "proj-p", "-action", "delete", "-name", "gh"},
       .existing = true,
       .method = "DELETE",
       .path = "/v2/projects/proj-p/locations/global/connections/gh",
       .query = "",
       .body = nullptr,
       .status = 0,
       .out = "Successfully deleted connection: gh\n",
       .err = pre},
      {.name = "delete unknown",
       .args = {"-project", "proj-p", "-action", "delete", "-name", "gh"},
       .method = "DELETE",
       .path = "/v2/projects/proj-p/locations/global/connections/gh",
       .query = "",
       .body = nullptr,
       .status = 1,
       .out = "",
       .err = pre +
              "<ts> Failed to delete connection: error deleting connection: HTTP 404 (NOT_FOUND): "
              "connection projects/proj-p/locations/global/connections/gh not found\n"},
      {.name = "delete, reply not JSON",
       .args = {"-project", "proj-p", "-action", "delete", "-name", "gh"},
       .existing = true,
       .fault = Fault::NotJson(),
       .method = "DELETE",
       .path = "/v2/projects/proj-p/locations/global/connections/gh",
       .query = "",
       .body = nullptr,
       .status = 0,
       .out = "Successfully deleted connection: gh\n",
       .err = pre},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliHarness h;
    ASSERT_TRUE(h.emu().ok()) << h.emu().error();
    const std::string configPath =
        c.configJson != nullptr ? h.home().Write("config.json", c.configJson) : "";
    if (c.existing) {
      ASSERT_TRUE(h.emu().AddConnection(kGh));
    }
    if (c.fault) h.emu().AddFault(*c.fault);

    RunResult r = run(h, c.args, configPath);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, fill(c.err, configPath));

    auto sent = apiRequests(h.emu());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, c.method);
    EXPECT_EQ(sent[0].path, c.path);
    EXPECT_EQ(sent[0].query, c.query);
    if (c.body == nullptr) {
      EXPECT_EQ(sent[0].body, "");
    } else {
      EXPECT_EQ(parsed(sent[0].body), json::parse(c.body)) << sent[0].body;
    }
  }
}

// A write's 2xx reply that is an operation already ended in an error is a
// failure under the action's own prefix, with the error's code and message
// shown as the service's messages are (one line, secrets redacted, controls
// visible). Any other 2xx reply, an operation still running or one that
// succeeded included, is the success it always was.
TEST(CliCreateDelete, AnOperationEndedInAnErrorIsAFailure) {
  struct Case {
    const char* name;
    const char* action;  // create, create-gitlab or delete
    std::string reply;   // the write's 200 body
    std::string last;    // the last line: of stderr for a failure, else of stdout
  };
  const std::string op = R"({"name": "projects/proj-p/locations/global/operations/op-1", )";
  const std::string created =
      "Successfully created connection: projects/proj-p/locations/global/connections/gh\n";
  const std::string hostile =
      std::string(R"("key \u001b[31m )") + kCanaryToken + R"( red\r\n\u0007 \u202egnp.exe")";
  const Case cases[] = {
      {"create, code and message", "create",
       op + R"("done": true, "error": {"code": 6, "message": "connection gh already exists"}})",
       "<ts> Failed to create connection: error creating connection: operation failed with code "
       "6: connection gh already exists\n"},
      {"create-gitlab, code and message", "create-gitlab",
       op + R"("done": true, "error": {"code": 9, "message": "GitLab host unreachable",)"
            R"( "details": [{"@type": "type.googleapis.com/google.rpc.ErrorInfo"}]}})",
       "<ts> Failed to create GitLab connection: error creating GitLab connection: operation "
       "failed with code 9: GitLab host unreachable\n"},
      {"delete, code and message", "delete",
       op + R"("done": true, "error": {"code": 7, "message": "permission denied"}})",
       "<ts> Failed to delete connection: error deleting connection: operation failed with code "
       "7: permission denied\n"},
      // The token given with -token, controls and a bidirectional override.
      {"create, hostile message", "create",
       op + R"("done": true, "error": {"code": 3, "message": )" + hostile + "}}",
       "<ts> Failed to create connection: error creating connection: operation failed with code "
       "3: key [31m [redacted] red \\u202egnp.exe\n"},
      // A secret standing whole as the message is hidden too.
      {"delete, the token as the message", "delete",
       op + R"("done": true, "error": {"code": 16, "message": ")" + kCanaryToken + R"("}})",
       "<ts> Failed to delete connection: error deleting connection: operation failed with code "
       "16: [redacted]\n"},
      {"create, an error without code or message", "create", op + R"("done": true, "error": {}})",
       "<ts> Failed to create connection: error creating connection: operation failed\n"},
      {"create, done without an error", "create",
       op +
           R"("done": true, "response": {"name": "projects/proj-p/locations/global/connections/gh"}})",
       created},
      {"create, still running", "create", op + R"("done": false})", created},
      // Only an operation that says it is done has ended.
      {"create, an error but not done", "create", op + R"("error": {"code": 6, "message": "m"}})",
       created},
      {"create, done as a string", "create",
       op + R"("done": "true", "error": {"code": 6, "message": "m"}})", created},
      {"create, an error that is a string", "create", op + R"("done": true, "error": "m"})",
       created},
      {"delete, not an operation", "delete", R"(["done", true])",
       "Successfully deleted connection: gh\n"},
      {"create, empty", "create", "", created},
  };
  const std::string config = R"({"project_id": "proj-p", "connections": [{"name": "gh",
      "gitlab_config": {"host_uri": "https://gitlab.example.com",
                        "webhook_secret_version": "projects/proj-p/secrets/hook/versions/1",
                        "read_token_version": "projects/proj-p/secrets/read/versions/2",
                        "auth_token_version": "projects/proj-p/secrets/api/versions/3"}}]})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliHarness h;
    ASSERT_TRUE(h.emu().ok()) << h.emu().error();
    const std::string configPath = h.home().Write("config.json", config);
    h.emu().AddFault(Fault::Respond(200, c.reply).On("/v2/"));
    std::vector<std::string> args = {"-action", c.action, "-name", "gh"};
    if (std::string(c.action) == "create-gitlab") {
      args.insert(args.end(), {"-config", configPath});
    } else {
      args.insert(args.end(), {"-project", "proj-p"});
    }

    RunResult r = run(h, args);
    const bool failed = c.last.starts_with("<ts> Failed");
    EXPECT_EQ(r.status, failed ? 1 : 0);
    const std::string& stream = failed ? r.err : r.out;
    ASSERT_GE(stream.size(), c.last.size()) << stream;
    EXPECT_EQ(stream.substr(stream.size() - c.last.size()), c.last);
    if (failed && std::string(c.action) != "create-gitlab") {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(apiRequests(h.emu()).size(), 1u);
  }
}

TEST(CliCreateDelete, RefusesOtherTypesWithoutSending) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* configJson;  // nullptr: no file
    std::string err;
  };
  const std::string pre = "<ts> Using command-line project ID: 'p'\n";
  const std::string gitlabRefusal =
      "<ts> Failed to create connection: for GitLab connections, please use "
      "CreateGitLabConnection method\n";
  const Case cases[] = {
      // GITLAB has an action of its own.
      {"-type GITLAB",
       {"-project", "proj-p", "-name", "gh", "-type", "GITLAB"},
       nullptr,
       pre + "<ts> Using command-line connection type: 'GITLAB'\n" + kTokenLine + gitlabRefusal},
      // Types compare case-sensitively ...
      {"lower case",
       {"-project", "proj-p", "-name", "gh", "-type", "github"},
       nullptr,
       pre + "<ts> Using command-line connection type: 'github'\n" + kTokenLine +
           "<ts> Failed to create connection: unsupported connection type: github\n"},
      // ... and untrimmed.
      {"trailing blank",
       {"-project", "proj-p", "-name", "gh", "-type", "GITHUB "},
       nullptr,
       pre + "<ts> Using command-line connection type: 'GITHUB '\n" + kTokenLine +
           "<ts> Failed to create connection: unsupported connection type: GITHUB \n"},
      // The file's type reaches create, and a -type equal to the default never replaces it.
      {"GITLAB from the file",
       {"-config", "{config}", "-name", "gh", "-type", "GITHUB"},
       R"({"project_id": "proj-fp", "default_conn_type": "GITLAB"})",
       "<ts> Loaded configuration from {config} (Project: fp, Location: global)\n"
       "<ts> Config values initially set to: Project=fp, Location=global, Type=GITLAB\n" +
           std::string(kTokenLine) + gitlabRefusal},
      // An empty type in the file reads as GITHUB; a blank one is kept as it is.
      {"blank type from the file",
       {"-config", "{config}", "-name", "gh"},
       R"({"project_id": "proj-fp", "default_conn_type": " "})",
       "<ts> Loaded configuration from {config} (Project: fp, Location: global)\n"
       "<ts> Config values initially set to: Project=fp, Location=global, Type= \n" +
           std::string(kTokenLine) +
           "<ts> Failed to create connection: unsupported connection type:  \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliHarness h;
    ASSERT_TRUE(h.emu().ok()) << h.emu().error();
    const std::string configPath =
        c.configJson != nullptr ? h.home().Write("config.json", c.configJson) : "";
    RunResult r = run(h, c.args, configPath);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fill(c.err, configPath));
    EXPECT_TRUE(apiRequests(h.emu()).empty());
  }
}

// A GitLab entry without annotations; rows change it with a JSON merge patch.
constexpr const char* kGitlabEntry = R"({
  "name": "gl",
  "gitlab_config": {
    "host_uri": "https://gitlab.example.com",
    "webhook_secret_version": "projects/proj-fp/secrets/hook/versions/1",
    "read_token_version": "projects/proj-fp/secrets/read/versions/2",
    "auth_token_version": "projects/proj-fp/secrets/api/versions/3"
  }
})";

// What that entry makes the client send.
constexpr const char* kGitlabBody = R"({
  "gitlabConfig": {
    "hostUri": "https://gitlab.example.com",
    "webhookSecretSecretVersion": "projects/proj-fp/secrets/hook/versions/1",
    "readAuthorizerCredential": {"username": "oauth2",
                                 "userTokenSecretVersion": "projects/proj-fp/secrets/read/versions/2"},
    "authorizerCredential": {"username": "oauth2",
                             "userTokenSecretVersion": "projects/proj-fp/secrets/api/versions/3"}
  }
})";

json patched(const char* base, const char* patch) {
  json j = json::parse(base);
  j.merge_patch(json::parse(patch));
  return j;
}

TEST(CliCreateGitLab, SendsTheEntrysSettings) {
  struct Case {
    const char* name;
    const char* filePatch;   // merged into {"project_id": "proj-fp", "connections": [entry]}
    const char* entryPatch;  // merged into kGitlabEntry
    std::vector<std::string> extraArgs;
    const char* path;
    const char* bodyPatch;  // merged into kGitlabBody
    int status;
    const char* out;
    const char* err;  // after the file's two lines; "{config}" is the file's path
  };
  const char* const kCreated =
      "Creating GitLab connection 'gl' in project 'fp' (location: 'global')\n"
      "Successfully created GitLab connection: projects/proj-fp/locations/global/connections/gl\n";
  const char* const kFromFile =
      "<ts> Loaded configuration from {config} (Project: fp, Location: global)\n"
      "<ts> Config values initially set to: Project=fp, Location=global, Type=GITHUB\n"
      "<ts> Using provided access token for authentication\n"
      "<ts> For GitLab connection, using config values: Project='fp', Location='global'\n";
  const Case cases[] = {
      // Both credentials carry "oauth2"; no name in the body; annotations as written.
      {.name = "annotations",
       .filePatch = "{}",
       .entryPatch = R"({"annotations": {"team": "platform", "cost-center": "cc-1"}})",
       .extraArgs = {},
       .path = "/v2/projects/proj-fp/locations/global/connections",
       .bodyPatch = R"({"annotations": {"team": "platform", "cost-center": "cc-1"}})",
       .status = 0,
       .out = kCreated,
       .err = kFromFile},
      // An empty annotations map, or none, sends no annotations.
      {.name = "empty annotations",
       .filePatch = "{}",
       .entryPatch = R"({"annotations": {}})",
       .extraArgs = {},
       .path = "/v2/projects/proj-fp/locations/global/connections",
       .bodyPatch = "{}",
       .status = 0,
       .out = kCreated,
       .err = kFromFile},
      {.name = "no annotations",
       .filePatch = "{}",
       .entryPatch = "{}",
       .extraArgs = {},
       .path = "/v2/projects/proj-fp/locations/global/connections",
       .bodyPatch = "{}",
       .status = 0,
       .out = kCreated,
       .err = kFromFile},
      // An empty secret version leaves the credential with its user name alone;
      // the service's refusal is reported.
      {.name = "empty read secret",
       .filePatch = "{}",
       .entryPatch = R"({"gitlab_config": {"read_token_version": ""}})",
       .extraArgs = {},
       .path = "/v2/projects/proj-fp/locations/global/connections",
       .bodyPatch =
           R"({"gitlabConfig": {"readAuthorizerCredential": {"userTokenSecretVersion": null}}})",
       .status = 1,
       .out = "Creating GitLab connection 'gl' in project 'fp' (location: 'global')\n",
       .err = "<ts> Loaded configuration from {config} (Project: fp, Location: global)\n"
              "<ts> Config values initially set to: Project=fp, Location=global, Type=GITHUB\n"
              "<ts> Using provided access token for authentication\n"
              "<ts> For GitLab connection, using config values: Project='fp', Location='global'\n"
              "<ts> Failed to create GitLab connection: error creating GitLab connection: HTTP 400 "
              "(INVALID_ARGUMENT): 'connection.gitlab_config.readAuthorizerCredential."
              "user_token_secret_version' is required\n"},
      // Empty host and webhook are left out too, not sent as empty texts.
      {.name = "empty host and webhook",
       .filePatch = "{}",
       .entryPatch = R"({"gitlab_config": {"host_uri": "", "webhook_secret_version": ""}})",
       .extraArgs = {},
       .path = "/v2/projects/proj-fp/locations/global/connections",
       .bodyPatch = R"({"gitlabConfig": {"hostUri": null, "webhookSecretSecretVersion": null}})",
       .status = 1,
       .out = "Creating GitLab connection 'gl' in project 'fp' (location: 'global')\n",
       .err = "<ts> Loaded configuration from {config} (Project: fp, Location: global)\n"
              "<ts> Config values initially set to: Project=fp, Location=global, Type=GITHUB\n"
              "<ts> Using provided access token for authentication\n"
              "<ts> For GitLab connection, using config values: Project='fp', Location='global'\n"
              "<ts> Failed to create GitLab connection: error creating GitLab connection: HTTP 400 "
              "(INVALID_ARGUMENT): 'connection.gitlab_config.webhook_secret_secret_version' is "
              "required\n"},
      // The file's project and location win over -project and -location.
      {.name = "file beats flags",
       .filePatch = R"({"location": "europe-west1"})",
       .entryPatch = "{}",
       .extraArgs = {"-project", "proj-other", "-location", "us-central1"},
       .path = "/v2/projects/proj-fp/locations/europe-west1/connections",
       .bodyPatch = "{}",
       .status = 0,
       .out = "Creating GitLab connection 'gl' in project 'fp' (location: 'europe-west1')\n"
              "Successfully created GitLab connection: "
              "projects/proj-fp/locations/europe-west1/connections/gl\n",
       .err =
           "<ts> Loaded configuration from {config} (Project: fp, Location: europe-west1)\n"
           "<ts> Config values initially set to: Project=fp, Location=europe-west1, Type=GITHUB\n"
           "<ts> Using command-line project ID: 'other'\n"
           "<ts> Using command-line location: 'us-central1'\n"
           "<ts> Using provided access token for authentication\n"
           "<ts> For GitLab connection, using config values: Project='fp', "
           "Location='europe-west1'\n"},
      // A file without a location means "global", whatever -location said.
      {.name = "no location in the file",
       .filePatch = "{}",
       .entryPatch = "{}",
       .extraArgs = {"-location", "us-central1"},
       .path = "/v2/projects/proj-fp/locations/global/connections",
       .bodyPatch = "{}",
       .status = 0,
       .out = kCreated,
       .err = "<ts> Loaded configuration from {config} (Project: fp, Location: global)\n"
              "<ts> Config values initially set to: Project=fp, Location=global, Type=GITHUB\n"
              "<ts> Using command-line location: 'us-central1'\n"
              "<ts> Using provided access token for authentication\n"
              "<ts> For GitLab connection, using config values: Project='fp', Location='global'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliHarness h;
    ASSERT_TRUE(h.emu().ok()) << h.emu().error();
    json file = {{"project_id", "proj-fp"}, {"connections", {patched(kGitlabEntry, c.entryPatch)}}};
    file.merge_patch(json::parse(c.filePatch));
    const std::string configPath = h.home().Write("config.json", file.dump());
    std::vector<std::string> args = {"-action",  "create-gitlab", "-config",
                                     "{config}", "-name",         "gl"};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());

    RunResult r = run(h, args, configPath);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, fill(c.err, configPath));

    auto sent = apiRequests(h.emu());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, c.path);
    EXPECT_EQ(sent[0].query, "connectionId=gl");
    EXPECT_EQ(parsed(sent[0].body), patched(kGitlabBody, c.bodyPatch)) << sent[0].body;
  }
}

// Which entry of the file is used: each has its own host, so the request shows it.
TEST(CliCreateGitLab, ChoosesTheEntry) {
  struct Case {
    const char* name;
    const char* connections;  // the file's entries; secrets are filled in below
    const char* nameFlag;     // nullptr: no -name
    const char* chosenHost;   // nullptr: nothing is sent
    const char* chosenName;
    const char* fatal;  // nullptr: success
  };
  const Case cases[] = {
      // The entry named exactly like -name, wherever it stands.
      {"exact name", R"([{"name": "a", "gitlab_config": {"host_uri": "https://a"}},
                         {"name": "gl", "gitlab_config": {"host_uri": "https://gl"}}])",
       "gl", "https://gl", "gl", nullptr},
      // Of two entries with the same name, the first.
      {"first of duplicates", R"([{"name": "gl", "gitlab_config": {"host_uri": "https://one"}},
                                  {"name": "gl", "gitlab_config": {"host_uri": "https://two"}}])",
       "gl", "https://one", "gl", nullptr},
      // Names compare case-sensitively.
      {"case differs", R"([{"name": "gl-main", "gitlab_config": {"host_uri": "https://gl"}}])",
       "GL-Main", nullptr, nullptr, "Connection configuration not found for 'GL-Main'"},
      // No -name and one entry: that entry, whatever its name.
      {"lone entry", R"([{"name": "solo", "gitlab_config": {"host_uri": "https://solo"}}])",
       nullptr, "https://solo", "solo", nullptr},
      // No -name and two named entries: none, and the quotes hold nothing.
      {"no name, two entries", R"([{"name": "a", "gitlab_config": {"host_uri": "https://a"}},
                                   {"name": "b", "gitlab_config": {"host_uri": "https://b"}}])",
       nullptr, nullptr, nullptr, "Connection configuration not found for ''"},
      // No -name matches an entry whose name is empty; the service then refuses the empty id.
      {"no name, empty entry name", R"([{"name": "a", "gitlab_config": {"host_uri": "https://a"}},
                                        {"name": "", "gitlab_config": {"host_uri": "https://e"}}])",
       nullptr, "https://e", "",
       "Failed to create GitLab connection: error creating GitLab connection: HTTP 400 "
       "(INVALID_ARGUMENT): connection_id is required"},
      {"no entries", "[]", "gl", nullptr, nullptr, "Connection configuration not found for 'gl'"},
      // The refusal names the entry, which is the lone one here.
      {"no GitLab settings", R"([{"name": "solo"}])", nullptr, nullptr, nullptr,
       "GitLab configuration not found for connection 'solo'"},
  };
  const json secrets = {{"webhook_secret_version", "projects/proj-fp/secrets/hook/versions/1"},
                        {"read_token_version", "projects/proj-fp/secrets/read/versions/2"},
                        {"auth_token_version", "projects/proj-fp/secrets/api/versions/3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliHarness h;
    ASSERT_TRUE(h.emu().ok()) << h.emu().error();
    json entries = json::parse(c.connections);
    for (json& entry : entries) {
      if (entry.contains("gitlab_config")) entry["gitlab_config"].update(secrets);
    }
    const std::string configPath = h.home().Write(
        "config.json", json{{"project_id", "proj-fp"}, {"connections", entries}}.dump());
    std::vector<std::string> args = {"-action", "create-gitlab", "-config", "{config}"};
    if (c.nameFlag != nullptr) args.insert(args.end(), {"-name", c.nameFlag});

    RunResult r = run(h, args, configPath);
    std::string out,
        err = fill(
            "<ts> Loaded configuration from {config} (Project: fp, Location: global)\n"
            "<ts> Config values initially set to: Project=fp, Location=global, Type=GITHUB\n"
            "<ts> Using provided access token for authentication\n",
            configPath);
    if (c.chosenHost != nullptr) {
      out = std::string("Creating GitLab connection '") + c.chosenName +
            "' in project 'fp' (location: 'global')\n";
      err += "<ts> For GitLab connection, using config values: Project='fp', Location='global'\n";
    }
    if (c.fatal == nullptr) {
      out += std::string("Successfully created GitLab connection: ") +
             "projects/proj-fp/locations/global/connections/" + c.chosenName + "\n";
    } else {
      err += std::string("<ts> ") + c.fatal + "\n";
    }
    EXPECT_EQ(r.status, c.fatal == nullptr ? 0 : 1);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);

    auto sent = apiRequests(h.emu());
    if (c.chosenHost == nullptr) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, std::string("connectionId=") + c.chosenName);
    EXPECT_EQ(parsed(sent[0].body)["gitlabConfig"]["hostUri"], c.chosenHost);
  }
}

TEST(CliCreateGitLab, NeedsAReadableFile) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* err;  // "{config}" is a path that does not exist
  };
  const Case cases[] = {
      // The file is checked only after the credential line and the client.
      {"no -config",
       {"-project", "proj-p", "-action", "create-gitlab", "-name", "gl"},
       "<ts> Using command-line project ID: 'p'\n"
       "<ts> Using provided access token for authentication\n"
       "<ts> Config file is required for creating GitLab connections\n"},
      // Without -project as well, the missing project is reported first.
      {"no -config, no -project",
       {"-action", "create-gitlab", "-name", "gl"},
       "<ts> project ID is required (provide via --project flag or config file)\n"},
      // The first load only warns; the second one ends the run.
      {"unreadable file",
       {"-project", "proj-p", "-action", "create-gitlab", "-config", "{config}", "-name", "gl"},
       "<ts> Warning: Failed to load config file: failed to read config file: open {config}: "
       "no such file or directory\n"
       "<ts> Using command-line project ID: 'p'\n"
       "<ts> Using provided access token for authentication\n"
       "<ts> Failed to load config file: failed to read config file: open {config}: "
       "no such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliHarness h;
    ASSERT_TRUE(h.emu().ok()) << h.emu().error();
    const std::string missing = h.home().path() + "/missing.json";
    RunResult r = run(h, c.args, missing);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fill(c.err, missing));
    EXPECT_TRUE(apiRequests(h.emu()).empty());
  }
}

}  // namespace

// A file that cannot be loaded may have named another location: delete then
// stops before anything is sent, while every other action only warns.
TEST(CliCreateDelete, DeleteRefusesAnUnloadableFile) {
  CliHarness h;
  ASSERT_TRUE(h.emu().ok()) << h.emu().error();
  ASSERT_TRUE(
      h.emu().AddConnection(R"({"name": "projects/proj-p/locations/global/connections/gl3"})"));
  const std::string broken =
      h.home().Write("c.json", R"({"project_id": "proj-p", "location": "us-central1",})");
  const std::string missing = h.home().path() + "/missing.json";
  struct Case {
    const char* name;
    std::string path;
    std::string cause;  // how the reader's own message begins
  };
  const Case cases[] = {
      {"trailing comma", broken, "failed to parse config file: "},
      {"no such file", missing, "failed to read config file: open " + missing + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r =
        run(h, {"-config", "{config}", "-project", "proj-p", "-action", "delete", "-name", "gl3"},
            c.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // One fatal line, with the reader's message between the path and the end.
    const std::string head = "<ts> Failed to load config file " + c.path + ": " + c.cause;
    const std::string tail = "; the deletion was not attempted\n";
    EXPECT_TRUE(r.err.starts_with(head)) << r.err;
    EXPECT_TRUE(r.err.ends_with(tail)) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_TRUE(apiRequests(h.emu()).empty());
  }

  // The connection is still there, and get only warns about the same file.
  RunResult r = run(
      h, {"-config", "{config}", "-project", "proj-p", "-action", "get", "-name", "gl3"}, broken);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Connection details:\nName: projects/proj-p/locations/global/connections/gl3\n"
            "Disabled: false\n");
  EXPECT_EQ(r.err.find("Warning: Failed to load config file: failed to parse config file"), 5u)
      << r.err;
}

namespace {

// Requests the program's own checks say it cannot make are not sent: a
// create-gitlab whose file names no project (the flag's would not apply), a
// delete whose explicit -location the file's location overrode, and a
// create-gitlab entry whose name holds a control character.
TEST(CliCreateDelete, RefusesBeforeSendingWhatItCannotMean) {
  struct Case {
    const char* name;
    std::string configJson;  // empty: no file
    std::vector<std::string> args;
    int status;
    std::vector<std::string> sent;  // "METHOD path" of /v2 requests
    std::string err;                // "{config}" is the file's path
  };
  const std::string kNoProject =
      "<ts> Config file {config} names no project_id: create-gitlab creates the connection in "
      "the file's project (-project does not apply to it); no request was sent\n";
  const std::string kGl =
      R"({"name": "gl", "gitlab_config": {"host_uri": "https://gitlab.example.com",)"
      R"( "webhook_secret_version": "projects/proj-fp/secrets/w/versions/1",)"
      R"( "read_token_version": "projects/proj-fp/secrets/r/versions/1",)"
      R"( "auth_token_version": "projects/proj-fp/secrets/a/versions/1"}})";
  const Case cases[] = {
      {"create-gitlab, file without project_id, -project given",
       "{\"connections\": [" + kGl + "]}",
       {"-project", "proj-p", "-action", "create-gitlab", "-config", "{config}", "-name", "gl"},
       1,
       {},
       "<ts> Loaded configuration from {config} (Project: , Location: global)\n"
       "<ts> Config values initially set to: Project=, Location=global, Type=GITHUB\n"
       "<ts> Using command-line project ID: 'p'\n" +
           std::string(kTokenLine) + kNoProject},
      {"create-gitlab, an entry name holding a control character",
       std::string(R"({"project_id": "proj-fp", "connections": [)") +
           R"({"name": "gl\u001b[2J", "gitlab_config": {"host_uri": "https://g.example.com"}}]})",
       {"-action", "create-gitlab", "-config", "{config}"},
       1,
       {},
       "<ts> Loaded configuration from {config} (Project: fp, Location: global)\n"
       "<ts> Config values initially set to: Project=fp, Location=global, Type=GITHUB\n" +
           std::string(kTokenLine) +
           "<ts> connection name 'gl\\x1b[2J' holds a control character; no request was sent\n"},
      {"delete, -location global overridden by the file's us-central1",
       R"({"project_id": "proj-p", "location": "us-central1"})",
       {"-config", "{config}", "-location", "global", "-action", "delete", "-name", "same"},
       1,
       {},
       "<ts> Loaded configuration from {config} (Project: p, Location: us-central1)\n"
       "<ts> Config values initially set to: Project=p, Location=us-central1, Type=GITHUB\n"
       "<ts> -location 'global' was given but the location in effect is 'us-central1' (the "
       "config file's); the deletion was not attempted\n"},
      {"delete, --location=global spelt otherwise",
       R"({"project_id": "proj-p", "location": "us-central1"})",
       {"-config", "{config}", "--location=global", "-action", "delete", "-name", "same"},
       1,
       {},
       "<ts> Loaded configuration from {config} (Project: p, Location: us-central1)\n"
       "<ts> Config values initially set to: Project=p, Location=us-central1, Type=GITHUB\n"
       "<ts> -location 'global' was given but the location in effect is 'us-central1' (the "
       "config file's); the deletion was not attempted\n"},
      // An explicitly empty -location names no location either: not a guess to act on.
      {"delete, empty -location, no file",
       "",
       {"-project", "proj-p", "-location=", "-action", "delete", "-name", "same"},
       1,
       {},
       "<ts> Using command-line project ID: 'p'\n"
       "<ts> -location '' was given but the location in effect is 'global'; the deletion was "
       "not attempted\n"},
      // The explicit location is the one used: delete goes ahead.
      {"delete, -location global and a file naming global",
       R"({"project_id": "proj-p", "location": "global"})",
       {"-config", "{config}", "-location", "global", "-action", "delete", "-name", "same"},
       0,
       {"DELETE /v2/projects/proj-p/locations/global/connections/same"},
       "<ts> Loaded configuration from {config} (Project: p, Location: global)\n"
       "<ts> Config values initially set to: Project=p, Location=global, Type=GITHUB\n" +
           std::string(kTokenLine)},
      {"delete, -location us-central1 over the file's europe-west1",
       R"({"project_id": "proj-p", "location": "europe-west1"})",
       {"-config", "{config}", "-location", "us-central1", "-action", "delete", "-name", "same"},
       0,
       {"DELETE /v2/projects/proj-p/locations/us-central1/connections/same"},
       "<ts> Loaded configuration from {config} (Project: p, Location: europe-west1)\n"
       "<ts> Config values initially set to: Project=p, Location=europe-west1, Type=GITHUB\n"
       "<ts> Using command-line location: 'us-central1'\n" +
           std::string(kTokenLine)},
      // Other actions keep the rule: the file's location wins over "global".
      {"get, -location global overridden by the file's us-central1",
       R"({"project_id": "proj-p", "location": "us-central1"})",
       {"-config", "{config}", "-location", "global", "-action", "get", "-name", "same"},
       0,
       {"GET /v2/projects/proj-p/locations/us-central1/connections/same"},
       "<ts> Loaded configuration from {config} (Project: p, Location: us-central1)\n"
       "<ts> Config values initially set to: Project=p, Location=us-central1, Type=GITHUB\n" +
           std::string(kTokenLine)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliHarness h;
    ASSERT_TRUE(h.emu().ok()) << h.emu().error();
    for (const char* location : {"global", "us-central1", "europe-west1"}) {
      const std::string stored =
          std::string("projects/proj-p/locations/") + location + "/connections/same";
      ASSERT_TRUE(h.emu().AddConnection(json{{"name", stored}}.dump()));
    }
    const std::string configPath =
        c.configJson.empty() ? "" : h.home().Write("config.json", c.configJson);
    RunResult r = run(h, c.args, configPath);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, fill(c.err, configPath));
    std::vector<std::string> sent;
    for (const RecordedRequest& req : apiRequests(h.emu()))
      sent.push_back(req.method + " " + req.path);
    EXPECT_EQ(sent, c.sent);
  }
}

}  // namespace
