// The binary end to end against hostile replies and careless settings: text
// from the service never drives the terminal or forges a report line, no
// secret the run holds reaches either stream whatever echoes it, and the
// errors that a user can act on say what to do.
#include "tests/support/cli_case.h"
#include "tests/support/fake_server.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <linux/capability.h>
#include <map>
#include <regex>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

using emulator::Fault;
using nlohmann::json;
using testing_support::CliCase;
using testing_support::CliHarness;
using testing_support::kCanaryToken;
using testing_support::RunResult;

const std::string T = kCanaryToken;
const std::vector<std::string> kListWithToken{"-project", "p", "-action", "list", "-token", T};

void AddConnection(CliHarness& h, const json& connection) {
  std::string error;
  ASSERT_TRUE(h.emu().AddConnection(connection.dump(), &error)) << error;
}

// No byte that drives a terminal: C0 controls but tab and newline, DEL, the
// C1 controls (as UTF-8), the line and paragraph separators, and the
// right-to-left override.
void ExpectNoControls(const std::string& text) {
  for (char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    EXPECT_FALSE((byte < 0x20 && ch != '\n' && ch != '\t') || byte == 0x7f)
        << "byte " << int(byte) << " in\n"
        << text;
  }
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
  EXPECT_EQ(text.find("\xe2\x80\xa8"), std::string::npos) << text;
  EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos) << text;
}

// A right-to-left override and a zero-width space, which would make a name
// display as something it is not, are shown as escapes too.
const std::string kHostile =
    "evil\nFound 99 connections in project p (location: global):\x1b]0;t\x07\r\xc2\x9b\xe2\x80\xa8"
    "\xe2\x80\xae"
    "gpj\xe2\x80\x8b";
const std::string kShown =
    "evil\\nFound 99 connections in project p (location: global):\\x1b]0;t\\x07\\r\\u009b\\u2028"
    "\\u202egpj\\u200b";

TEST(Hardening, TextFromTheServiceIsShownVisibly) {
  CliHarness h;
  ASSERT_TRUE(h.emu().ok()) << h.emu().error();
  AddConnection(h, {{"name", "projects/p/locations/global/connections/" + kHostile},
                    {"githubConfig", json::object()}});
  auto r = h.Run(kListWithToken);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Found 1 connections in project p (location: global):\n"
            "1. projects/p/locations/global/connections/" +
                kShown + " (Type: GitHub)\n");
  ExpectNoControls(r.out);
}

TEST(Hardening, InspectShowsHostileFieldsVisibly) {
  CliHarness h;
  ASSERT_TRUE(h.emu().ok()) << h.emu().error();
  AddConnection(h, {{"name", "projects/p/locations/global/connections/gl"},
                    {"installationState", {{"message", kHostile}}},
                    {"annotations", {{"k\x1b[31m", "v\r\nAnnotations:"}}},
                    {"gitlabConfig",
                     {{"hostUri", "https://gitlab.example.com\x1b[2J"},
                      {"readAuthorizerCredential", {{"username", "u\x00x"}}}}}});
  auto r = h.Run({"-project", "p", "-action", "inspect", "-name", "gl", "-token", T});
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectNoControls(r.out);
  EXPECT_NE(r.out.find("Installation State: &{ " + kShown + "  [] []}\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Host URI: https://gitlab.example.com\\x1b[2J\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  k\\x1b[31m: v\\r\\nAnnotations:\n"), std::string::npos) << r.out;
}

TEST(Hardening, ListReposShowsHostileNamesVisibly) {
  CliHarness h;
  ASSERT_TRUE(h.emu().ok()) << h.emu().error();
  AddConnection(h, {{"name", "projects/p/locations/global/connections/gl"}});
  const json page = {
      {"repositories", {{{"name", "r1\n2. forged"}, {"remoteUri", "https://x\x1b]8;;"}}}}};
  h.emu().AddFault(Fault::Respond(200, page.dump()).On(":fetchLinkableRepositories"));
  auto r = h.Run({"-project", "p", "-action", "listrepos", "-name", "gl", "-token", T});
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectNoControls(r.out);
  EXPECT_TRUE(
      r.out.ends_with("Found 1 linkable repositories for connection gl:\n"
                      "1. r1\\n2. forged\n"
                      "   URI: https://x\\x1b]8;;\n"))
      << r.out;
}

