// The binary end to end with the other kinds of credentials: a service
// account key that signs its own bearer token, the quota project header,
// external accounts whose token is exchanged and then impersonated, an
// impersonated service account, and the universe domain check. The Security
// Token Service and the IAM credentials API are loopback fakes in this
// process; the emulator plays Cloud Build and records what it was sent.
#include "tests/support/cli_case.h"
#include "tests/support/crypto.h"
#include "tests/support/fake_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;
using testing_support::Base64UrlDecode;
using testing_support::CliCase;
using testing_support::CliHarness;
using testing_support::FakeServer;
using testing_support::kCanaryToken;
using testing_support::RecordedRequest;
using testing_support::RunResult;
using testing_support::Sent;
using testing_support::VerifyRs256;

const std::string T = kCanaryToken;
const std::string kAdcLines =
    "<ts> Using command-line project ID: 'p'\n"
    "<ts> Using Application Default Credentials for authentication\n";
const std::string kListed = "Found 0 connections in project p (location: global):\n";
const std::string kList = "GET /v2/projects/p/locations/global/connections";
const std::vector<std::string> kListArgs{"-project", "p", "-action", "list"};
const std::string kAudience =
    "//iam.googleapis.com/projects/123/locations/global/workloadIdentityPools/pool/providers/ci";
const std::string kTarget = "deployer@p.iam.gserviceaccount.com";
// Secrets that must show in no output.
const std::string kSubject = "subject-jwt-c4n4ry";
const std::string kClientSecret = "client-secret-c4n4ry";
const std::string kRefreshToken = "1//refresh-token-c4n4ry";

std::map<std::string, std::string> formFields(const std::string& body) {
  httplib::Params params;
  httplib::detail::parse_query_text(body, params);
  return {params.begin(), params.end()};
}

// An hour from now as generateAccessToken writes it: the binary reads the
// real clock.
std::string inAnHour() {
  std::time_t later = std::time(nullptr) + 3600;
  std::tm utc{};
  gmtime_r(&later, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Secrets the credentials carry: no output may hold one.
const std::vector<std::string> kSecrets = {kSubject, kClientSecret, kRefreshToken};

void ExpectNoSecrets(const testing_support::RunResult& r) {
  for (const std::string& secret : kSecrets) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
  }
}

// The emulator's token endpoint issues the canary token, which every call
// must carry, for the one login these tests use.
void AcceptTheLogin(CliHarness& h) {
  h.emu().SetIssuedToken(T);
  h.emu().RequireBearerToken(T);
  h.emu().AcceptAuthorizedUser({"client-id", kClientSecret, kRefreshToken});
}

// The Security Token Service, the IAM credentials API (handing out the
// canary token) and a subject token URL.
class Federation {
 public:
  Federation() {
    fake_.routes().Post("/sts", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"access_token":"tok-federated","token_type":"Bearer","expires_in":3600})",
                      "application/json");
    });
    fake_.routes().Post(R"(/v1/projects/-/serviceAccounts/[^/]+:generateAccessToken)",
                        [](const httplib::Request&, httplib::Response& res) {
                          res.set_content(
                              json{{"accessToken", T}, {"expireTime", inAnHour()}}.dump(),
                              "application/json");
                        });
    fake_.routes().Get("/subject", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Metadata-Flavor") != "CI") {
        res.status = 403;
        return;
      }
      res.set_content(json{{"value", kSubject}}.dump(), "application/json");
    });
  }
  std::string sts() const { return fake_.url() + "/sts"; }
  std::string iam() const {
    return fake_.url() + "/v1/projects/-/serviceAccounts/" + kTarget + ":generateAccessToken";
  }
  std::string subjectUrl() const { return fake_.url() + "/subject"; }
  // "METHOD path" of each request, in order.
  std::vector<std::string> Sent() const {
    std::vector<std::string> sent;
    for (const RecordedRequest& r : fake_.requests()) sent.push_back(r.method + " " + r.path);
    return sent;
  }
  std::vector<RecordedRequest> requests() const { return fake_.requests(); }

 private:
  FakeServer fake_;
};

