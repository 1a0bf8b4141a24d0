// The binary end to end for "create", "create-gitlab" and "delete": what the
// emulator was sent, what was printed, and the exit status.
#include "tests/support/cli_case.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace {

using emulator::Fault;
using emulator::RecordedRequest;
using nlohmann::json;
using testing_support::CliCase;
using testing_support::CliHarness;
using testing_support::kCanaryToken;
using testing_support::RunResult;
using testing_support::SentRequest;

// A plain pointer, not a std::string, so it cannot be joined to a literal or to another pointer
// with +. Expressions that have no std::string on the left yet wrap it as std::string(kTokenLine).
constexpr const char* kTokenLine = "<ts> Using provided access token for authentication\n";

// `args` with the canary token, which the emulator then requires.
std::vector<std::string> WithToken(std::vector<std::string> args) {
  // The token goes last, behind the flags of the row. A row whose arguments held a word that is
  // not a flag would end flag parsing there, and -token would not be read. The list is taken by
  // value, so the caller's copy stays as it was.
  args.insert(args.end(), {"-token", kCanaryToken});
  return args;
}

// Handed to RunCase as the step that prepares a row's emulator before the program runs. A test
// that builds its own harness has to call it by hand, as DeleteRefusesAnUnloadableFile does.
void requireToken(CliHarness& h) { h.emu().RequireBearerToken(kCanaryToken); }

// Keeps the API calls in the order they were recorded and drops the rest, such as a request to
// /token, so that a count of the result speaks of calls under /v2/ alone.
std::vector<RecordedRequest> apiRequests(const emulator::Emulator& emu) {
  std::vector<RecordedRequest> api;
  for (const RecordedRequest& r : emu.requests()) {
    if (r.path.starts_with("/v2/")) api.push_back(r);
  }
  return api;
}

json parsed(const std::string& body) {
  // The nullptr is the unused parser callback. With exceptions off, text that is not JSON gives a
  // discarded value instead of throwing here, but indexing that value with a key still throws,
  // which the test framework reports as a failure.
  return json::parse(body, nullptr, /*allow_exceptions=*/false);
}

// Used in two roles: as the connection stored in the emulator before a run, and as the body that
// create is expected to send for a GitHub connection. A field added here would change both the
// starting state and the expectation.
constexpr const char* kGh = R"({"name": "projects/proj-p/locations/global/connections/gh"})";

// Every row expects one API request, the failing rows included: the 409 and the 404 are answers of
// the service, so the request must have gone out first. Refusals made by the program itself are
// tested further down with sendsNothing.
TEST(CliCreateDelete, SendsOneRequestAndReports) {
  // The lines every run with -project proj-p writes before it acts.
  const std::string pre =
      std::string("<ts> Using command-line project ID: 'proj-p'\n") + kTokenLine;
  // Rows whose log has other lines between the project line and the token line, or no project line
  // at all, cannot use `pre` and spell out their stderr. With -location us-central1, for example,
  // the location line stands between the two.
  const std::vector<CliCase> cases = {
      // create with no file, -type or -location: a GitHub connection in "global",
      // the body holding the full name alone and the short name as connectionId.
      {.name = "create defaults",
       .args = WithToken({"-project", "proj-p", "-name", "gh"}),
       .out = "Successfully created connection: projects/proj-p/locations/global/connections/gh\n",
       .err = pre,
       .status = 0,
       .api = {{{.method = "POST",
                 .path = "/v2/projects/proj-p/locations/global/connections",
                 .query = "connectionId=gh",
                 .body = kGh}}}},
      // -location moves both the parent in the path and the name in the body.
      {.name = "create in a location",
       .args = WithToken({"-project", "proj-p", "-location", "us-central1", "-name", "gh"}),
       .out = "Successfully created connection: "
              "projects/proj-p/locations/us-central1/connections/gh\n",
       .err = "<ts> Using command-line project ID: 'proj-p'\n"
              "<ts> Using command-line location: 'us-central1'\n" +
              std::string(kTokenLine),
       .status = 0,
       .api = {{{.method = "POST",
                 .path = "/v2/projects/proj-p/locations/us-central1/connections",
                 .query = "connectionId=gh",
                 .body = R"({"name": "projects/proj-p/locations/us-central1/connections/gh"})"}}}},
      // Project, location and type come from the file when no flag overrides them.
      {.name = "create from the file",
       .args = WithToken({"-config", "{config}", "-name", "gh"}),
       .config =
           R"({"project_id": "proj-fp", "location": "europe-west1", "default_conn_type": "GITHUB"})",
       .out = "Successfully created connection: "
              "projects/proj-fp/locations/europe-west1/connections/gh\n",
       .err = "<ts> Loaded configuration from {config} (Project: proj-fp, Location: europe-west1)\n"
              "<ts> Config values initially set to: Project=proj-fp, Location=europe-west1, "
              "Type=GITHUB\n" +
              std::string(kTokenLine),
       .status = 0,
       .api = {{{.method = "POST",
                 .path = "/v2/projects/proj-fp/locations/europe-west1/connections",
                 .query = "connectionId=gh",
                 .body =
                     R"({"name": "projects/proj-fp/locations/europe-west1/connections/gh"})"}}}},
      // The service's refusal of a duplicate comes back under the action's prefix.
      {.name = "create duplicate",
       .args = WithToken({"-project", "proj-p", "-name", "gh"}),
       .connections = {kGh},
       .out = "",
       .err = pre + "<ts> Failed to create connection: error creating connection: HTTP 409 "
                    "(ALREADY_EXISTS): "
                    "connection projects/proj-p/locations/global/connections/gh already exists\n",
       .status = 1,
       .api = {{{.method = "POST",
                 .path = "/v2/projects/proj-p/locations/global/connections",
                 .query = "connectionId=gh",
                 .body = kGh}}}},
      // The operation in the reply is never read, so a body that is not JSON is success.
      {.name = "create, reply not JSON",
       .args = WithToken({"-project", "proj-p", "-name", "gh"}),
       .faults = {Fault::NotJson()},
       .out = "Successfully created connection: projects/proj-p/locations/global/connections/gh\n",
       .err = pre,
       .status = 0,
       .api = {{{.method = "POST",
                 .path = "/v2/projects/proj-p/locations/global/connections",
                 .query = "connectionId=gh",
                 .body = kGh}}}},
      // delete sends no query and no body, and prints the short name.
      {.name = "delete",
       .args = WithToken({"-project", "proj-p", "-action", "delete", "-name", "gh"}),
       .connections = {kGh},
       .out = "Successfully deleted connection: gh\n",
       .err = pre,
       .status = 0,
       .api = {{{.method = "DELETE",
                 .path = "/v2/projects/proj-p/locations/global/connections/gh",
                 .query = "",
                 .body = ""}}}},
      {.name = "delete unknown",
       .args = WithToken({"-project", "proj-p", "-action", "delete", "-name", "gh"}),
       .out = "",
       .err = pre +
              "<ts> Failed to delete connection: error deleting connection: HTTP 404 (NOT_FOUND): "
              "connection projects/proj-p/locations/global/connections/gh not found\n",
       .status = 1,
       .api = {{{.method = "DELETE",
                 .path = "/v2/projects/proj-p/locations/global/connections/gh",
                 .query = "",
                 .body = ""}}}},
      {.name = "delete, reply not JSON",
       .args = WithToken({"-project", "proj-p", "-action", "delete", "-name", "gh"}),
       .connections = {kGh},
       .faults = {Fault::NotJson()},
       .out = "Successfully deleted connection: gh\n",
       .err = pre,
       .status = 0,
       .api = {{{.method = "DELETE",
                 .path = "/v2/projects/proj-p/locations/global/connections/gh",
                 .query = "",
                 .body = ""}}}},
  };
  // No row sees what another one left behind. "create defaults" makes the connection gh, yet
  // "delete unknown" later expects 404 for the same name, and "create duplicate" gets its 409 only
  // because it lists gh under `connections`. A row that needs a stored connection must therefore
  // name it itself.
  for (const CliCase& c : cases) testing_support::RunCase(c, requireToken);
}

