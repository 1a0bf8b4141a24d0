// The README's promises, one row each, against the binary with the hostile
// input most likely to break it: what is never shown, the flags' handling of
// values, credential and configuration files, proxies. A row names the promise
// in the README's words; a promise that breaks fails its row by name.
#include "tests/support/cli_case.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using emulator::ErrorBody;
using emulator::Fault;
using nlohmann::json;
using testing_support::CliCase;
using testing_support::CliHarness;
using testing_support::kCanaryToken;
using testing_support::Sent;

const std::string T = kCanaryToken;
const std::string kConn = "projects/proj-p/locations/global/connections/";

// The JSON of a connection stored under kConn.
std::string Stored(const std::string& name) { return json{{"name", kConn + name}}.dump(); }

// Each row in a harness of its own.
void Check(const std::vector<CliCase>& rows) {
  for (const CliCase& row : rows) testing_support::RunCase(row);
}

// "Text that comes from outside the program ... is printed with terminal
// controls made visible ... well-formed names print unchanged", and "Every
// secret ... shows as [redacted]".
TEST(Promises, WhatIsNeverShown) {
  const std::vector<std::string> list = {"-project", "proj-p", "-action", "list", "-token", T};
  const std::vector<CliCase> promises = {
      {.name = "C0 controls other than tab as \\n, \\r, \\x1b, \\x00",
       .args = list,
       .connections = {Stored(std::string("a\nb\rc\x1b]0;t\x07"
                                          "d") +
                              '\0' + "e\tf")},
       .shown = {"a\\nb\\rc\\x1b]0;t\\x07d\\x00e\tf (Type: Unknown)"},
       .hidden = {"\x1b", std::string(1, '\0'), "\r", "\x07"}},
      {.name = "DEL as \\x7f, C1 controls and the line and paragraph separators as \\u009b",
       .args = list,
       .connections = {Stored("a\x7f"
                              "b\xc2\x9b"
                              "c\xe2\x80\xa8"
                              "d\xe2\x80\xa9")},
       .shown = {"a\\x7fb\\u009bc\\u2028d\\u2029"},
       .hidden = {"\x7f", "\xc2\x9b", "\xe2\x80\xa8"}},
      {.name = "every bidirectional control or default-ignorable character as \\u061c, "
               "above U+FFFF as \\U000e0001",
       .args = list,
       .connections = {Stored("\xd8\x9c"
                              "a\xc2\xad"
                              "b\xe1\xa0\x8e"
                              "c\xe3\x85\xa4"
                              "d\xe1\x85\x9f"
                              "e\xe2\x80\xae"
                              "f\xf3\xa0\x80\x81\xf3\xa0\x81\xbf")},
       .shown = {"\\u061ca\\u00adb\\u180ec\\u3164d\\u115fe\\u202ef\\U000e0001\\U000e007f"},
       .hidden = {"\xd8\x9c", "\xc2\xad", "\xe2\x80\xae", "\xf3\xa0\x80\x81"}},
      // A JSON reply cannot carry one (it is refused whole); a command-line value can.
      // The emulator refuses such a project id as the service does, so a
      // fake service lists nothing for it and the report line shows it.
      {.name = "a stray byte that is not UTF-8 as \\xff",
       .args = {"-project", "p\xff\xc0", "-action", "list", "-token", T},
       .env = {{"CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD", "{service}/"}},
       .service =
           [](httplib::Server& server) {
             server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
               res.set_content("{}", "application/json");
             });
           },
       .shown = {"Using command-line project ID: 'p\\xff\\xc0'",
                 "Found 0 connections in project p\\xff\\xc0 (location: global)"},
       .hidden = {"\xff"}},
      {.name = "well-formed names print unchanged",
       .args = list,
       .connections = {Stored("d\xc3\xa9p\xc3\xb4t-\xe2\x9c\x93-\xf0\x9f\x98\x80-\xd7\xa9")},
       .shown = {kConn + "d\xc3\xa9p\xc3\xb4t-\xe2\x9c\x93-\xf0\x9f\x98\x80-\xd7\xa9 (Type"}},
      {.name = "No value is cut short at a NUL: it shows as \\x00",
       .args = {"-config", "{config}", "-action", "list", "-token", T},
       .config = R"({"project_id": "prod-project\u0000-attacker"})",
       .out = "",
       .status = 1,
       .shown = {"(Project: prod-project\\x00-attacker, Location: global)",
                 "project ID 'prod-project\\x00-attacker' holds a control character; no request "
                 "was sent\n"},
       .sendsNothing = true},
      {.name = "the error message of a service reply is put on one line: a run of blanks "
               "and controls shows as one space",
       .args = list,
       .faults = {Fault::Respond(400, ErrorBody(400, "bad\x1b[31m\r\n name\xe2\x80\xae"))},
       .status = 1,
       .shown = {"bad [31m name\\u202e\n"},
       .hidden = {"\x1b", "\xe2\x80\xae"}},
      {.name = "every secret the run holds or has sent shows as [redacted], JSON-escaped too",
       .args = list,
       .faults = {Fault::Respond(
           401, ErrorBody(401, "token ya29.\\u0063anary-token-c4n4ry and " + T + " expired"))},
       .status = 1,
       .shown = {"token [redacted] and [redacted] expired"}},
      {.name = "a URL's password is dropped",
       .args = list,
       .faults = {Fault::Respond(400,
                                 ErrorBody(400, "see https://bob:hunter2-pass@git.example/x"))},
       .status = 1,
       .shown = {"see https://bob@git.example/x"},
       .hidden = {"hunter2-pass"}},
      {.name = "a secret shorter than 8 bytes is hidden where it stands whole",
       .args = {"-project", "proj-p", "-action", "list", "-token", "s3cr"},
       .faults = {Fault::Respond(401, ErrorBody(401, "token \"s3cr\" rejected; s3cret is a word"))},
       .status = 1,
       .shown = {"token \"[redacted]\" rejected; s3cret is a word"}},
  };
  Check(promises);
}