// A key for Google's token endpoint: the bearer token the emulator saw is a
// JWT the key signed, and no token endpoint was asked.
TEST(CredentialsExt, ServiceAccountKeySignsItsOwnBearerToken) {
  CliHarness h;
  ASSERT_TRUE(h.emu().ok()) << h.emu().error();
  platform::PkeyPtr key = testing_support::NewRsaKey();
  ASSERT_TRUE(key);
  const std::string email = "builder@p.iam.gserviceaccount.com";
  h.env()["GOOGLE_APPLICATION_CREDENTIALS"] =
      h.home().Write("sa.json", json{{"type", "service_account"},
                                     {"client_email", email},
                                     {"private_key_id", "key-1"},
                                     {"private_key", testing_support::PrivateKeyPem(key.get())},
                                     {"token_uri", "https://oauth2.googleapis.com/token"}}
                                    .dump());
  // A stray request to Google would fail here instead of leaving the machine.
  h.env()["https_proxy"] = "http://127.0.0.1:" + std::to_string(testing_support::ClosedPort());

  auto r = h.Run(kListArgs);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kListed);
  EXPECT_EQ(r.err, kAdcLines);
  EXPECT_EQ(Sent(h.emu()), (std::vector<std::string>{kList}));
  EXPECT_TRUE(h.emu().tokenGrants().empty());

  auto requests = h.emu().requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string bearer = requests[0].Header("Authorization");
  ASSERT_EQ(bearer.rfind("Bearer ", 0), 0u) << bearer;
  const std::string jwt = bearer.substr(7);
  const auto firstDot = jwt.find('.');
  const auto lastDot = jwt.rfind('.');
  ASSERT_NE(firstDot, lastDot);
  EXPECT_TRUE(
      VerifyRs256(key.get(), jwt.substr(0, lastDot), Base64UrlDecode(jwt.substr(lastDot + 1))));
  EXPECT_EQ(json::parse(Base64UrlDecode(jwt.substr(0, firstDot)), nullptr, false),
            (json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "key-1"}}));
  json claims = json::parse(Base64UrlDecode(jwt.substr(firstDot + 1, lastDot - firstDot - 1)),
                            nullptr, false);
  EXPECT_EQ(claims.value("iss", ""), email);
  EXPECT_EQ(claims.value("sub", ""), email);
  EXPECT_EQ(claims.value("scope", ""), "https://www.googleapis.com/auth/cloud-platform");
  EXPECT_FALSE(claims.contains("aud"));
  ASSERT_TRUE(claims["iat"].is_number_integer() && claims["exp"].is_number_integer());
  EXPECT_EQ(claims["exp"].get<long long>(), claims["iat"].get<long long>() + 3600);
  // The signed token is a credential for an hour: never printed.
  EXPECT_EQ(r.err.find(jwt.substr(lastDot + 1)), std::string::npos);
}

// The quota project reaches Cloud Build as x-goog-user-project: from the
// file, or from GOOGLE_CLOUD_QUOTA_PROJECT, which wins.
TEST(CredentialsExt, QuotaProjectHeader) {
  // `fileProject`, `envProject`: none when empty; `sent`: empty for no header.
  auto row = [](const char* name, const std::string& fileProject, const std::string& envProject,
                const std::string& sent) {
    json file = {{"type", "authorized_user"},
                 {"client_id", "client-id"},
                 {"client_secret", kClientSecret},
                 {"refresh_token", kRefreshToken},
                 {"token_uri", "{token_url}"}};
    if (!fileProject.empty()) file["quota_project_id"] = fileProject;
    CliCase c{.name = name,
              .args = kListArgs,
              .credentials = file.dump(),
              .out = kListed,
              .status = 0,
              .hidden = kSecrets,
              .sent = {{"POST /token", kList}},
              .check = [sent](const RunResult&, CliHarness& h) {
                auto requests = h.emu().requests();
                ASSERT_EQ(requests.size(), 2u);
                EXPECT_EQ(requests[1].Header("x-goog-user-project"), sent);
              }};
    if (!envProject.empty()) c.env["GOOGLE_CLOUD_QUOTA_PROJECT"] = envProject;
    return c;
  };
  const std::vector<CliCase> cases = {
      row("none", "", "", ""),
      row("from the file", "file-proj", "", "file-proj"),
      row("the environment wins", "file-proj", "env-proj", "env-proj"),
  };
  for (const CliCase& c : cases) testing_support::RunCase(c, AcceptTheLogin);
}

