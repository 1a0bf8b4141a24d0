// The binary end to end: how flags and the configuration file become the
// project, location and type a run uses, what each action needs before the
// client is built, and how the command line is rejected.
#include "tests/support/cli_case.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using testing_support::CliCase;
using testing_support::CliHarness;
using testing_support::kCanaryToken;

const std::string T = kCanaryToken;

const std::string kUsage =
    "Usage of {bin}:\n"
    "  -action string\n"
    "    \tAction to perform: create, get, list, delete, create-gitlab (default \"create\")\n"
    "  -config string\n"
    "    \tPath to config file (optional)\n"
    "  -location string\n"
    "    \tLocation for the connection (e.g., global, us-central1) (default \"global\")\n"
    "  -name string\n"
    "    \tName for the connection\n"
    "  -project string\n"
    "    \tGoogle Cloud Project ID\n"
    "  -token string\n"
    "    \tAccess token for authentication (optional)\n"
    "  -type string\n"
    "    \tType of connection (e.g., GITHUB, GITLAB) (default \"GITHUB\")\n";

const std::string kProjectRequired =
    "<ts> project ID is required (provide via --project flag or config file)\n";
const std::string kNoCredentials =
    "<ts> Failed to create Cloud Build client: failed to create Cloud Build service: could not "
    "find default credentials: set GOOGLE_APPLICATION_CREDENTIALS, run a login that writes "
    "{home}/.config/gcloud/application_default_credentials.json, or run on Google Compute Engine\n";
const std::string kUnknown =
    ". Supported actions are: create, get, list, delete, listrepos, inspect\n";

// A few connections in two projects and two locations, every request held
// to the canary token, which the token endpoints also hand out.
void Seed(CliHarness& h) {
  emulator::Emulator& emu = h.emu();
  for (
      const char* json : {
          R"({"name":"projects/proj-p/locations/global/connections/second","githubConfig":{}})",
          R"({"name":"projects/proj-p/locations/global/connections/-dash","githubConfig":{}})",
          R"({"name":"projects/proj-p/locations/us-central1/connections/central","gitlabConfig":{"hostUri":"https://gl"}})",
          R"({"name":"projects/proj-cp/locations/us-central1/connections/cfg","githubConfig":{}})",
      }) {
    auto added = emu.AddConnection(json);
    ASSERT_TRUE(added) << added.error();
  }
  emu.RequireBearerToken(kCanaryToken);
  emu.SetIssuedToken(kCanaryToken);
}

// Each row in a harness of its own, seeded.
void Check(const std::vector<CliCase>& rows) {
  for (const CliCase& row : rows) testing_support::RunCase(row, Seed);
}