// "the program's own name as it was started" is outside text too: a caller
// can exec it under any name (exec -a), a title-setting escape included.
TEST(Promises, ProgramNameIsShownVisibly) {
  testing_support::TempDir home;
  // A title-setting escape, then U+202E; "cw" after the hex escape must not extend it.
  const std::string name = std::string("\x1b]0;X\x07\xe2\x80\xae") + "cw";
  auto r = testing_support::RunBinary("/bin/bash",
                                      {"-c", "exec -a \"$1\" \"$2\" -bogus", "_", name, CW_BINARY},
                                      testing_support::CleanEnv(home.path()));
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with(
      "flag provided but not defined: -bogus\nUsage of \\x1b]0;X\\x07\\u202ecw:\n"))
      << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
}

// The flags: "The -token value is never printed", "A rejected flag is quoted
// only up to its first =", and the checks that stop a run before a request it
// cannot mean.
TEST(Promises, FlagsAndSettings) {
  const std::string kSecret = "ya29.misspelt-c4n4ry";
  const std::vector<CliCase> promises = {
      {.name = "a rejected flag is quoted only up to its first =: a misspelt -token",
       .args = {"-project", "proj-p", "---tokn=" + kSecret},
       .status = 2,
       .shown = {"bad flag syntax: ---tokn=\n"},
       .hidden = {kSecret},
       .sendsNothing = true},
      {.name = "a rejected flag is quoted only up to its first =: no name at all",
       .args = {"-=" + kSecret},
       .status = 2,
       .shown = {"bad flag syntax: -=\n"},
       .hidden = {kSecret},
       .sendsNothing = true},
      {.name = "a rejected flag is quoted only up to its first =: an undefined name",
       .args = {"-tokenn=" + kSecret},
       .status = 2,
       .shown = {"flag provided but not defined: -tokenn\n"},
       .hidden = {kSecret},
       .sendsNothing = true},
      {.name = "the -token value is never printed, even when the service quotes it",
       .args = {"-project", "proj-p", "-action", "get", "-name", "missing", "-token", T},
       .faults = {Fault::Respond(404, ErrorBody(404, "no connection for Bearer " + T))},
       .status = 1,
       .shown = {"Bearer [redacted]"}},
      {.name = "delete: -location given and the file's location wins over it: stops, "
               "naming both",
       .args = {"-config", "{config}", "-location", "global", "-action", "delete", "-name", "same",
                "-token", T},
       .config = R"({"project_id": "proj-p", "location": "us-central1"})",
       .out = "",
       .status = 1,
       .shown = {"'global'", "'us-central1'", "the deletion was not attempted",
                 "-location 'global' was given but the location in effect is 'us-central1' (the "
                 "config file's); the deletion was not attempted\n"},
       .sendsNothing = true},
      {.name = "create-gitlab: a file without project_id stops it before any request",
       .args = {"-project", "proj-p", "-config", "{config}", "-action", "create-gitlab", "-token",
                T},
       .config = R"({"connections": [{"name": "gl", "gitlab_config": )"
                 R"({"host_uri": "https://gitlab.example.com"}}]})",
       .out = "",
       .status = 1,
       .shown = {"names no project_id",
                 "Config file {config} names no project_id: create-gitlab creates the connection "
                 "in the file's project (-project does not apply to it); no request was sent\n"},
       .sendsNothing = true},
      {.name = "a connection name holding a control character is refused before any request",
       .args = {"-project", "proj-p", "-action", "delete", "-name", "same\x1b[2K", "-token", T},
       .out = "",
       .status = 1,
       .shown = {"connection name 'same\\x1b[2K' holds a control character; no request was "
                 "sent\n"},
       .hidden = {"\x1b"},
       .sendsNothing = true},
  };
  Check(promises);
}