// A write's 2xx reply that is an operation already ended in an error is a
// failure under the action's own prefix, with the error's code and message
// shown as the service's messages are (one line, secrets redacted, controls
// visible). Any other 2xx reply, an operation still running or one that
// succeeded included, is the success it always was.
TEST(CliCreateDelete, AnOperationEndedInAnErrorIsAFailure) {
  // An unfinished JSON object on purpose: it stops after the comma that follows the name. Each row
  // that uses it adds the remaining fields and the closing brace, so op + "\"done\": false}"
  // becomes a whole operation.
  const std::string op = R"({"name": "projects/proj-p/locations/global/operations/op-1", )";
  // What create prints for any reply that does not count as a failed operation. It names the
  // connection in full, while delete prints the short name, so the successful delete row writes
  // its own line.
  const std::string created =
      "Successfully created connection: projects/proj-p/locations/global/connections/gh\n";
  const std::string hostile =
      std::string(R"("key \u001b[31m )") + kCanaryToken + R"( red\r\n\u0007 \u202egnp.exe")";
  // Every row is given this file, but only create-gitlab passes -config and reads it. Its project
  // equals the -project of the other actions and it names no location, so all rows end in
  // projects/proj-p/locations/global and can share their expected paths. The entry is called gh to
  // match the -name that every row passes.
  const std::string config = R"({"project_id": "proj-p", "connections": [{"name": "gh",
      "gitlab_config": {"host_uri": "https://gitlab.example.com",
                        "webhook_secret_version": "projects/proj-p/secrets/hook/versions/1",
                        "read_token_version": "projects/proj-p/secrets/read/versions/2",
                        "auth_token_version": "projects/proj-p/secrets/api/versions/3"}}]})";
  // `last` is the last line: of stderr for a failure, else of stdout.
  auto row = [&](const char* name, const std::string& action, const std::string& reply,
                 const std::string& last) {
    // The outcome of a row is read off its last line: text that begins with "<ts> Failed" means
    // status 1 and a line on stderr, anything else means status 0 and a line on stdout. A new
    // failure row with another beginning would be checked as a success.
    const bool failed = last.starts_with("<ts> Failed");
    std::vector<std::string> args = {"-action", action, "-name", "gh"};
    if (action == "create-gitlab") {
      // create-gitlab takes its project and its connection settings from the file, so it gets
      // -config in place of -project.
      args.insert(args.end(), {"-config", "{config}"});
    } else {
      args.insert(args.end(), {"-project", "proj-p"});
    }
    // Delete names the connection in the path, whereas both create actions post to the collection
    // and differ in what they send there. Query and body are left unset here, as
    // SendsOneRequestAndReports already states them.
    const bool del = action == "delete";
    // The fault answers the /v2/ call with status 200 and the row's reply, so the result depends
    // on that reply alone. This is why a delete row can expect success although no connection gh
    // was stored.
    CliCase c{.name = name,
              .args = WithToken(args),
              .config = config,
              .faults = {Fault::Respond(200, reply).On("/v2/")},
              .status = failed ? 1 : 0,
              .api = {{{.method = del ? "DELETE" : "POST",
                        .path = del ? "/v2/projects/proj-p/locations/global/connections/gh"
                                    : "/v2/projects/proj-p/locations/global/connections"}}}};
    (failed ? c.errEnds : c.outEnds) = last;
    // An empty stdout can be asked of create and delete only. By the time its request fails,
    // create-gitlab has already printed its "Creating GitLab connection" line, so its failure row
    // leaves stdout open.
    if (failed && !(action == "create-gitlab")) c.out = "";
    return c;
  };
  // Taken together the rows say when a reply is a failure: "done" must be the JSON value true and
  // "error" must be an object. An empty error object still counts and gives "operation failed"
  // without a code, while "done": "true" or "error": "m" does not. An array and an empty body are
  // not operations, so they count as success too.
  const std::vector<CliCase> cases = {
      row("create, code and message", "create",
          op + R"("done": true, "error": {"code": 6, "message": "connection gh already exists"}})",
          "<ts> Failed to create connection: error creating connection: operation failed with code "
          "6: connection gh already exists\n"),
      row("create-gitlab, code and message", "create-gitlab",
          op + R"("done": true, "error": {"code": 9, "message": "GitLab host unreachable",)"
               R"( "details": [{"@type": "type.googleapis.com/google.rpc.ErrorInfo"}]}})",
          "<ts> Failed to create GitLab connection: error creating GitLab connection: operation "
          "failed with code 9: GitLab host unreachable\n"),
      row("delete, code and message", "delete",
          op + R"("done": true, "error": {"code": 7, "message": "permission denied"}})",
          "<ts> Failed to delete connection: error deleting connection: operation failed with code "
          "7: permission denied\n"),
      // The token given with -token, controls and a bidirectional override.
      row("create, hostile message", "create",
          op + R"("done": true, "error": {"code": 3, "message": )" + hostile + "}}",
          "<ts> Failed to create connection: error creating connection: operation failed with code "
          "3: key [31m [redacted] red \\u202egnp.exe\n"),
      // A secret standing whole as the message is hidden too.
      row("delete, the token as the message", "delete",
          op + R"("done": true, "error": {"code": 16, "message": ")" + kCanaryToken + R"("}})",
          "<ts> Failed to delete connection: error deleting connection: operation failed with code "
          "16: [redacted]\n"),
      row("create, an error without code or message", "create",
          op + R"("done": true, "error": {}})",
          "<ts> Failed to create connection: error creating connection: operation failed\n"),
      row("create, done without an error", "create",
          op +
              R"("done": true, "response": {"name": "projects/proj-p/locations/global/connections/gh"}})",
          created),
      row("create, still running", "create", op + R"("done": false})", created),
      // Only an operation that says it is done has ended.
      row("create, an error but not done", "create",
          op + R"("error": {"code": 6, "message": "m"}})", created),
      row("create, done as a string", "create",
          op + R"("done": "true", "error": {"code": 6, "message": "m"}})", created),
      row("create, an error that is a string", "create", op + R"("done": true, "error": "m"})",
          created),
      row("delete, not an operation", "delete", R"(["done", true])",
          "Successfully deleted connection: gh\n"),
      row("create, empty", "create", "", created),
  };
  for (const CliCase& c : cases) testing_support::RunCase(c, requireToken);
}