TEST(Settings, FlagsAndConfigFileMakeTheEffectiveSettings) {
  const std::string cfg = "{home}/cw.json";
  const std::vector<CliCase> cases = {
      // Nothing but a project and a name: "create" in "global" with type GITHUB,
      // and neither a location nor a type line.
      {.name = "defaults",
       .args = {"-project", "proj-p", "-name", "n", "-token", T},
       .out = "Successfully created connection: projects/proj-p/locations/global/connections/n\n",
       .err = "<ts> Using command-line project ID: 'proj-p'\n"
              "<ts> Using provided access token for authentication\n",
       .sent = {{"POST /v2/projects/proj-p/locations/global/connections?connectionId=n"}},
       .bearer = T},
      // A -location without a file is logged and is the location listed.
      {.name = "command-line location",
       .args = {"-project", "proj-p", "-location", "us-central1", "-action", "list", "-token", T},
       .out = "Found 1 connections in project proj-p (location: us-central1):\n"
              "1. projects/proj-p/locations/us-central1/connections/central (Type: GitLab)\n",
       .err = "<ts> Using command-line project ID: 'proj-p'\n"
              "<ts> Using command-line location: 'us-central1'\n"
              "<ts> Using provided access token for authentication\n",
       .sent = {{"GET /v2/projects/proj-p/locations/us-central1/connections"}},
       .bearer = T},
      // "-location global" equals the default, so the file's location stays.
      {.name = "default location keeps the file's",
       .args = {"-config", cfg, "-location", "global", "-action", "list", "-token", T},
       .config = R"({"project_id": "proj-cp", "location": "us-central1"})",
       .out = "Found 1 connections in project proj-cp (location: us-central1):\n"
              "1. projects/proj-cp/locations/us-central1/connections/cfg (Type: GitHub)\n",
       .err = "<ts> Loaded configuration from {home}/cw.json (Project: proj-cp, Location: "
              "us-central1)\n"
              "<ts> Config values initially set to: Project=proj-cp, Location=us-central1, "
              "Type=GITHUB\n"
              "<ts> Using provided access token for authentication\n",
       .sent = {{"GET /v2/projects/proj-cp/locations/us-central1/connections"}},
       .bearer = T},
      // "Global" differs from the default byte for byte, so it replaces the
      // file's and is sent as it is; the service refuses it, as the emulator does.
      {.name = "Global replaces the file's location",
       .args = {"-config", cfg, "-location", "Global", "-action", "list", "-token", T},
       .config = R"({"project_id": "proj-cp", "location": "us-central1"})",
       .out = "",
       .err = "<ts> Loaded configuration from {home}/cw.json (Project: proj-cp, Location: "
              "us-central1)\n"
              "<ts> Config values initially set to: Project=proj-cp, Location=us-central1, "
              "Type=GITHUB\n"
              "<ts> Using command-line location: 'Global'\n"
              "<ts> Using provided access token for authentication\n"
              "<ts> Failed to list connections: error listing connections: HTTP 400 "
              "(INVALID_ARGUMENT): Location \"Global\" is not a valid or supported location\n",
       .status = 1,
       .sent = {{"GET /v2/projects/proj-cp/locations/Global/connections"}},
       .bearer = T},
      // -project replaces the file's project; the file's location stays.
      {.name = "command-line project over the file's",
       .args = {"-config", cfg, "-project", "proj-p", "-action", "list", "-token", T},
       .config = R"({"project_id": "proj-cp", "location": "us-central1"})",
       .out = "Found 1 connections in project proj-p (location: us-central1):\n"
              "1. projects/proj-p/locations/us-central1/connections/central (Type: GitLab)\n",
       .err = "<ts> Loaded configuration from {home}/cw.json (Project: proj-cp, Location: "
              "us-central1)\n"
              "<ts> Config values initially set to: Project=proj-cp, Location=us-central1, "
              "Type=GITHUB\n"
              "<ts> Using command-line project ID: 'proj-p'\n"
              "<ts> Using provided access token for authentication\n",
       .sent = {{"GET /v2/projects/proj-p/locations/us-central1/connections"}},
       .bearer = T},
      // "-type GITHUB" equals the default, so the file's GITLAB stays and
      // "create" refuses it without sending anything.
      {.name = "default type keeps the file's",
       .args = {"-config", cfg, "-name", "n", "-type", "GITHUB", "-token", T},
       .config = R"({"project_id": "proj-cp", "default_conn_type": "GITLAB"})",
       .out = "",
       .err = "<ts> Loaded configuration from {home}/cw.json (Project: proj-cp, Location: global)\n"
              "<ts> Config values initially set to: Project=proj-cp, Location=global, Type=GITLAB\n"
              "<ts> Using provided access token for authentication\n"
              "<ts> Failed to create connection: for GitLab connections, please use "
              "CreateGitLabConnection method\n",
       .status = 1,
       .sendsNothing = true,
       .bearer = T},
      // A lower-case "github" is not the default: it is logged, replaces the
      // type, and "create" refuses it.
      {.name = "command-line type",
       .args = {"-project", "proj-p", "-name", "n", "-type", "github", "-token", T},
       .out = "",
       .err = "<ts> Using command-line project ID: 'proj-p'\n"
              "<ts> Using command-line connection type: 'github'\n"
              "<ts> Using provided access token for authentication\n"
              "<ts> Failed to create connection: unsupported connection type: github\n",
       .status = 1,
       .sendsNothing = true,
       .bearer = T},
      // A missing file is a warning; the run goes on in "global".
      {.name = "missing config file",
       .args = {"-config", "{home}/missing.json", "-project", "proj-p", "-action", "list", "-token",
                T},
       .out = "Found 2 connections in project proj-p (location: global):\n"
              "1. projects/proj-p/locations/global/connections/second (Type: GitHub)\n"
              "2. projects/proj-p/locations/global/connections/-dash (Type: GitHub)\n",
       .err = "<ts> Warning: Failed to load config file: failed to read config file: open "
              "{home}/missing.json: no such file or directory\n"
              "<ts> Using command-line project ID: 'proj-p'\n"
              "<ts> Using provided access token for authentication\n",
       .sent = {{"GET /v2/projects/proj-p/locations/global/connections"}},
       .bearer = T},
      // A file that is not JSON is a warning too, and none of its values is used.
      {.name = "config file not JSON",
       .args = {"-config", cfg, "-project", "proj-p", "-action", "list", "-token", T},
       .config = R"({"project_id": "proj-cp", "location": "us-central1")",
       .out = "Found 2 connections in project proj-p (location: global):\n"
              "1. projects/proj-p/locations/global/connections/second (Type: GitHub)\n"
              "2. projects/proj-p/locations/global/connections/-dash (Type: GitHub)\n",
       .err = "<ts> Warning: Failed to load config file: failed to parse config file: unexpected "
              "end of JSON input\n"
              "<ts> Using command-line project ID: 'proj-p'\n"
              "<ts> Using provided access token for authentication\n",
       .sent = {{"GET /v2/projects/proj-p/locations/global/connections"}},
       .bearer = T},
      // A file without a project, and no -project: the project line, nothing sent.
      {.name = "config file without project",
       .args = {"-config", cfg, "-action", "list", "-token", T},
       .config = R"({"location": "us-central1"})",
       .out = "",
       .err = "<ts> Loaded configuration from {home}/cw.json (Project: , Location: us-central1)\n"
              "<ts> Config values initially set to: Project=, Location=us-central1, Type=GITHUB\n" +
              kProjectRequired,
       .status = 1,
       .sendsNothing = true,
       .bearer = T},
      // Action names are case-sensitive; the client is built before the
      // action is looked up.
      {.name = "LIST with a token",
       .args = {"-project", "proj-p", "-action", "LIST", "-token", T},
       .out = "",
       .err = "<ts> Using command-line project ID: 'proj-p'\n"
              "<ts> Using provided access token for authentication\n"
              "<ts> Unknown action: LIST" +
              kUnknown,
       .status = 1,
       .sendsNothing = true,
       .bearer = T},
      // When building the client fails, its line comes instead of the unknown action.
      {.name = "LIST without credentials",
       .args = {"-project", "proj-p", "-action", "LIST"},
       .out = "",
       .err = "<ts> Using command-line project ID: 'proj-p'\n"
              "<ts> Using Application Default Credentials for authentication\n" +
              kNoCredentials,
       .status = 1,
       .sendsNothing = true,
       .bearer = T},
      // The project is checked before the action.
      {.name = "unknown action without project",
       .args = {"-action", "LIST", "-token", T},
       .out = "",
       .err = kProjectRequired,
       .status = 1,
       .sendsNothing = true,
       .bearer = T},
      // An empty action is unknown, with nothing before the full stop.
      {.name = "empty action",
       .args = {"-project", "proj-p", "-action", "", "-token", T},
       .out = "",
       .err = "<ts> Using command-line project ID: 'proj-p'\n"
              "<ts> Using provided access token for authentication\n"
              "<ts> Unknown action: " +
              kUnknown,
       .status = 1,
       .sendsNothing = true,
       .bearer = T},
      // A word that is not a flag ends the flags: neither "list" nor the project is read.
      {.name = "positional word first",
       .args = {"list", "-project", "proj-p", "-token", T},
       .out = "",
       .err = kProjectRequired,
       .status = 1,
       .sendsNothing = true,
       .bearer = T},
      // The last -name wins.
      {.name = "name twice",
       .args = {"-project", "proj-p", "-action", "get", "-name", "first", "-name", "second",
                "-token", T},
       .out = "Connection details:\nName: projects/proj-p/locations/global/connections/second\n"
              "Disabled: false\nType: GitHub\n",
       .err = "<ts> Using command-line project ID: 'proj-p'\n"
              "<ts> Using provided access token for authentication\n",
       .sent = {{"GET /v2/projects/proj-p/locations/global/connections/second"}},
       .bearer = T},
      // The argument after -name is its value even when it starts with a dash.
      {.name = "name that starts with a dash",
       .args = {"-project", "proj-p", "-action", "get", "-token", T, "-name", "-dash"},
       .out = "Connection details:\nName: projects/proj-p/locations/global/connections/-dash\n"
              "Disabled: false\nType: GitHub\n",
       .err = "<ts> Using command-line project ID: 'proj-p'\n"
              "<ts> Using provided access token for authentication\n",
       .sent = {{"GET /v2/projects/proj-p/locations/global/connections/-dash"}},
       .bearer = T},
      // -name as the last argument has no value: rejected with the usage, status 2.
      {.name = "name without value",
       .args = {"-project", "proj-p", "-token", T, "-name"},
       .out = "",
       .err = "flag needs an argument: -name\n" + kUsage,
       .status = 2,
       .sendsNothing = true,
       .bearer = T},
      // -h is a request for help: the usage and status 0.
      {.name = "help",
       .args = {"-project", "proj-p", "-h"},
       .out = "",
       .err = kUsage,
       .sendsNothing = true,
       .bearer = T},
      // An empty -token means Application Default Credentials, here the
      // metadata server, whose token then goes with the request.
      {.name = "empty token, metadata server",
       .args = {"-project", "proj-p", "-action", "list", "-token", ""},
       .env = {{"GCE_METADATA_HOST", "{metadata}"}},
       .out = "Found 2 connections in project proj-p (location: global):\n"
              "1. projects/proj-p/locations/global/connections/second (Type: GitHub)\n"
              "2. projects/proj-p/locations/global/connections/-dash (Type: GitHub)\n",
       .err = "<ts> Using command-line project ID: 'proj-p'\n"
              "<ts> Using Application Default Credentials for authentication\n",
       .sent = {{"GET /computeMetadata/v1/instance/service-accounts/default/token",
                 "GET /v2/projects/proj-p/locations/global/connections"}},
       .bearer = T},
      // An empty -token with no credentials anywhere: the construction line.
      {.name = "empty token, no credentials",
       .args = {"-project", "proj-p", "-action", "list", "-token="},
       .out = "",
       .err = "<ts> Using command-line project ID: 'proj-p'\n"
              "<ts> Using Application Default Credentials for authentication\n" +
              kNoCredentials,
       .status = 1,
       .sendsNothing = true,
       .bearer = T},
      // "list" needs no name.
      {.name = "list without name",
       .args = {"-project", "proj-p", "-location", "us-central1", "-action", "list", "-token", T},
       .out = "Found 1 connections in project proj-p (location: us-central1):\n"
              "1. projects/proj-p/locations/us-central1/connections/central (Type: GitLab)\n",
       .err = "<ts> Using command-line project ID: 'proj-p'\n"
              "<ts> Using command-line location: 'us-central1'\n"
              "<ts> Using provided access token for authentication\n",
       .sent = {{"GET /v2/projects/proj-p/locations/us-central1/connections"}},
       .bearer = T},
      // Nor does "create-gitlab": it gets past the client and only then asks for a file.
      {.name = "create-gitlab without name",
       .args = {"-project", "proj-p", "-action", "create-gitlab", "-token", T},
       .out = "",
       .err = "<ts> Using command-line project ID: 'proj-p'\n"
              "<ts> Using provided access token for authentication\n"
              "<ts> Config file is required for creating GitLab connections\n",
       .status = 1,
       .sendsNothing = true,
       .bearer = T},
  };
  Check(cases);
}