// "The -token value ... is blanked in the process's argument list ...
// together with every argument after the flags have ended": a token typed
// after "-token=" and a space is never read, and never left in /proc.
TEST(Promises, MisplacedTokenIsBlankedInTheArgumentList) {
  CliHarness h;
  ASSERT_TRUE(h.emu().ok()) << h.emu().error();
  // The call waits in the emulator, so the process is still there to look at.
  h.emu().AddFault(Fault::Hold().On("/v2/"));
  const std::string misplaced = "ya29.misplaced-c4n4ry";
  auto child = testing_support::SpawnBinary(
      CW_BINARY,
      {"-project", "proj-p", "-action", "list", "-token", T, "-name=", misplaced, "tail"}, h.env());
  const bool held = h.emu().WaitForHeld(1, std::chrono::seconds(30));
  std::ifstream file("/proc/" + std::to_string(child->pid()) + "/cmdline", std::ios::binary);
  const std::string cmdline{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  h.emu().ReleaseHeld();
  auto r = child->Wait();
  ASSERT_TRUE(held);
  EXPECT_NE(cmdline.find("-project"), std::string::npos) << "not the child's command line";
  EXPECT_EQ(cmdline.find(T), std::string::npos);
  EXPECT_EQ(cmdline.find(misplaced), std::string::npos);
  EXPECT_EQ(cmdline.find("tail"), std::string::npos);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ((r.out + r.err).find(misplaced), std::string::npos);
}

// Credentials and the configuration file: "refused at once with an error that
// names it", "Every URL a credential file names must be https, or http on a
// loopback host", "No token, key, refresh token, client secret ... is ever
// printed", and the configuration file's own size and kind rules.
TEST(Promises, CredentialAndConfigurationFiles) {
  const std::vector<std::string> adcList = {"-project", "proj-p", "-action", "list"};
  const std::string user = R"({"type": "authorized_user", "client_id": "id",)"
                           R"( "client_secret": "client-secret-c4n4ry-77",)"
                           R"( "refresh_token": "refresh-token-c4n4ry-77", "token_uri": )";
  const std::vector<CliCase> promises = {
      {.name = "a credentials file that is a device such as /dev/zero is refused at once, "
               "named",
       .args = adcList,
       .env = {{"GOOGLE_APPLICATION_CREDENTIALS", "/dev/zero"}},
       .out = "",
       .status = 1,
       .shown = {"/dev/zero",
                 "Failed to create Cloud Build client: failed to create Cloud Build service: "
                 "reading GOOGLE_APPLICATION_CREDENTIALS: read /dev/zero: is a character device, "
                 "not a regular file\n"},
       .sendsNothing = true},
      {.name = "a credentials file that is a directory is refused at once, named",
       .args = adcList,
       .env = {{"GOOGLE_APPLICATION_CREDENTIALS", "{home}"}},
       .out = "",
       .status = 1,
       .shown = {"Failed to create Cloud Build client", "{home}",
                 "Failed to create Cloud Build client: failed to create Cloud Build service: "
                 "reading GOOGLE_APPLICATION_CREDENTIALS: read {home}: is a directory\n"},
       .sendsNothing = true},
      {.name = "every URL a credential file names must be https, or http on a loopback host",
       .args = adcList,
       .credentials = user + R"("http://token.example.invalid/token"})",
       .out = "",
       .status = 1,
       // The fatal line names the file and the URL it refuses, and nothing else of it.
       .shown = {"Failed to create Cloud Build client: failed to create Cloud Build service: "
                 "authorized_user credentials in {home}/adc.json: \"token_uri\" must use https "
                 "(or http on a loopback host): http://token.example.invalid/token\n"},
       .hidden = {"refresh-token-c4n4ry-77", "client-secret-c4n4ry-77", "c4n4ry-77"},
       .sendsNothing = true},
      {.name = "no refresh token or client secret is printed, whatever the token endpoint "
               "echoes",
       .args = adcList,
       .credentials = user + R"("{token_url}"})",
       .faults = {Fault::Respond(400, R"({"error": "invalid_grant", "error_description": )"
                                      R"("refresh_token=refresh-token-c4n4ry-77&client_secret=)"
                                      R"(client-secret-c4n4ry-77 refused"})")
                      .On("/token")},
       .status = 1,
       .shown = {"[redacted]"},
       .hidden = {"refresh-token-c4n4ry-77", "client-secret-c4n4ry-77", "c4n4ry-77"}},
      {.name = "a configuration file that is a device is refused, with the warning naming it",
       .args = {"-project", "proj-p", "-config", "/dev/zero", "-action", "list", "-token", T},
       .status = 0,
       .shown = {"Warning: Failed to load config file", "/dev/zero", "Found 0 connections"}},
      {.name = "a configuration file larger than 4 MiB is refused, with the warning",
       .args = {"-project", "proj-p", "-config", "{config}", "-action", "list", "-token", T},
       .config = "{\"project_id\": \"proj-p\", \"x\": \"" + std::string(4 << 20, 'a') + "\"}",
       .status = 0,
       .shown = {"Warning: Failed to load config file", "Found 0 connections"}},
      {.name = "the configuration file is only read; no action writes it",
       .args = {"-config", "{config}", "-action", "create-gitlab", "-name", "gl", "-token", T},
       .config = R"({"project_id": "proj-p", "connections": [{"name": "gl", "gitlab_config": )"
                 R"({"host_uri": "https://gitlab.example.com",)"
                 R"( "webhook_secret_version": "projects/proj-p/secrets/w/versions/1",)"
                 R"( "read_token_version": "projects/proj-p/secrets/r/versions/1",)"
                 R"( "auth_token_version": "projects/proj-p/secrets/a/versions/1"}}]})",
       .status = 0,
       .shown = {"Successfully created GitLab connection: " + kConn + "gl"}},
  };
  Check(promises);
}