// One record that needs a closer look among plain ones: the plain ones stay
// as they are, and that one is redacted or escaped wherever it falls.
TEST(Hardening, ListReposRedactsTheTokenInAnyRecord) {
  for (std::size_t at = 0; at < 3; ++at) {
    SCOPED_TRACE(at);
    CliHarness h;
    ASSERT_TRUE(h.emu().ok()) << h.emu().error();
    AddConnection(h, {{"name", "projects/p/locations/global/connections/gl"}});
    json records = json::array();
    std::string listing;
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string n = std::to_string(i + 1);
      const bool odd = i == at;
      records.push_back({{"name", odd ? "r" + n + "-" + T : "r" + n},
                         {"remoteUri", odd ? "https://x/" + n + "\x7f" : "https://x/" + n}});
      if (i > 0) listing += "\n";
      listing += n + ". r" + n + (odd ? "-[redacted]" : "") + "\n   URI: https://x/" + n +
                 (odd ? "\\x7f" : "") + "\n";
    }
    h.emu().AddFault(Fault::Respond(200, json{{"repositories", records}}.dump())
                         .On(":fetchLinkableRepositories"));
    auto r = h.Run({"-project", "p", "-action", "listrepos", "-name", "gl", "-token", T});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find(T), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("Found 3 linkable repositories for connection gl:\n" + listing))
        << r.out;
  }
}