// Each expected stderr holds the token line before the refusal, which fixes the order: credentials
// are chosen first, then create looks at the type, and the run ends before a request is made.
TEST(CliCreateDelete, RefusesOtherTypesWithoutSending) {
  // Only the project line, unlike the `pre` of SendsOneRequestAndReports. The line about -type is
  // logged between the project line and the token line, so the rows must put the three together
  // themselves.
  const std::string pre = "<ts> Using command-line project ID: 'proj-p'\n";
  // Shared by two rows because the wording does not depend on where the type came from: GITLAB
  // given with -type and GITLAB read from the file end in the same line.
  const std::string gitlabRefusal =
      "<ts> Failed to create connection: for GitLab connections, please use "
      "CreateGitLabConnection method\n";
  // `configJson`: nullptr for no file.
  auto row = [](const char* name, const std::vector<std::string>& args, const char* configJson,
                const std::string& err) {
    // `err` is the whole of stderr, not just its last line, so a row also shows whether the type
    // was logged as coming from the command line.
    CliCase c{.name = name,
              .args = WithToken(args),
              .out = "",
              .err = err,
              .status = 1,
              .sendsNothing = true};
    // Left unset, no file is written and "{config}" would name a path that does not exist, which
    // NeedsAReadableFile makes use of.
    if (configJson != nullptr) c.config = configJson;
    return c;
  };
  // The type starts as GITHUB, a type in the file replaces it, and -type replaces that only when
  // it differs from GITHUB byte for byte. Blanks count in the expected text: "GITHUB " leaves one
  // blank before the newline, and the type " " leaves two, one from the message and one that is
  // the type itself. An editor that trims or joins blanks would break these rows.
  const std::vector<CliCase> cases = {
      // GITLAB has an action of its own.
      row("-type GITLAB", {"-project", "proj-p", "-name", "gh", "-type", "GITLAB"}, nullptr,
          pre + "<ts> Using command-line connection type: 'GITLAB'\n" + kTokenLine + gitlabRefusal),
      // Types compare case-sensitively ...
      row("lower case", {"-project", "proj-p", "-name", "gh", "-type", "github"}, nullptr,
          pre + "<ts> Using command-line connection type: 'github'\n" + kTokenLine +
              "<ts> Failed to create connection: unsupported connection type: github\n"),
      // ... and untrimmed.
      row("trailing blank", {"-project", "proj-p", "-name", "gh", "-type", "GITHUB "}, nullptr,
          pre + "<ts> Using command-line connection type: 'GITHUB '\n" + kTokenLine +
              "<ts> Failed to create connection: unsupported connection type: GITHUB \n"),
      // The file's type reaches create, and a -type equal to the default never replaces it.
      row("GITLAB from the file", {"-config", "{config}", "-name", "gh", "-type", "GITHUB"},
          R"({"project_id": "proj-fp", "default_conn_type": "GITLAB"})",
          "<ts> Loaded configuration from {config} (Project: proj-fp, Location: global)\n"
          "<ts> Config values initially set to: Project=proj-fp, Location=global, Type=GITLAB\n" +
              std::string(kTokenLine) + gitlabRefusal),
      // An empty type in the file reads as GITHUB; a blank one is kept as it is.
      row("blank type from the file", {"-config", "{config}", "-name", "gh"},
          R"({"project_id": "proj-fp", "default_conn_type": " "})",
          "<ts> Loaded configuration from {config} (Project: proj-fp, Location: global)\n"
          "<ts> Config values initially set to: Project=proj-fp, Location=global, Type= \n" +
              std::string(kTokenLine) +
              "<ts> Failed to create connection: unsupported connection type:  \n"),
  };
  for (const CliCase& c : cases) testing_support::RunCase(c, requireToken);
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

// Applies a JSON merge patch to a fresh copy of `base`: objects merge key by key, null removes a
// key, and any other value replaces what was there. {"gitlabConfig": {"hostUri": null}} thus drops
// hostUri and keeps the rest of gitlabConfig, and "{}" changes nothing.
json patched(const char* base, const char* patch) {
  // Unlike parsed(), these calls throw on bad JSON. Both texts are written in this test, so a slip
  // in one should stop the test at once and not pass as an odd expectation.
  json j = json::parse(base);
  j.merge_patch(json::parse(patch));
  return j;
}

// The rows change the entry and the expected body side by side. The entry's name becomes
// connectionId in the query and is absent from the body, read_token_version ends up in
// readAuthorizerCredential, and auth_token_version in authorizerCredential. A change to
// kGitlabEntry needs the matching change in kGitlabBody.
TEST(CliCreateGitLab, SendsTheEntrysSettings) {
  // The first line is printed before the request and the second after a good reply, which is why
  // rows that the service refuses expect the first line alone. Both lines are for "global"; the
  // row with another location writes its own.
  const char* const kCreated =
      "Creating GitLab connection 'gl' in project 'proj-fp' (location: 'global')\n"
      "Successfully created GitLab connection: projects/proj-fp/locations/global/connections/gl\n";
  // There is no line about a command-line project because gitlabArgs passes no -project. The last
  // line belongs to create-gitlab and comes after the token line, once the action has settled on
  // the file's project and location.
  const char* const kFromFile =
      "<ts> Loaded configuration from {config} (Project: proj-fp, Location: global)\n"
      "<ts> Config values initially set to: Project=proj-fp, Location=global, Type=GITHUB\n"
      "<ts> Using provided access token for authentication\n"
      "<ts> For GitLab connection, using config values: Project='proj-fp', Location='global'\n";
  // The file holds kGitlabEntry changed by `entryPatch`, then is changed by
  // `filePatch` itself.
  auto gitlabFile = [](const char* filePatch, const char* entryPatch) {
    // The inner braces around patched(...) make a JSON array with one element, since "connections"
    // is a list. The outer pairs, each starting with a string, make an object.
    json file = {{"project_id", "proj-fp"}, {"connections", {patched(kGitlabEntry, entryPatch)}}};
    // A merge patch replaces an array as a whole, so a change to the entry made through
    // `filePatch` would have to repeat all of it. That is why the entry has a patch of its own,
    // applied first. {"location": "europe-west1"} here simply adds a key beside the project.
    file.merge_patch(json::parse(filePatch));
    return file.dump();
  };
  auto gitlabArgs = [](const std::vector<std::string>& extraArgs) {
    // No -project on purpose: the run must get proj-fp from the file. The name selects the entry
    // "gl", the only one gitlabFile writes.
    std::vector<std::string> args = {"-action",  "create-gitlab", "-config",
                                     "{config}", "-name",         "gl"};
    // The extra flags are appended to the fixed ones. The row "file beats flags" uses this to add
    // a project and a location that must show up in the log but not in the request.
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return args;
  };
  // An empty text in the file becomes a missing key in the request, which the expected bodies
  // express as null in their patch. With host and webhook both empty, the refusal still names only
  // the webhook secret. In "file beats flags" the flag lines are logged as for any action, yet the
  // path holds proj-fp and europe-west1, and proj-other is never sent.
  const std::vector<CliCase> cases = {
      // Both credentials carry "oauth2"; no name in the body; annotations as written.
      {.name = "annotations",
       .args = WithToken(gitlabArgs({})),
       .config =
           gitlabFile("{}", R"({"annotations": {"team": "platform", "cost-center": "cc-1"}})"),
       .out = kCreated,
       .err = kFromFile,
       .status = 0,
       .api = {{{.method = "POST",
                 .path = "/v2/projects/proj-fp/locations/global/connections",
                 .query = "connectionId=gl",
                 .body = patched(kGitlabBody,
                                 R"({"annotations": {"team": "platform", "cost-center": "cc-1"}})")
                             .dump()}}}},
      // An empty annotations map, or none, sends no annotations.
      {.name = "empty annotations",
       .args = WithToken(gitlabArgs({})),
       .config = gitlabFile("{}", R"({"annotations": {}})"),
       .out = kCreated,
       .err = kFromFile,
       .status = 0,
       .api = {{{.method = "POST",
                 .path = "/v2/projects/proj-fp/locations/global/connections",
                 .query = "connectionId=gl",
                 .body = patched(kGitlabBody, "{}").dump()}}}},
      {.name = "no annotations",
       .args = WithToken(gitlabArgs({})),
       .config = gitlabFile("{}", "{}"),
       .out = kCreated,
       .err = kFromFile,
       .status = 0,
       .api = {{{.method = "POST",
                 .path = "/v2/projects/proj-fp/locations/global/connections",
                 .query = "connectionId=gl",
                 .body = patched(kGitlabBody, "{}").dump()}}}},
      // An empty secret version leaves the credential with its user name alone;
      // the service's refusal is reported.
      {.name = "empty read secret",
       .args = WithToken(gitlabArgs({})),
       .config = gitlabFile("{}", R"({"gitlab_config": {"read_token_version": ""}})"),
       .out = "Creating GitLab connection 'gl' in project 'proj-fp' (location: 'global')\n",
       .err =
           "<ts> Loaded configuration from {config} (Project: proj-fp, Location: global)\n"
           "<ts> Config values initially set to: Project=proj-fp, Location=global, Type=GITHUB\n"
           "<ts> Using provided access token for authentication\n"
           "<ts> For GitLab connection, using config values: Project='proj-fp', Location='global'\n"
           "<ts> Failed to create GitLab connection: error creating GitLab connection: HTTP 400 "
           "(INVALID_ARGUMENT): 'connection.gitlab_config.readAuthorizerCredential."
           "user_token_secret_version' is required\n",
       .status = 1,
       .api =
           {{{.method = "POST",
              .path = "/v2/projects/proj-fp/locations/global/connections",
              .query = "connectionId=gl",
              .body =
                  patched(
                      kGitlabBody,
                      R"({"gitlabConfig": {"readAuthorizerCredential": {"userTokenSecretVersion": null}}})")
                      .dump()}}}},
      // Empty host and webhook are left out too, not sent as empty texts.
      {.name = "empty host and webhook",
       .args = WithToken(gitlabArgs({})),
       .config =
           gitlabFile("{}", R"({"gitlab_config": {"host_uri": "", "webhook_secret_version": ""}})"),
       .out = "Creating GitLab connection 'gl' in project 'proj-fp' (location: 'global')\n",
       .err =
           "<ts> Loaded configuration from {config} (Project: proj-fp, Location: global)\n"
           "<ts> Config values initially set to: Project=proj-fp, Location=global, Type=GITHUB\n"
           "<ts> Using provided access token for authentication\n"
           "<ts> For GitLab connection, using config values: Project='proj-fp', Location='global'\n"
           "<ts> Failed to create GitLab connection: error creating GitLab connection: HTTP 400 "
           "(INVALID_ARGUMENT): 'connection.gitlab_config.webhook_secret_secret_version' is "
           "required\n",
       .status = 1,
       .api =
           {{{.method = "POST",
              .path = "/v2/projects/proj-fp/locations/global/connections",
              .query = "connectionId=gl",
              .body =
                  patched(
                      kGitlabBody,
                      R"({"gitlabConfig": {"hostUri": null, "webhookSecretSecretVersion": null}})")
                      .dump()}}}},
      // The file's project and location win over -project and -location.
      {.name = "file beats flags",
       .args = WithToken(gitlabArgs({"-project", "proj-other", "-location", "us-central1"})),
       .config = gitlabFile(R"({"location": "europe-west1"})", "{}"),
       .out = "Creating GitLab connection 'gl' in project 'proj-fp' (location: 'europe-west1')\n"
              "Successfully created GitLab connection: "
              "projects/proj-fp/locations/europe-west1/connections/gl\n",
       .err = "<ts> Loaded configuration from {config} (Project: proj-fp, Location: europe-west1)\n"
              "<ts> Config values initially set to: Project=proj-fp, Location=europe-west1, "
              "Type=GITHUB\n"
              "<ts> Using command-line project ID: 'proj-other'\n"
              "<ts> Using command-line location: 'us-central1'\n"
              "<ts> Using provided access token for authentication\n"
              "<ts> For GitLab connection, using config values: Project='proj-fp', "
              "Location='europe-west1'\n",
       .status = 0,
       .api = {{{.method = "POST",
                 .path = "/v2/projects/proj-fp/locations/europe-west1/connections",
                 .query = "connectionId=gl",
                 .body = patched(kGitlabBody, "{}").dump()}}}},
      // A file without a location means "global", whatever -location said.
      {.name = "no location in the file",
       .args = WithToken(gitlabArgs({"-location", "us-central1"})),
       .config = gitlabFile("{}", "{}"),
       .out = kCreated,
       .err = "<ts> Loaded configuration from {config} (Project: proj-fp, Location: global)\n"
              "<ts> Config values initially set to: Project=proj-fp, Location=global, Type=GITHUB\n"
              "<ts> Using command-line location: 'us-central1'\n"
              "<ts> Using provided access token for authentication\n"
              "<ts> For GitLab connection, using config values: Project='proj-fp', "
              "Location='global'\n",
       .status = 0,
       .api = {{{.method = "POST",
                 .path = "/v2/projects/proj-fp/locations/global/connections",
                 .query = "connectionId=gl",
                 .body = patched(kGitlabBody, "{}").dump()}}}},
  };
  // Most rows create the same gl in proj-fp and "global". That works because each run starts
  // without the connection of the run before; otherwise the second would end in ALREADY_EXISTS.
  for (const CliCase& c : cases) testing_support::RunCase(c, requireToken);
}

// Which entry of the file is used: each has its own host, so the request shows it.
TEST(CliCreateGitLab, ChoosesTheEntry) {
  // The same three versions go into every entry, so the host is what tells two entries apart. They
  // have to be there: the emulator answers 400 when the webhook secret or the read token is
  // missing, and a row about choosing an entry would then fail for another reason.
  const json secrets = {{"webhook_secret_version", "projects/proj-fp/secrets/hook/versions/1"},
                        {"read_token_version", "projects/proj-fp/secrets/read/versions/2"},
                        {"auth_token_version", "projects/proj-fp/secrets/api/versions/3"}};
  // `connections`: the file's entries, the secrets filled in; `nameFlag`:
  // nullptr for no -name; `chosenHost`: nullptr when nothing is sent;
  // `fatal`: nullptr for success.
  auto row = [&](const char* name, const char* connections, const char* nameFlag,
                 const char* chosenHost, const char* chosenName, const char* fatal) {
    // Rows write just names and hosts; the loop below completes them. The text must be a JSON
    // array, and "[]" is valid and gives a file with no entries.
    json entries = json::parse(connections);
    for (json& entry : entries) {
      // The check keeps the row "no GitLab settings" meaningful. Without it, operator[] would add
      // the missing key and update() would turn it into an object holding the secrets, so the
      // entry would have settings after all.
      if (entry.contains("gitlab_config")) entry["gitlab_config"].update(secrets);
    }
    std::vector<std::string> args = {"-action", "create-gitlab", "-config", "{config}"};
    // No -name at all is the case of interest, so the flag is left out and not passed with an
    // empty value.
    if (nameFlag != nullptr) args.insert(args.end(), {"-name", nameFlag});
    // stderr begins with the same lines in every row, because the file loads and the token is
    // accepted before an entry is looked for. `out` starts empty and stays so when no usable entry
    // is found.
    std::string out,
        err =
            "<ts> Loaded configuration from {config} (Project: proj-fp, Location: global)\n"
            "<ts> Config values initially set to: Project=proj-fp, Location=global, Type=GITHUB\n"
            "<ts> Using provided access token for authentication\n";
    // A host means that an entry with GitLab settings was found. The progress line on stdout and
    // the line about config values on stderr are both written at that point, before the request,
    // so they are expected even when the service then refuses.
    if (chosenHost != nullptr) {
      // `chosenName` must not be null when `chosenHost` is given, since it is added to a string
      // here and copied into one below. An entry with an empty name passes "" instead.
      out = std::string("Creating GitLab connection '") + chosenName +
            "' in project 'proj-fp' (location: 'global')\n";
      err +=
          "<ts> For GitLab connection, using config values: Project='proj-fp', Location='global'\n";
    }
    // Whether the run fails is separate from whether something was sent. The row with the empty
    // entry name has both a host and a fatal text: the request goes out, and the refusal comes
    // from the service.
    if (fatal == nullptr) {
      out += std::string("Successfully created GitLab connection: ") +
             "projects/proj-fp/locations/global/connections/" + chosenName + "\n";
    } else {
      // Rows give the bare message; the time placeholder and the newline are added here.
      err += std::string("<ts> ") + fatal + "\n";
    }
    CliCase c{.name = name,
              .args = WithToken(args),
              .config = json{{"project_id", "proj-fp"}, {"connections", entries}}.dump(),
              .out = out,
              .err = err,
              .status = fatal == nullptr ? 0 : 1};
    if (chosenHost == nullptr) {
      // With no request to inspect, the row ends here and sets no `check`.
      c.sendsNothing = true;
      return c;
    }
    // The lambda is kept in the case and runs after `row` has returned, so it holds its own
    // strings and refers to nothing local.
    c.check = [host = std::string(chosenHost), id = std::string(chosenName)](const RunResult&,
                                                                             CliHarness& h) {
      auto sent = apiRequests(h.emu());
      // ASSERT and not EXPECT: it leaves the lambda when the count is wrong, and sent[0] is not
      // read from an empty list.
      ASSERT_EQ(sent.size(), 1u);
      // For the entry with an empty name this expects "connectionId=" with nothing after it: the
      // parameter is still sent, and it is the service that refuses it.
      EXPECT_EQ(sent[0].query, "connectionId=" + id);
      // A body without these keys yields null on the way down, which is not equal to the host and
      // so fails as an ordinary comparison.
      EXPECT_EQ(parsed(sent[0].body)["gitlabConfig"]["hostUri"], host);
    };
    return c;
  };
  // The rule behind the rows: a missing -name counts as '', a lone entry is taken when no name was
  // given, and otherwise the first entry with exactly that name is used. For entries a and b, ''
  // equals neither, hence "not found for ''"; for a and an entry named "", it equals the second,
  // which is used.
  const std::vector<CliCase> cases = {
      // The entry named exactly like -name, wherever it stands.
      row("exact name", R"([{"name": "a", "gitlab_config": {"host_uri": "https://a"}},
                         {"name": "gl", "gitlab_config": {"host_uri": "https://gl"}}])",
          "gl", "https://gl", "gl", nullptr),
      // Of two entries with the same name, the first.
      row("first of duplicates", R"([{"name": "gl", "gitlab_config": {"host_uri": "https://one"}},
                                  {"name": "gl", "gitlab_config": {"host_uri": "https://two"}}])",
          "gl", "https://one", "gl", nullptr),
      // Names compare case-sensitively.
      row("case differs", R"([{"name": "gl-main", "gitlab_config": {"host_uri": "https://gl"}}])",
          "GL-Main", nullptr, nullptr, "Connection configuration not found for 'GL-Main'"),
      // No -name and one entry: that entry, whatever its name.
      row("lone entry", R"([{"name": "solo", "gitlab_config": {"host_uri": "https://solo"}}])",
          nullptr, "https://solo", "solo", nullptr),
      // No -name and two named entries: none, and the quotes hold nothing.
      row("no name, two entries", R"([{"name": "a", "gitlab_config": {"host_uri": "https://a"}},
                                   {"name": "b", "gitlab_config": {"host_uri": "https://b"}}])",
          nullptr, nullptr, nullptr, "Connection configuration not found for ''"),
      // No -name matches an entry whose name is empty; the service then refuses the empty id.
      row("no name, empty entry name",
          R"([{"name": "a", "gitlab_config": {"host_uri": "https://a"}},
                                        {"name": "", "gitlab_config": {"host_uri": "https://e"}}])",
          nullptr, "https://e", "",
          "Failed to create GitLab connection: error creating GitLab connection: HTTP 400 "
          "(INVALID_ARGUMENT): connection_id is required"),
      row("no entries", "[]", "gl", nullptr, nullptr,
          "Connection configuration not found for 'gl'"),
      // The refusal names the entry, which is the lone one here.
      row("no GitLab settings", R"([{"name": "solo"}])", nullptr, nullptr, nullptr,
          "GitLab configuration not found for connection 'solo'"),
  };
  for (const CliCase& c : cases) testing_support::RunCase(c, requireToken);
}