// A configuration file that is a FIFO: refused at once, not a run waiting
// for a writer that never comes.
TEST(Promises, ConfigurationFifoIsRefusedAtOnce) {
  CliHarness h;
  ASSERT_TRUE(h.emu().ok()) << h.emu().error();
  const std::string fifo = h.home().path() + "/cw.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = h.Run({"-project", "proj-p", "-config", fifo, "-action", "list", "-token", T});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Warning: Failed to load config file: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(fifo), std::string::npos) << r.err;

  h.env()["GOOGLE_APPLICATION_CREDENTIALS"] = fifo;
  h.emu().ClearRequests();
  r = h.Run({"-project", "proj-p", "-action", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(fifo), std::string::npos) << r.err;
  // The fatal line says why, and the run stops before any request.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      r.err.ends_with("<ts> Failed to create Cloud Build client: failed to create Cloud "
                      "Build service: reading GOOGLE_APPLICATION_CREDENTIALS: read " +
                      fifo + ": is a FIFO, not a regular file\n"))
      << r.err;
  EXPECT_EQ(Sent(h.emu()), std::vector<std::string>{});
}

// Proxies and trust: "plain http:// to a loopback host never goes through a
// proxy", whatever the variables say and however they are spelt.
//
// Rows other engineers add as their fixes land: a proxy URL's user and
// password never in an error (every spelling the transport quotes back),
// the CA bundle variables trusted instead of the system store and a refused
// certificate named (transport); Basic credentials and URL values in headers,
// a signal in the middle of a run (creds); listing bounds and failed
// long-running operations (json).
TEST(Promises, ProxiesAndTrust) {
  const std::vector<std::string> list = {"-project", "proj-p", "-action", "list", "-token", T};
  const std::vector<CliCase> promises = {
      {.name = "plain http:// to a loopback host never goes through a proxy: http_proxy",
       .args = list,
       .env = {{"http_proxy", "{proxy}"}, {"HTTP_PROXY", "{proxy}"}},
       .shown = {"Found 0 connections"},
       .proxyUnused = true},
      {.name = "plain http:// to a loopback host never goes through a proxy: ALL_PROXY",
       .args = list,
       .env = {{"ALL_PROXY", "{proxy}"}, {"all_proxy", "{proxy}"}, {"NO_PROXY", ""}},
       .shown = {"Found 0 connections"},
       .proxyUnused = true},
      {.name = "CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD: http:// only for loopback hosts",
       .args = list,
       .env = {{"CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD", "http://cloudbuild.example.invalid/"},
               {"http_proxy", "{proxy}"}},
       .out = "",
       .status = 1,
       .shown = {"cloudbuild.example.invalid",
                 "Failed to create Cloud Build client: failed to create Cloud Build service: the "
                 "Cloud Build endpoint in CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD must use "
                 "https (or http on a loopback host): http://cloudbuild.example.invalid/\n"},
       .hidden = {T},
       .sendsNothing = true,
       .proxyUnused = true},
  };
  Check(promises);
}

}  // namespace