// Workload identity federation: the subject token, from a file or a URL, is
// exchanged at the Security Token Service and the result traded for the
// service account's token, which Cloud Build then receives.
TEST(CredentialsExt, ExternalAccountWithImpersonation) {
  // Each row has its own fakes, which outlive its run.
  auto row = [](const char* name, bool fromUrl) {
    auto federation = std::make_shared<Federation>();
    json source = fromUrl
                      ? json{{"url", federation->subjectUrl()},
                             {"headers", {{"Metadata-Flavor", "CI"}}},
                             {"format", {{"type", "json"}, {"subject_token_field_name", "value"}}}}
                      : json{{"file", "{oidc-token}"}};
    std::vector<std::string> expected = {
        "POST /sts", "POST /v1/projects/-/serviceAccounts/" + kTarget + ":generateAccessToken"};
    if (fromUrl) expected.insert(expected.begin(), "GET /subject");
    return CliCase{
        .name = name,
        .args = kListArgs,
        .credentials = json{{"type", "external_account"},
                            {"audience", kAudience},
                            {"subject_token_type", "urn:ietf:params:oauth:token-type:jwt"},
                            {"token_url", federation->sts()},
                            {"service_account_impersonation_url", federation->iam()},
                            {"service_account_impersonation", {{"token_lifetime_seconds", 900}}},
                            {"credential_source", source}}
                           .dump(),
        .files = {{"oidc-token", kSubject + "\n"}},
        .out = kListed,
        .err = kAdcLines,
        .status = 0,
        .hidden = kSecrets,
        .sent = {{kList}},
        .check = [federation, expected](const RunResult&, CliHarness&) {
          EXPECT_EQ(federation->Sent(), expected);
          auto requests = federation->requests();
          ASSERT_EQ(requests.size(), expected.size());
          const RecordedRequest& exchange = requests[requests.size() - 2];
          const RecordedRequest& impersonation = requests.back();
          EXPECT_EQ(formFields(exchange.body),
                    (std::map<std::string, std::string>{
                        {"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
                        {"requested_token_type", "urn:ietf:params:oauth:token-type:access_token"},
                        {"audience", kAudience},
                        {"subject_token_type", "urn:ietf:params:oauth:token-type:jwt"},
                        {"subject_token", kSubject},
                        {"scope", "https://www.googleapis.com/auth/cloud-platform"}}));
          EXPECT_EQ(impersonation.Header("Authorization"), "Bearer tok-federated");
          EXPECT_EQ(json::parse(impersonation.body, nullptr, false),
                    (json{{"scope", {"https://www.googleapis.com/auth/cloud-platform"}},
                          {"lifetime", "900s"}}));
        }};
  };
  const std::vector<CliCase> cases = {row("file-sourced", false), row("URL-sourced", true)};
  for (const CliCase& c : cases) {
    testing_support::RunCase(c, [](CliHarness& h) { h.emu().RequireBearerToken(T); });
  }
}

// An impersonated service account: the source login's token, from the
// emulator's token endpoint, is traded at the IAM credentials API.
TEST(CredentialsExt, ImpersonatedServiceAccount) {
  CliHarness h;
  ASSERT_TRUE(h.emu().ok()) << h.emu().error();
  h.emu().SetIssuedToken("tok-source");
  h.emu().RequireBearerToken(T);
  h.emu().AcceptAuthorizedUser({"client-id", kClientSecret, kRefreshToken});
  Federation federation;
  h.env()["GOOGLE_APPLICATION_CREDENTIALS"] =
      h.home().Write("imp.json", json{{"type", "impersonated_service_account"},
                                      {"service_account_impersonation_url", federation.iam()},
                                      {"delegates", {"hop@p.iam.gserviceaccount.com"}},
                                      {"source_credentials",
                                       {{"type", "authorized_user"},
                                        {"client_id", "client-id"},
                                        {"client_secret", kClientSecret},
                                        {"refresh_token", kRefreshToken},
                                        {"token_uri", h.emu().tokenUrl()}}},
                                      {"quota_project_id", "imp-proj"}}
                                     .dump());

  auto r = h.Run(kListArgs);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kListed);
  EXPECT_EQ(r.err, kAdcLines);
  EXPECT_EQ(Sent(h.emu()), (std::vector<std::string>{"POST /token", kList}));
  EXPECT_EQ(h.emu().requests().back().Header("x-goog-user-project"), "imp-proj");
  auto requests = federation.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/projects/-/serviceAccounts/" + kTarget + ":generateAccessToken");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer tok-source");
  EXPECT_EQ(json::parse(requests[0].body, nullptr, false),
            (json{{"scope", {"https://www.googleapis.com/auth/cloud-platform"}},
                  {"lifetime", "3600s"},
                  {"delegates", {"projects/-/serviceAccounts/hop@p.iam.gserviceaccount.com"}}}));
  ExpectNoSecrets(r);
}