// The rows follow the order of the program's checks. A missing project ends the run before the
// credential line, while a missing or unreadable file ends it only after that line.
TEST(CliCreateGitLab, NeedsAReadableFile) {
  // "{config}" is a path that does not exist.
  auto row = [](const char* name, const std::vector<std::string>& args, const char* err) {
    // `config` is left unset, so nothing is written at the path that "{config}" stands for.
    return CliCase{.name = name,
                   .args = WithToken(args),
                   .out = "",
                   .err = err,
                   .status = 1,
                   .sendsNothing = true};
  };
  // In the last row the same reader's message appears twice, first behind "Warning:" from the load
  // that all actions share, then without it from the load made by create-gitlab. The project must
  // come from -project here, or the run would end at the project check and never reach the second
  // load.
  const std::vector<CliCase> cases = {
      // The file is checked only after the credential line and the client.
      row("no -config", {"-project", "proj-p", "-action", "create-gitlab", "-name", "gl"},
          "<ts> Using command-line project ID: 'proj-p'\n"
          "<ts> Using provided access token for authentication\n"
          "<ts> Config file is required for creating GitLab connections\n"),
      // Without -project as well, the missing project is reported first.
      row("no -config, no -project", {"-action", "create-gitlab", "-name", "gl"},
          "<ts> project ID is required (provide via --project flag or config file)\n"),
      // The first load only warns; the second one ends the run.
      row("unreadable file",
          {"-project", "proj-p", "-action", "create-gitlab", "-config", "{config}", "-name", "gl"},
          "<ts> Warning: Failed to load config file: failed to read config file: open {config}: "
          "no such file or directory\n"
          "<ts> Using command-line project ID: 'proj-p'\n"
          "<ts> Using provided access token for authentication\n"
          "<ts> Failed to load config file: failed to read config file: open {config}: "
          "no such file or directory\n"),
  };
  for (const CliCase& c : cases) testing_support::RunCase(c, requireToken);
}

}  // namespace