// A decode error quotes a member name from the reply: it stays one log line.
TEST(Hardening, DecodeErrorsStayOneLine) {
  CliHarness h;
  ASSERT_TRUE(h.emu().ok()) << h.emu().error();
  h.emu().AddFault(
      Fault::Respond(200, R"({"name":"n","annotations":{"k\n\u001b[2J":1}})").On("/connections/c"));
  auto r = h.Run({"-project", "p", "-action", "get", "-name", "c", "-token", T});
  EXPECT_EQ(r.status, 1);
  ExpectNoControls(r.err);
  EXPECT_TRUE(
      r.err.ends_with("<ts> Failed to get connection: error getting connection: decode "
                      "reply: connection.annotations[\"k\\n\\x1b[2J\"] is a number, not a "
                      "string\n"))
      << r.err;
}

TEST(Hardening, NoSecretReachesEitherStream) {
  const int closed = testing_support::ClosedPort();
  const std::string port = std::to_string(closed);
  const std::string userFile = [] {
    return json{{"type", "authorized_user"},
                {"client_id", "id"},
                {"client_secret", "client-secret-c4n4ry"},
                {"refresh_token", "refresh-token-c4n4ry"},
                {"token_uri", "{token_url}"}}
        .dump();
  }();
  // `canary` must show on neither stream; `credentialsFile` is the content of
  // GOOGLE_APPLICATION_CREDENTIALS, empty for -token; `mustShow` is a part of
  // stderr showing the redaction or the hint.
  auto row = [](const char* name, const std::string& canary,
                const std::map<std::string, std::string>& env, const std::string& credentialsFile,
                const Fault& fault, bool withFault, const std::string& mustShow) {
    CliCase c{.name = name,
              .args = {"-project", "p", "-action", "list"},
              .env = env,
              .credentials = credentialsFile,
              .status = 1,
              .hidden = {canary},
              .check = [](const RunResult& r, CliHarness&) { ExpectNoControls(r.err); }};
    if (credentialsFile.empty()) c.args.insert(c.args.end(), {"-token", T});
    if (withFault) c.faults.push_back(fault);
    if (!mustShow.empty()) c.errHas.push_back(mustShow);
    return c;
  };
  const std::vector<CliCase> cases = {
      row("the token quoted in a 401", T, {}, "",
          Fault::Respond(401, emulator::ErrorBody(401, "token " + T + " has expired")), true,
          "HTTP 401 (UNAUTHENTICATED): token [redacted] has expired"),
      row("the token in a page that is not JSON", T, {}, "",
          Fault::Respond(502, "<html>Authorization: Bearer " + T + "\r\n</html>"), true,
          "HTTP 502: <html>Authorization: Bearer [redacted] </html>"),
      row("the token as an escaped member name", T, {}, "",
          Fault::Respond(400, R"({"ya29.\u0063anary-token-c4n4ry": true})"), true,
          R"(HTTP 400: {"[redacted]":true})"),
      // A remote endpoint: plain http to loopback would bypass the proxy.
      row("a proxy password", "proxy-pass-c4n4ry",
          {{"https_proxy", "http://alice:proxy-pass-c4n4ry@127.0.0.1:" + port},
           {"CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD", "https://cloudbuild.example.invalid/"}},
          "", Fault::Respond(200), false,
          "(the proxy 127.0.0.1:" + port + " from https_proxy could not be reached)"),
      row("a proxy password holding a #", "proxy-pass#c4n4ry",
          {{"https_proxy", "http://alice:proxy-pass#c4n4ry@127.0.0.1:" + port},
           {"CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD", "https://cloudbuild.example.invalid/"}},
          "", Fault::Respond(200), false,
          "(the proxy 127.0.0.1:" + port + " from https_proxy could not be reached)"),
      row("a proxy of an unknown scheme", "proxy-pass-c4n4ry",
          {{"https_proxy", "htp://alice:proxy-pass-c4n4ry@127.0.0.1:" + port},
           {"CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD", "https://cloudbuild.example.invalid/"}},
          "", Fault::Respond(200), false, ""),
      row("a password in the endpoint override", "endpoint-pass-c4n4ry",
          {{"CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD",
            "http://user:endpoint-pass-c4n4ry@127.0.0.1:" + port + "/"}},
          "", Fault::Respond(200), false, "GET http://127.0.0.1:" + port + "/v2/"),
      // The password holds a "/": as a request reads the URL it would be a path.
      row("a bare / in a password in the endpoint override", "point-c4n4ry",
          {{"CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD",
            "http://user:end/point-c4n4ry@127.0.0.1:" + port + "/"}},
          "", Fault::Respond(200), false,
          "CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD is not a valid URL (an \"@\" after its host"),
      row("a password in a token_uri", "uri-pass-c4n4ry", {},
          json{{"type", "authorized_user"},
               {"client_id", "id"},
               {"client_secret", "client-secret-c4n4ry"},
               {"refresh_token", "refresh-token-c4n4ry"},
               {"token_uri", "http://admin:uri-pass-c4n4ry@example.invalid/token\n"}}
              .dump(),
          Fault::Respond(200), false,
          // The line break makes it unparsable: named, never shown. The reason
          // in parentheses is libcurl's, worded differently between releases.
          "\"token_uri\" is not a valid URL ("),
      row("a key in a subject URL", "url-key-c4n4ry", {},
          json{
              {"type", "external_account"},
              {"audience",
               "//iam.googleapis.com/projects/1/locations/global/workloadIdentityPools/"
               "p/providers/x"},
              {"subject_token_type", "urn:ietf:params:oauth:token-type:jwt"},
              {"token_url", "https://sts.example.invalid/v1/token"},
              {"credential_source", {{"url", "http://example.invalid/subject?key=url-key-c4n4ry"}}}}
              .dump(),
          Fault::Respond(200), false, "http://example.invalid/subject?key=[redacted]"),
      row("a client secret echoed as an escaped member name", "client-secret-c4n4ry", {}, userFile,
          Fault::Respond(400, R"({"client-secret-c4n4\u0072y": 1})").On("/token"), true,
          R"(HTTP 400: {"[redacted]":1})"),
  };
  for (const CliCase& c : cases) testing_support::RunCase(c);
}

// The universe domain picks the default endpoint with -token too. The
// request goes to a closed proxy on loopback, so no name is looked up.
TEST(Hardening, UniverseDomainChoosesTheEndpointWithAToken) {
  CliHarness h;
  ASSERT_TRUE(h.emu().ok()) << h.emu().error();
  const std::string port = std::to_string(testing_support::ClosedPort());
  h.env().erase("CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD");
  h.env()["GOOGLE_CLOUD_UNIVERSE_DOMAIN"] = "example.test";
  h.env()["https_proxy"] = "http://127.0.0.1:" + port;
  auto r = h.Run(kListWithToken);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("GET https://cloudbuild.example.test/v2/projects/p/locations/global/"
                       "connections: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("(the proxy 127.0.0.1:" + port + " from https_proxy could not be reached)"),
            std::string::npos)
      << r.err;
}

// A refusal whose body nests 20,000 arrays (about 40 KB) is shown as text,
// one line and redacted, under the action's prefix: no walk over it recurses
// once per level, from the service or from the token endpoint.
TEST(Hardening, DeepErrorBodiesEndWithTheActionsPrefix) {
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const std::string googleDeep = R"({"error":{"code":400,"message":)" + deep + "}}";
  // `wantStart`: the fatal line up to the excerpt.
  auto row = [](const char* name, const std::vector<std::string>& args, const std::string& path,
                int status, const std::string& body, const std::string& wantStart) {
    std::vector<std::string> all{"-project", "p"};
    all.insert(all.end(), args.begin(), args.end());
    CliCase c{.name = name,
              .args = all,
              .faults = {Fault::Respond(status, body).On(path)},
              .out = "",
              .status = 1,
              .hidden = {"client-secret-c4n4ry"},
              .check = [status, wantStart](const RunResult& r, CliHarness&) {
                const std::size_t fatal = r.err.rfind("<ts> Failed");
                ASSERT_NE(fatal, std::string::npos) << r.err;
                const std::string line = r.err.substr(fatal);
                EXPECT_TRUE(line.starts_with(wantStart)) << line.substr(0, 300);
                EXPECT_NE(line.find(": HTTP " + std::to_string(status) + ": "), std::string::npos)
                    << line.substr(0, 300);
                EXPECT_TRUE(line.ends_with("...\n")) << line.substr(0, 300);
                EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err.substr(0, 300);
              }};
    if (path == "/token") {
      c.credentials = json{
          {"type", "authorized_user"},
          {"client_id", "id"},
          {"client_secret", "client-secret-c4n4ry"},
          {"refresh_token", "r"},
          {"token_uri",
           "{token_url}"}}.dump();
    }
    return c;
  };
  const std::vector<CliCase> cases = {
      row("get, Google error holding deep arrays", {"-action", "get", "-name", "c", "-token", T},
          "/connections/c", 400, googleDeep,
          "<ts> Failed to get connection: error getting connection: HTTP 400: "
          R"({"error":{"code":400,"message":[[[)"),
      row("list, deep arrays alone", {"-action", "list", "-token", T}, "/connections", 500, deep,
          "<ts> Failed to list connections: error listing connections: HTTP 500: [[[["),
      row("the token endpoint", {"-action", "list"}, "/token", 500, deep,
          "<ts> Failed to list connections: error listing connections: token request to "),
  };
  for (const CliCase& c : cases) testing_support::RunCase(c);
}

// With every proxy variable pointing at a recording proxy, a plain-http
// loopback endpoint and token endpoint are still reached directly: the proxy
// never sees a request, nor the bearer token in it.
TEST(Hardening, LoopbackHttpNeverGoesThroughAProxy) {
  testing_support::FakeServer proxy;
  proxy.routes().Get(".*",
                     [](const httplib::Request&, httplib::Response& res) { res.status = 502; });
  proxy.routes().Post(".*",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 502; });
  for (const bool adc : {false, true}) {
    SCOPED_TRACE(adc ? "credentials file with a loopback token_uri" : "-token");
    CliHarness h;
    ASSERT_TRUE(h.emu().ok()) << h.emu().error();
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
      h.env()[name] = proxy.url();
    }
    std::vector<std::string> args{"-project", "p", "-action", "list"};
    if (adc) {
      h.emu().AcceptAuthorizedUser({"id", "client-secret-c4n4ry", "refresh-token-c4n4ry"});
      h.env()["GOOGLE_APPLICATION_CREDENTIALS"] =
          h.home().Write("user.json", json{{"type", "authorized_user"},
                                           {"client_id", "id"},
                                           {"client_secret", "client-secret-c4n4ry"},
                                           {"refresh_token", "refresh-token-c4n4ry"},
                                           {"token_uri", h.emu().tokenUrl()}}
                                          .dump());
    } else {
      args.insert(args.end(), {"-token", T});
    }
    auto r = h.Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Found ")) << r.out;
    EXPECT_TRUE(proxy.requests().empty()) << proxy.requests().front().path;
  }
}

}  // namespace