// Credentials of one universe are refused in another before anything is
// sent; when the universes agree, the endpoint override still wins.
TEST(CredentialsExt, UniverseDomain) {
  // `fileUniverse`: none in the file when empty; `err`: empty when the list
  // succeeds.
  auto row = [](const char* name, const std::string& fileUniverse, const std::string& err) {
    json file = {{"type", "authorized_user"},
                 {"client_id", "client-id"},
                 {"client_secret", kClientSecret},
                 {"refresh_token", kRefreshToken},
                 {"token_uri", "{token_url}"}};
    if (!fileUniverse.empty()) file["universe_domain"] = fileUniverse;
    CliCase c{.name = name,
              .args = kListArgs,
              .env = {{"GOOGLE_CLOUD_UNIVERSE_DOMAIN", "example.test"}},
              .credentials = file.dump(),
              .hidden = kSecrets};
    if (err.empty()) {
      c.out = kListed;
      c.sent = {"POST /token", kList};
    } else {
      c.out = "";
      c.err = kAdcLines + err;
      c.status = 1;
      c.requests = 0;
    }
    return c;
  };
  const std::vector<CliCase> cases = {
      row("a file without a universe belongs to googleapis.com", "",
          "<ts> Failed to create Cloud Build client: failed to create Cloud Build service: "
          "authorized_user credentials in {home}/adc.json: the credentials belong to the universe "
          "domain "
          "\"googleapis.com\", but GOOGLE_CLOUD_UNIVERSE_DOMAIN is \"example.test\"\n"),
      row("another universe", "other.test",
          "<ts> Failed to create Cloud Build client: failed to create Cloud Build service: "
          "authorized_user credentials in {home}/adc.json: the credentials belong to the universe "
          "domain "
          "\"other.test\", but GOOGLE_CLOUD_UNIVERSE_DOMAIN is \"example.test\"\n"),
      row("the same universe", "example.test", ""),
  };
  for (const CliCase& c : cases) testing_support::RunCase(c, AcceptTheLogin);
}

// Reads `fd` until it has something or every writer has closed it, and
// returns what it read ("" at the end).
std::string readFifo(int fd) {
  pollfd entry{fd, POLLIN, 0};
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
  char buffer[64];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
}