// A file that cannot be loaded may have named another location: delete then
// stops before anything is sent, while every other action only warns.
TEST(CliCreateDelete, DeleteRefusesAnUnloadableFile) {
  // One harness serves all runs of this test, unlike the tables above. The closing get can then
  // show that the refused deletions left the stored connection alone.
  CliHarness h;
  ASSERT_TRUE(h.emu().ok()) << h.emu().error();
  // RunCase is given a finished harness below and no preparing step, so the token is required
  // here, before the first run.
  requireToken(h);
  // Stored in "global", where a delete would end up if the broken file were merely skipped. It has
  // neither GitHub nor GitLab settings, which is why the get at the end expects no "Type:" line.
  ASSERT_TRUE(
      h.emu().AddConnection(R"({"name": "projects/proj-p/locations/global/connections/gl3"})"));
  // The comma before the closing brace makes this invalid JSON. The text still names us-central1,
  // so going on with the default "global" would delete in a location the file did not ask for.
  const std::string broken =
      h.home().Write("c.json", R"({"project_id": "proj-p", "location": "us-central1",})");
  // A path inside the harness's home that is never written.
  const std::string missing = h.home().path() + "/missing.json";
  // `cause`: how the reader's own message begins.
  auto row = [](const char* name, const std::string& path, const std::string& cause) {
    // The paths are real ones, not "{config}", because the files belong to the shared harness.
    // `errEnds` covers the end of the line and `check` its beginning; between them the reader's
    // own words are free to vary.
    return CliCase{.name = name,
                   .args = WithToken({"-config", path, "-project", "proj-p", "-action", "delete",
                                      "-name", "gl3"}),
                   .out = "",
                   .errEnds = "; the deletion was not attempted\n",
                   .status = 1,
                   .sendsNothing = true,
                   // One fatal line, with the reader's message between the path and the end.
                   .check = [head = "<ts> Failed to load config file " + path + ": " + cause](
                                const RunResult& r, CliHarness&) {
                     // Starting with the fatal line also means that neither the warning nor the
                     // command-line project line came before it: delete gives up before the flags
                     // are reported.
                     EXPECT_TRUE(r.err.starts_with(head)) << r.err;
                     // The first newline must be the last character, so stderr is exactly one
                     // line. For an empty stderr both sides would wrap to the same largest value
                     // and agree; the comparison above is what fails in that case.
                     EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
                   }};
  };
  const std::vector<CliCase> cases = {
      row("trailing comma", broken, "failed to parse config file: "),
      row("no such file", missing, "failed to read config file: open " + missing + ": "),
  };
  // Both rows run against the same emulator, and neither may send anything, so their order does
  // not matter.
  for (const CliCase& c : cases) testing_support::RunCase(h, c);

  // The connection is still there, and get only warns about the same file.
  testing_support::RunCase(
      h, {.name = "get",
          .args = WithToken(
              {"-config", broken, "-project", "proj-p", "-action", "get", "-name", "gl3"}),
          .out = "Connection details:\nName: projects/proj-p/locations/global/connections/gl3\n"
                 "Disabled: false\n",
          .status = 0,
          .check = [](const RunResult& r, CliHarness&) {
            // "<ts> " is five characters long, so position 5 means that the warning opens the very
            // first line. Having warned, get goes on with -project and the default location and
            // finds the connection in "global", not in the us-central1 of the broken file.
            EXPECT_EQ(
                r.err.find("Warning: Failed to load config file: failed to parse config file"), 5u)
                << r.err;
          }});
}