namespace {

// A reply nested deeper than any resource, or too large to read, ends the
// action with its own prefix before it is parsed: no crash, no memory spent
// on it beyond the text.
TEST(Hardening, DeepOrHugeRepliesEndTheAction) {
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const std::string huge = "\"" + std::string(17 << 20, 'a') + "\"";
  // `err`: the last line.
  auto row = [](const char* name, const std::string& body, const std::vector<std::string>& args,
                const std::string& err) {
    std::vector<std::string> all = {"-project", "p", "-token", T};
    all.insert(all.end(), args.begin(), args.end());
    return CliCase{.name = name,
                   .args = all,
                   .faults = {Fault::Respond(200, body).On("/v2/")},
                   .errEnds = err,
                   .status = 1};
  };
  const std::vector<CliCase> cases = {
      row("deep, get", deep, {"-action", "get", "-name", "c"},
          "<ts> Failed to get connection: error getting connection: decode reply: the 200 reply "
          "(40000 bytes): JSON nested more than 64 levels deep\n"),
      row("deep, listrepos", deep, {"-action", "listrepos", "-name", "c"},
          "<ts> Failed to list linkable repositories: error fetching linkable repositories: decode "
          "reply: the 200 reply (40000 bytes): JSON nested more than 64 levels deep\n"),
      row("huge, list", huge, {"-action", "list"},
          "<ts> Failed to list connections: error listing connections: decode reply: the 200 reply "
          "(17825794 bytes): larger than the 16 MiB a reply may hold\n"),
  };
  for (const CliCase& c : cases) testing_support::RunCase(c);
}

// The uid that owns /proc/<pid>/environ: the process's own, or root's while the
// process is not dumpable, whose /proc entries the kernel then keeps from
// other processes of its user.
unsigned procOwner(int pid) {
  struct stat st = {};
  if (::stat(("/proc/" + std::to_string(pid) + "/environ").c_str(), &st) != 0) return ~0u;
  return st.st_uid;
}

// Runs `args` as an ordinary user: this one, or nobody when the tests run as
// root (whose /proc entries root owns anyway).
std::unique_ptr<testing_support::SpawnedBinary> spawnAsUser(
    const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
    unsigned& uid) {
  if (::getuid() != 0) {
    uid = ::getuid();
    std::vector<std::string> rest(args.begin() + 1, args.end());
    return testing_support::SpawnBinary(args[0], rest, env);
  }
  uid = 65534;
  std::vector<std::string> wrapped = {"--reuid=65534", "--regid=65534", "--clear-groups"};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  return testing_support::SpawnBinary("/usr/bin/setpriv", wrapped, env);
}

// The process holds the token in memory: no core file, and no other process
// of the user may read or trace it. A plain child shows the check tells the
// two apart.
TEST(Hardening, ProcessIsNotDumpable) {
  CliHarness h;
  ASSERT_TRUE(h.emu().ok()) << h.emu().error();
  h.emu().AddFault(Fault::Hold().On("/v2/"));
  std::vector<std::string> args = {CW_BINARY};
  args.insert(args.end(), kListWithToken.begin(), kListWithToken.end());
  unsigned uid = 0;
  auto child = spawnAsUser(args, h.env(), uid);
  const bool held = h.emu().WaitForHeld(1, std::chrono::seconds(30));
  const unsigned owner = procOwner(child->pid());
  std::ifstream file("/proc/" + std::to_string(child->pid()) + "/limits");
  const std::string limits{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  h.emu().ReleaseHeld();
  auto r = child->Wait();
  ASSERT_TRUE(held) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(owner, 0u);
  EXPECT_TRUE(std::regex_search(limits, std::regex("Max core file size +0 +0 "))) << limits;

  auto plain = spawnAsUser({"/bin/sleep", "30"}, h.env(), uid);
  // Until it has exec'd, the child is a copy of this process and its user.
  testing_support::WaitUntil([&] { return procOwner(plain->pid()) == uid; },
                             std::chrono::seconds(1));
  EXPECT_EQ(procOwner(plain->pid()), uid);
}

}  // namespace