// An interrupt while the subject token command runs ends the command and
// what it started (they run in a group of their own, which neither Ctrl-C
// nor a signal to the program reaches), then the program, by that signal.
TEST(CredentialsExt, SignalEndsTheSubjectTokenCommand) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    CliHarness h;
    ASSERT_TRUE(h.emu().ok()) << h.emu().error();
    Federation federation;
    // Every process of the command's group holds the FIFO open for writing:
    // the test sees the end of it once all of them are gone.
    const std::string fifo = h.home().path() + "/group";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string script = h.home().Write(
        "helper.sh", "#!/bin/sh\nexec 3>" + fifo + "\n/bin/sleep 600 &\necho $$ >&3\nwait\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    h.env()["GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES"] = "1";
    h.env()["GOOGLE_APPLICATION_CREDENTIALS"] = h.home().Write(
        "exec.json", json{{"type", "external_account"},
                          {"audience", kAudience},
                          {"subject_token_type", "urn:ietf:params:oauth:token-type:jwt"},
                          {"token_url", federation.sts()},
                          {"credential_source", {{"executable", {{"command", script}}}}}}
                         .dump());

    auto running = testing_support::SpawnBinary(CW_BINARY, kListArgs, h.env());
    const std::string started = readFifo(reader);
    ASSERT_FALSE(started.empty()) << "the command did not start";
    const pid_t leader = std::stoi(started);
    ASSERT_EQ(::kill(running->pid(), sig), 0);
    auto r = running->Wait();
    EXPECT_EQ(r.signal, sig) << r.err;
    EXPECT_EQ(r.out, "");
    // The command was reaped, and nothing of its group writes any more.
    EXPECT_EQ(::kill(leader, 0), -1);
    EXPECT_EQ(readFifo(reader), "");
    ::close(reader);
    EXPECT_TRUE(federation.requests().empty());
  }
}

std::string base64(const std::string& data) {
  std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Secrets the program builds itself (the Basic credentials of a URL's user
// info or of an OAuth client, the headers of a subject token URL) show
// nowhere, not even when a server echoes every header it was sent.
TEST(CredentialsExt, EchoedRequestShowsNoBuiltSecret) {
  const std::string kUserInfo = "svcuser:URLPASSWORD-qwertyuiop";
  const std::string kApiKey = "api-key-c4n4ry-0123456789";
  FakeServer echo;
  auto echoHeaders = [](const httplib::Request& req, httplib::Response& res) {
    std::string seen;
    for (const auto& [name, value] : req.headers) seen += name + ": " + value + "; ";
    res.status = 400;
    res.set_content(json{{"error", {{"code", 400}, {"message", "echo " + seen}}}}.dump(),
                    "application/json");
  };
  echo.routes().Post("/token", echoHeaders);
  echo.routes().Get("/subject", echoHeaders);
  const std::string withUser = "http://" + kUserInfo + "@127.0.0.1:" + std::to_string(echo.port());
  const std::string plain = echo.url();

  // `secrets`: besides the credentials' own.
  auto row = [](const char* name, const json& file, std::vector<std::string> secrets) {
    secrets.insert(secrets.end(), kSecrets.begin(), kSecrets.end());
    return CliCase{.name = name,
                   .args = kListArgs,
                   .credentials = file.dump(),
                   .out = "",
                   // The echo was printed, with every secret in it hidden.
                   .errHas = {"HTTP 400: echo "},
                   .status = 1,
                   .hidden = secrets,
                   .requests = 0};
  };
  const std::vector<CliCase> cases = {
      row("token_uri with user info",
          {{"type", "authorized_user"},
           {"client_id", "client-id"},
           {"client_secret", kClientSecret},
           {"refresh_token", kRefreshToken},
           {"token_uri", withUser + "/token"}},
          {"URLPASSWORD-qwertyuiop", base64(kUserInfo)}),
      row("OAuth client in a Basic header",
          {{"type", "external_account_authorized_user"},
           {"client_id", "client-id"},
           {"client_secret", kClientSecret},
           {"refresh_token", kRefreshToken},
           {"token_url", plain + "/token"},
           {"audience", kAudience}},
          {base64("client-id:" + kClientSecret)}),
      row("subject token URL with user info and headers",
          {{"type", "external_account"},
           {"audience", kAudience},
           {"subject_token_type", "urn:ietf:params:oauth:token-type:jwt"},
           {"token_url", plain + "/token"},
           {"credential_source",
            {{"url", withUser + "/subject"}, {"headers", {{"X-Api-Key", kApiKey}}}}}},
          {"URLPASSWORD-qwertyuiop", base64(kUserInfo), kApiKey}),
  };
  for (const CliCase& c : cases) testing_support::RunCase(c);
}

}  // namespace