TEST(Settings, ActionsOnOneConnectionNeedAName) {
  const std::string kNameRequired =
      "<ts> name flag is required for create, get, delete, listrepos, and inspect actions\n";
  for (const char* action : {"create", "get", "delete", "listrepos", "inspect"}) {
    // Absent and explicitly empty are the same; either stops the run before
    // the credential line.
    for (const std::vector<std::string>& nameArgs :
         {std::vector<std::string>{}, std::vector<std::string>{"-name="}}) {
      std::vector<std::string> args{"-project", "proj-p", "-action", action, "-token", T};
      args.insert(args.end(), nameArgs.begin(), nameArgs.end());
      const std::string name = std::string(action) + (nameArgs.empty() ? "" : " -name=");
      testing_support::RunCase(
          {.name = name,
           .args = args,
           .out = "",
           .err = "<ts> Using command-line project ID: 'proj-p'\n" + kNameRequired,
           .status = 1,
           .sendsNothing = true,
           .bearer = T},
          Seed);
    }
  }
}

// A value is shown as it is used: a NUL from the file is not cut short in the
// log line, and a project, location or name holding a control character is
// refused, escaped, before any request (the token request included).
TEST(Settings, ValuesHoldingControlsAreShownWholeAndRefused) {
  const std::string cfg = "{home}/cw.json";
  const std::vector<CliCase> cases = {
      {.name = "NUL in the file's project",
       .args = {"-config", cfg, "-action", "list", "-token", T},
       .config = R"({"project_id": "prod-project\u0000-attacker"})",
       .out = "",
       .err = "<ts> Loaded configuration from {home}/cw.json (Project: prod-project\\x00-attacker, "
              "Location: global)\n"
              "<ts> Config values initially set to: Project=prod-project\\x00-attacker, "
              "Location=global, Type=GITHUB\n"
              "<ts> project ID 'prod-project\\x00-attacker' holds a control character; no request "
              "was sent\n",
       .status = 1,
       .sendsNothing = true,
       .bearer = T},
      {.name = "NUL in the file's location, with ADC (no token request either)",
       .args = {"-config", cfg, "-action", "get", "-name", "second"},
       .env = {{"GCE_METADATA_HOST", "{metadata}"}},
       .config = R"({"project_id": "proj-p", "location": "global\u0000x"})",
       .out = "",
       .err = "<ts> Loaded configuration from {home}/cw.json (Project: proj-p, Location: "
              "global\\x00x)\n"
              "<ts> Config values initially set to: Project=proj-p, Location=global\\x00x, "
              "Type=GITHUB\n"
              "<ts> location 'global\\x00x' holds a control character; no request was sent\n",
       .status = 1,
       .sendsNothing = true,
       .bearer = T},
      {.name = "ESC in -location",
       .args = {"-project", "proj-p", "-location", "us\x1b[2J", "-action", "list", "-token", T},
       .out = "",
       .err = "<ts> Using command-line project ID: 'proj-p'\n"
              "<ts> Using command-line location: 'us\\x1b[2J'\n"
              "<ts> location 'us\\x1b[2J' holds a control character; no request was sent\n",
       .status = 1,
       .sendsNothing = true,
       .bearer = T},
      {.name = "DEL in -name",
       .args = {"-project", "proj-p", "-action", "delete", "-name", "second\x7f", "-token", T},
       .out = "",
       .err = "<ts> Using command-line project ID: 'proj-p'\n"
              "<ts> connection name 'second\\x7f' holds a control character; no request was "
              "sent\n",
       .status = 1,
       .sendsNothing = true,
       .bearer = T},
      {.name = "C1 control in -name",
       .args = {"-project", "proj-p", "-action", "get", "-name", "sec\xc2\x85ond", "-token", T},
       .out = "",
       .err = "<ts> Using command-line project ID: 'proj-p'\n"
              "<ts> connection name 'sec\\u0085ond' holds a control character; no request was "
              "sent\n",
       .status = 1,
       .sendsNothing = true,
       .bearer = T},
      // "list" does not use -name: an unused value is not looked at.
      {.name = "list ignores -name",
       .args = {"-project", "proj-p", "-action", "list", "-name", "x\n", "-token", T},
       .out = "Found 2 connections in project proj-p (location: global):\n"
              "1. projects/proj-p/locations/global/connections/second (Type: GitHub)\n"
              "2. projects/proj-p/locations/global/connections/-dash (Type: GitHub)\n",
       .err = "<ts> Using command-line project ID: 'proj-p'\n"
              "<ts> Using provided access token for authentication\n",
       .sent = {{"GET /v2/projects/proj-p/locations/global/connections"}},
       .bearer = T},
      // Letters outside ASCII are no control: the name goes out percent-encoded.
      {.name = "non-ASCII is no control",
       .args = {"-project", "proj-p", "-action", "get", "-name", "d\xc3\xa9p\xc3\xb4t", "-token",
                T},
       .out = "",
       .err = "<ts> Using command-line project ID: 'proj-p'\n"
              "<ts> Using provided access token for authentication\n"
              "<ts> Failed to get connection: error getting connection: HTTP 404 (NOT_FOUND): "
              "connection projects/proj-p/locations/global/connections/d\xc3\xa9p\xc3\xb4t not "
              "found\n",
       .status = 1,
       .sent = {{"GET /v2/projects/proj-p/locations/global/connections/d%C3%A9p%C3%B4t"}},
       .bearer = T},
  };
  Check(cases);
}

}  // namespace