namespace {

// Requests the program's own checks say it cannot make are not sent: a
// create-gitlab whose file names no project (the flag's would not apply), a
// delete whose explicit -location the file's location overrode, and a
// create-gitlab entry whose name holds a control character.
TEST(CliCreateDelete, RefusesBeforeSendingWhatItCannotMean) {
  // The file in this row loads without trouble; what it lacks is the project. The -project flag
  // has satisfied the general project check by then, so create-gitlab needs this refusal of its
  // own.
  const std::string kNoProject =
      "<ts> Config file {config} names no project_id: create-gitlab creates the connection in "
      "the file's project (-project does not apply to it); no request was sent\n";
  // A complete entry, so that the missing project_id is the one thing wrong in the row that uses
  // it. The raw pieces are adjacent literals and join into a single JSON object.
  const std::string kGl =
      R"({"name": "gl", "gitlab_config": {"host_uri": "https://gitlab.example.com",)"
      R"( "webhook_secret_version": "projects/proj-fp/secrets/w/versions/1",)"
      R"( "read_token_version": "projects/proj-fp/secrets/r/versions/1",)"
      R"( "auth_token_version": "projects/proj-fp/secrets/a/versions/1"}})";
  // The same name is stored in three locations, so a delete sent to the wrong one would succeed
  // instead of ending in 404. Only the expected path and status can then tell a right deletion
  // from a wrong one.
  std::vector<std::string> stored;
  for (const char* location : {"global", "us-central1", "europe-west1"}) {
    stored.push_back(
        json{{"name", std::string("projects/proj-p/locations/") + location + "/connections/same"}}
            .dump());
  }
  // `configJson`: empty for no file; `sent`: "METHOD path" of each /v2 request.
  auto row = [&](const char* name, const std::string& configJson,
                 const std::vector<std::string>& args, int status,
                 const std::vector<std::string>& sent, const std::string& err) {
    // Stays empty for a row that expects no request, which is the case for each refusal in this
    // table.
    std::vector<SentRequest> api;
    api.reserve(sent.size());
    for (const std::string& request : sent) {
      // Splits at the first blank: "GET /v2/x" gives the method "GET" and the path "/v2/x". An
      // entry without a blank would land whole in both fields, so rows must write the two parts.
      api.push_back({.method = request.substr(0, request.find(' ')),
                     .path = request.substr(request.find(' ') + 1)});
    }
    // All three stored connections are there in every row, also for create-gitlab, which does not
    // use them. stdout is not stated; the rows are about stderr, the status and the requests.
    CliCase c{.name = name,
              .args = WithToken(args),
              .connections = stored,
              .err = err,
              .status = status,
              .api = api};
    // Here an empty text means no file, where RefusesOtherTypesWithoutSending uses nullptr.
    if (!configJson.empty()) c.config = configJson;
    return c;
  };
  // Delete compares an explicit -location with the one in effect. Given "global" and a file with
  // us-central1, the flag equals the default and is not applied, the two differ, and the run ends
  // before the token line. Given us-central1 and a file with europe-west1, the flag is applied,
  // the two agree, and the request goes out. The create-gitlab refusals come after the token line,
  // because they depend on what that action reads from the file.
  const std::vector<CliCase> cases = {
      row("create-gitlab, file without project_id, -project given",
          "{\"connections\": [" + kGl + "]}",
          {"-project", "proj-p", "-action", "create-gitlab", "-config", "{config}", "-name", "gl"},
          1, {},
          "<ts> Loaded configuration from {config} (Project: , Location: global)\n"
          "<ts> Config values initially set to: Project=, Location=global, Type=GITHUB\n"
          "<ts> Using command-line project ID: 'proj-p'\n" +
              std::string(kTokenLine) + kNoProject),
      row("create-gitlab, an entry name holding a control character",
          std::string(R"({"project_id": "proj-fp", "connections": [)") +
              R"({"name": "gl\u001b[2J", "gitlab_config": {"host_uri": "https://g.example.com"}}]})",
          {"-action", "create-gitlab", "-config", "{config}"}, 1, {},
          "<ts> Loaded configuration from {config} (Project: proj-fp, Location: global)\n"
          "<ts> Config values initially set to: Project=proj-fp, Location=global, Type=GITHUB\n" +
              std::string(kTokenLine) +
              "<ts> connection name 'gl\\x1b[2J' holds a control character; no request was sent\n"),
      row("delete, -location global overridden by the file's us-central1",
          R"({"project_id": "proj-p", "location": "us-central1"})",
          {"-config", "{config}", "-location", "global", "-action", "delete", "-name", "same"}, 1,
          {},
          "<ts> Loaded configuration from {config} (Project: proj-p, Location: us-central1)\n"
          "<ts> Config values initially set to: Project=proj-p, Location=us-central1, Type=GITHUB\n"
          "<ts> -location 'global' was given but the location in effect is 'us-central1' (the "
          "config file's); the deletion was not attempted\n"),
      row("delete, --location=global spelt otherwise",
          R"({"project_id": "proj-p", "location": "us-central1"})",
          {"-config", "{config}", "--location=global", "-action", "delete", "-name", "same"}, 1, {},
          "<ts> Loaded configuration from {config} (Project: proj-p, Location: us-central1)\n"
          "<ts> Config values initially set to: Project=proj-p, Location=us-central1, Type=GITHUB\n"
          "<ts> -location 'global' was given but the location in effect is 'us-central1' (the "
          "config file's); the deletion was not attempted\n"),
      // An explicitly empty -location names no location either: not a guess to act on.
      row("delete, empty -location, no file", "",
          {"-project", "proj-p", "-location=", "-action", "delete", "-name", "same"}, 1, {},
          "<ts> Using command-line project ID: 'proj-p'\n"
          "<ts> -location '' was given but the location in effect is 'global'; the deletion was "
          "not attempted\n"),
      // The explicit location is the one used: delete goes ahead.
      row("delete, -location global and a file naming global",
          R"({"project_id": "proj-p", "location": "global"})",
          {"-config", "{config}", "-location", "global", "-action", "delete", "-name", "same"}, 0,
          {"DELETE /v2/projects/proj-p/locations/global/connections/same"},
          "<ts> Loaded configuration from {config} (Project: proj-p, Location: global)\n"
          "<ts> Config values initially set to: Project=proj-p, Location=global, Type=GITHUB\n" +
              std::string(kTokenLine)),
      row("delete, -location us-central1 over the file's europe-west1",
          R"({"project_id": "proj-p", "location": "europe-west1"})",
          {"-config", "{config}", "-location", "us-central1", "-action", "delete", "-name", "same"},
          0, {"DELETE /v2/projects/proj-p/locations/us-central1/connections/same"},
          "<ts> Loaded configuration from {config} (Project: proj-p, Location: europe-west1)\n"
          "<ts> Config values initially set to: Project=proj-p, Location=europe-west1, "
          "Type=GITHUB\n"
          "<ts> Using command-line location: 'us-central1'\n" +
              std::string(kTokenLine)),
      // Other actions keep the rule: the file's location wins over "global".
      row("get, -location global overridden by the file's us-central1",
          R"({"project_id": "proj-p", "location": "us-central1"})",
          {"-config", "{config}", "-location", "global", "-action", "get", "-name", "same"}, 0,
          {"GET /v2/projects/proj-p/locations/us-central1/connections/same"},
          "<ts> Loaded configuration from {config} (Project: proj-p, Location: us-central1)\n"
          "<ts> Config values initially set to: Project=proj-p, Location=us-central1, "
          "Type=GITHUB\n" +
              std::string(kTokenLine)),
  };
  for (const CliCase& c : cases) testing_support::RunCase(c, requireToken);
}

}  // namespace
