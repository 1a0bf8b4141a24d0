// External accounts (workload identity federation): where the subject token
// comes from, the exchange at the Security Token Service and the
// impersonation after it, against loopback fakes.
#include "auth/credentials.h"
#include "tests/support/fake_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace auth {
namespace {

using nlohmann::json;
using testing_support::FakeServer;
using testing_support::RecordedRequest;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using Clock = std::chrono::system_clock;
using Fields = std::map<std::string, std::string>;

const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'700'000'000));
constexpr const char* kAudience =
    "//iam.googleapis.com/projects/123/locations/global/workloadIdentityPools/pool/providers/prov";
constexpr const char* kWorkforceAudience =
    "//iam.googleapis.com/locations/global/workforcePools/pool/providers/prov";
constexpr const char* kJwtType = "urn:ietf:params:oauth:token-type:jwt";
constexpr const char* kTarget = "target@p.iam.gserviceaccount.com";
// What every exchange sends besides the subject token and its type.
const Fields kExchangeFields = {
    {"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
    {"requested_token_type", "urn:ietf:params:oauth:token-type:access_token"},
    {"scope", "https://www.googleapis.com/auth/cloud-platform"}};

Fields formFields(const std::string& body) {
  httplib::Params params;
  httplib::detail::parse_query_text(body, params);
  return {params.begin(), params.end()};
}

Fields exchangeFields(const std::string& audience, const std::string& type,
                      const std::string& subject) {
  Fields fields = kExchangeFields;
  fields["audience"] = audience;
  fields["subject_token_type"] = type;
  fields["subject_token"] = subject;
  return fields;
}

// The Security Token Service, the IAM credentials API and a subject token
// URL, on one loopback server.
class Endpoints {
 public:
  Endpoints() {
    fake_.routes().Post("/sts", [this](const httplib::Request& req, httplib::Response& res) {
      res.status = stsStatus;
      res.set_content(
          stsStatus == 200
              ? R"({"access_token":"tok-federated",)"
                R"("issued_token_type":"urn:ietf:params:oauth:token-type:access_token",)"
                R"("token_type":"Bearer","expires_in":3600})"
          : stsBody == "ECHO" ? req.body
                              : stsBody,
          "application/json");
    });
    fake_.routes().Post(R"(/v1/projects/-/serviceAccounts/[^/]+:generateAccessToken)",
                        [](const httplib::Request&, httplib::Response& res) {
                          res.set_content(
                              R"({"accessToken":"tok-sa","expireTime":"2023-11-14T23:13:20Z"})",
                              "application/json");
                        });
    fake_.routes().Get("/subject", [this](const httplib::Request&, httplib::Response& res) {
      res.status = subjectStatus;
      res.set_content(subjectBody, "application/json");
    });
  }
  std::string sts() const { return fake_.url() + "/sts"; }
  std::string iam() const {
    return fake_.url() + "/v1/projects/-/serviceAccounts/" + kTarget + ":generateAccessToken";
  }
  std::string subjectUrl() const { return fake_.url() + "/subject"; }
  std::vector<RecordedRequest> requests() const { return fake_.requests(); }
  // The requests to one path, in order.
  std::vector<RecordedRequest> to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (RecordedRequest& r : fake_.requests()) {
      if (r.path.find(path) != std::string::npos) out.push_back(std::move(r));
    }
    return out;
  }

  std::atomic<int> stsStatus{200};
  std::string stsBody;
  std::atomic<int> subjectStatus{200};
  std::string subjectBody = "url-subject";

 private:
  FakeServer fake_;  // last: stops before the members its handlers use go away
};

// An environment without credentials, AWS keys or proxies, and a stopped clock.
class ExternalAccountTest : public ::testing::Test {
 protected:
  ExternalAccountTest() {
    std::vector<std::string> names;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view name(*entry);
      name = name.substr(0, name.find('='));
      for (std::string_view prefix : {"GOOGLE_", "GCE_", "CLOUDSDK_", "AWS_"}) {
        if (name.starts_with(prefix)) names.emplace_back(name);
      }
    }
    for (const char* proxy : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY"}) {
      names.emplace_back(proxy);
    }
    for (const std::string& name : names) env_.Set(name, std::nullopt);
    options_.now = [this] { return now_; };
  }

  json fileAccount(const std::string& subjectPath, bool impersonate = true) {
    json file = {{"type", "external_account"},
                 {"audience", kAudience},
                 {"subject_token_type", kJwtType},
                 {"token_url", endpoints_.sts()},
                 {"credential_source", {{"file", subjectPath}}}};
    if (impersonate) file["service_account_impersonation_url"] = endpoints_.iam();
    return file;
  }

  std::string header(const json& file,
                     const platform::Context& ctx = platform::Context::Background()) {
    auto credentials = CredentialsFromJson(file.dump(), "ext.json", options_);
    if (!credentials) return "construction error: " + credentials.error().message();
    auto token = credentials->tokens->Token(http_, ctx);
    return token ? token->AuthorizationHeader() : "error: " + token.error().message();
  }

  TempDir dir_;
  ScopedEnv env_;
  CredentialOptions options_;
  Clock::time_point now_ = kNow;
  platform::HttpClient http_ = std::move(platform::HttpClient::Create().value());
  Endpoints endpoints_;
};

TEST_F(ExternalAccountTest, FileSubjectIsExchangedThenImpersonated) {
  const std::string path = dir_.Write("subject", "  file-subject\n");
  json file = fileAccount(path);
  file["service_account_impersonation"] = {{"token_lifetime_seconds", 1800}};
  auto credentials = CredentialsFromJson(file.dump(), "ext.json", options_);
  ASSERT_TRUE(credentials) << credentials.error().message();
  ASSERT_EQ(
      credentials->tokens->Token(http_, platform::Context::Background())->AuthorizationHeader(),
      "Authorization: Bearer tok-sa");

  auto requests = endpoints_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/sts");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].Header("Authorization"), "");
  EXPECT_EQ(formFields(requests[0].body), exchangeFields(kAudience, kJwtType, "file-subject"));
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer tok-federated");
  EXPECT_EQ(
      json::parse(requests[1].body),
      (json{{"scope", {"https://www.googleapis.com/auth/cloud-platform"}}, {"lifetime", "1800s"}}));

  // Cached: neither the subject nor the exchange is repeated.
  std::filesystem::remove(path);
  EXPECT_TRUE(credentials->tokens->Token(http_, platform::Context::Background()));
  EXPECT_EQ(endpoints_.requests().size(), 2u);
}

// What the exchange request carries besides the subject token, for each
// way a client may be configured.
TEST_F(ExternalAccountTest, ExchangeRequestForms) {
  struct Case {
    const char* name;
    json fields;  // added to the file
    const char* audience;
    std::string authorization;  // expected header
    std::string options;        // expected "options" form field, empty: none
  };
  const Case cases[] = {
      {"no client", json::object(), kAudience, "", ""},
      {"client authentication",
       {{"client_id", "cid"}, {"client_secret", "canary-secret"}},
       kAudience,
       "Basic Y2lkOmNhbmFyeS1zZWNyZXQ=",
       ""},
      {"client id alone", {{"client_id", "cid"}}, kAudience, "Basic Y2lkOg==", ""},
      {"workforce pool with its user project",
       {{"workforce_pool_user_project", "wf-proj"}},
       kWorkforceAudience,
       "",
       R"({"userProject":"wf-proj"})"},
      {"workforce pool with a client: the client names the project",
       {{"workforce_pool_user_project", "wf-proj"}, {"client_id", "cid"}, {"client_secret", "s"}},
       kWorkforceAudience,
       "Basic Y2lkOnM=",
       ""},
  };
  const std::string path = dir_.Write("subject", "file-subject");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoints endpoints;
    json file = fileAccount(path, /*impersonate=*/false);
    file["token_url"] = endpoints.sts();
    file["audience"] = c.audience;
    file.update(c.fields);
    EXPECT_EQ(header(file), "Authorization: Bearer tok-federated");
    auto requests = endpoints.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Authorization"), c.authorization);
    Fields expected = exchangeFields(c.audience, kJwtType, "file-subject");
    if (!c.options.empty()) expected["options"] = c.options;
    EXPECT_EQ(formFields(requests[0].body), expected);
  }
}

TEST_F(ExternalAccountTest, UrlSubjectWithHeadersAndFormats) {
  struct Case {
    const char* name;
    json format;  // null: none
    std::string body;
    std::string subject;
  };
  const Case cases[] = {
      {"plain text", nullptr, "url-subject\n", "url-subject"},
      {"text named", {{"type", "text"}}, "url-subject", "url-subject"},
      {"a JSON member",
       {{"type", "json"}, {"subject_token_field_name", "access_token"}},
       R"({"access_token":"url-subject","expires_in":3599})",
       "url-subject"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoints endpoints;
    endpoints.subjectBody = c.body;
    json source = {{"url", endpoints.subjectUrl()},
                   {"headers", {{"Metadata", "True"}, {"X-Identity", "ci-job"}}}};
    if (!c.format.is_null()) source["format"] = c.format;
    json file = {{"type", "external_account"},
                 {"audience", kAudience},
                 {"subject_token_type", kJwtType},
                 {"token_url", endpoints.sts()},
                 {"service_account_impersonation_url", endpoints.iam()},
                 {"credential_source", source}};
    EXPECT_EQ(header(file), "Authorization: Bearer tok-sa");
    auto subject = endpoints.to("/subject");
    ASSERT_EQ(subject.size(), 1u);
    EXPECT_EQ(subject[0].method, "GET");
    EXPECT_EQ(subject[0].Header("Metadata"), "True");
    EXPECT_EQ(subject[0].Header("X-Identity"), "ci-job");
    auto exchange = endpoints.to("/sts");
    ASSERT_EQ(exchange.size(), 1u);
    EXPECT_EQ(formFields(exchange[0].body)["subject_token"], c.subject);
    EXPECT_EQ(endpoints.to(":generateAccessToken").size(), 1u);
  }
}

// Failures on the way to a token name their step and never show the subject
// token or a client secret, even when a server echoes them back.
TEST_F(ExternalAccountTest, FailuresNameTheirStep) {
  const std::string missing = dir_.path() + "/missing";
  const std::string empty = dir_.Write("empty", " \n");
  const std::string notJson = dir_.Write("not-json", "canary-subject");
  const std::string noField = dir_.Write("no-field", R"({"token":"canary-subject"})");
  const std::string deep = dir_.Write("deep", std::string(20000, '[') + std::string(20000, ']'));
  const std::string good = dir_.Write("good", "canary-subject");
  json jsonFormat = {{"type", "json"}, {"subject_token_field_name", "id_token"}};
  struct Case {
    const char* name;
    json source;
    int stsStatus;
    std::string stsBody;
    std::string expected;  // "STS" and "URL" stand for the endpoints
  };
  const Case cases[] = {
      {"missing file",
       {{"file", missing}},
       200,
       "",
       "getting the subject token: open " + missing + ": no such file or directory"},
      {"empty file",
       {{"file", empty}},
       200,
       "",
       "getting the subject token: " + empty + ": the subject token is empty"},
      {"JSON expected",
       {{"file", notJson}, {"format", jsonFormat}},
       200,
       "",
       "getting the subject token: " + notJson + ": the subject token source is not a JSON object"},
      {"JSON nested deeply",
       {{"file", deep}, {"format", jsonFormat}},
       200,
       "",
       "getting the subject token: " + deep + ": JSON nested more than 64 levels deep"},
      {"JSON without the member",
       {{"file", noField}, {"format", jsonFormat}},
       200,
       "",
       "getting the subject token: " + noField +
           ": the subject token source has no string \"id_token\""},
      {"subject URL refuses",
       {{"url", "URL"}},
       200,
       "",
       "getting the subject token: subject token request to URL failed: HTTP 403: forbidden"},
      {"exchange refused",
       {{"file", good}},
       400,
       R"({"error":"invalid_grant","error_description":"The subject token is invalid."})",
       "token request to STS failed: HTTP 400: invalid_grant: The subject token is invalid."},
      {"exchange request echoed",
       {{"file", good}},
       400,
       "ECHO",
       "token request to STS failed: HTTP 400: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoints endpoints;
    endpoints.stsStatus = c.stsStatus;
    endpoints.stsBody = c.stsBody;
    endpoints.subjectStatus = 403;
    endpoints.subjectBody = "forbidden";
    std::string source = c.source.dump();
    auto replace = [](std::string text, const std::string& word, const std::string& by) {
      for (auto at = text.find(word); at != std::string::npos;
           at = text.find(word, at + by.size())) {
        text.replace(at, word.size(), by);
      }
      return text;
    };
    json file = {
        {"type", "external_account"},
        {"audience", kAudience},
        {"subject_token_type", kJwtType},
        {"token_url", endpoints.sts()},
        {"client_id", "cid"},
        {"client_secret", "canary-secret"},
        {"credential_source", json::parse(replace(source, "URL", endpoints.subjectUrl()))}};
    std::string message = header(file);
    std::string expected =
        replace(replace(c.expected, "STS", endpoints.sts()), "URL", endpoints.subjectUrl());
    EXPECT_EQ(message.rfind("error: " + expected, 0), 0u) << message;
    EXPECT_EQ(message.find("canary"), std::string::npos) << message;
  }
}

// A command that answers with what the test put in "answer", exits with
// the status in "status", and records each run, its arguments and the
// variables it was given.
class Helper {
 public:
  explicit Helper(const TempDir& dir) : dir_(dir.path()) {
    path_ = dir.Write("helper.sh",
                      "#!/bin/sh\n"
                      "d=" +
                          dir_ +
                          "\n"
                          "echo run >> \"$d/runs\"\n"
                          "for a in \"$@\"; do echo \"$a\"; done > \"$d/args\"\n"
                          "env | grep '^GOOGLE_EXTERNAL_ACCOUNT_' | LC_ALL=C sort > \"$d/env\"\n"
                          "cat \"$d/answer\"\n"
                          "exit $(cat \"$d/status\")\n");
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    Answer("{}", 0);
  }
  void Answer(const std::string& text, int status) const {
    (void)TempWrite("answer", text);
    (void)TempWrite("status", std::to_string(status));
  }
  std::string TempWrite(const std::string& name, const std::string& text) const {
    std::string path = dir_ + "/" + name;
    std::filesystem::remove(path);
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
      ADD_FAILURE() << "cannot write " << path;
      return path;
    }
    std::fputs(text.c_str(), f);
    std::fclose(f);
    // Private whatever the umask: a cached answer others could write is ignored.
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path;
  }
  int runs() const {
    std::string text = testing_support::ReadWholeFile(dir_ + "/runs");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  std::string Read(const std::string& name) const {
    return testing_support::ReadWholeFile(dir_ + "/" + name);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

json executableAccount(const Endpoints& endpoints, json executable) {
  return {{"type", "external_account"},
          {"audience", kAudience},
          {"subject_token_type", kJwtType},
          {"token_url", endpoints.sts()},
          {"service_account_impersonation_url", endpoints.iam()},
          {"credential_source", {{"executable", std::move(executable)}}}};
}

std::string answer(const std::string& tokenType, const std::string& field,
                   const std::string& subject, std::optional<long long> expiration) {
  json doc = {{"version", 1}, {"success", true}, {"token_type", tokenType}, {field, subject}};
  if (expiration) doc["expiration_time"] = *expiration;
  return doc.dump();
}

TEST_F(ExternalAccountTest, ExecutableSubject) {
  env_.Set("GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES", "1");
  Helper helper(dir_);
  const long long later = 1'700'000'000 + 600;
  struct Case {
    const char* name;
    std::string answer;
    int status;
    std::string expected;  // the error after "getting the subject token: subject token command
                           // <path>: ", or "" for success
  };
  const Case cases[] = {
      {"an ID token",
       answer("urn:ietf:params:oauth:token-type:id_token", "id_token", "exec-subject", later), 0,
       ""},
      {"a JWT without expiry", answer(kJwtType, "id_token", "exec-subject", std::nullopt), 0, ""},
      {"a SAML response",
       answer("urn:ietf:params:oauth:token-type:saml2", "saml_response", "exec-subject", later), 0,
       ""},
      {"failure reported",
       R"({"version":1,"success":false,"code":"401","message":"Caller not authorized."})", 1,
       "it reported failure: 401: Caller not authorized."},
      {"a good answer and a bad exit status", answer(kJwtType, "id_token", "canary-subject", later),
       3, "it exited with status 3"},
      {"an expired answer", answer(kJwtType, "id_token", "canary-subject", 1'700'000'000), 0,
       "the response has expired"},
      {"an unknown version", R"({"version":2,"success":true})", 0,
       "the response's version is not 1"},
      {"no success member", R"({"version":1})", 0, "the response has no boolean success"},
      {"an unknown token type", answer("urn:example:canary", "id_token", "canary-subject", later),
       0, "the response's token_type is not a JWT, ID token or SAML 2.0 type"},
      {"a SAML type without saml_response",
       answer("urn:ietf:params:oauth:token-type:saml2", "id_token", "canary-subject", later), 0,
       "the response has no saml_response"},
      {"not JSON", "canary-subject", 0, "the response is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoints endpoints;
    helper.Answer(c.answer, c.status);
    // Run directly: the $ and * reach the command as they are written.
    json file = executableAccount(
        endpoints, {{"command", helper.path() + "  --flag=$HOME\t*"}, {"timeout_millis", 5000}});
    std::string result = header(file);
    if (!c.expected.empty()) {
      EXPECT_EQ(result, "error: getting the subject token: subject token command " + helper.path() +
                            ": " + c.expected);
      EXPECT_TRUE(endpoints.requests().empty());
      continue;
    }
    EXPECT_EQ(result, "Authorization: Bearer tok-sa");
    auto exchange = endpoints.to("/sts");
    ASSERT_EQ(exchange.size(), 1u);
    EXPECT_EQ(formFields(exchange[0].body)["subject_token"], "exec-subject");
    EXPECT_EQ(helper.Read("args"), "--flag=$HOME\n*\n");
    EXPECT_EQ(helper.Read("env"), std::string("GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES=1\n"
                                              "GOOGLE_EXTERNAL_ACCOUNT_AUDIENCE=") +
                                      kAudience +
                                      "\n"
                                      "GOOGLE_EXTERNAL_ACCOUNT_IMPERSONATED_EMAIL=" +
                                      kTarget +
                                      "\n"
                                      "GOOGLE_EXTERNAL_ACCOUNT_INTERACTIVE=0\n"
                                      "GOOGLE_EXTERNAL_ACCOUNT_TOKEN_TYPE=" +
                                      kJwtType + "\n");
  }
}

// A parent that left SIGCHLD ignored would have the kernel reap the command,
// and waitpid's failure must not read as exit status 0: a command that
// printed a good answer but exited 1 has still failed.
TEST_F(ExternalAccountTest, ExecutableStatusWithSigchldIgnored) {
  env_.Set("GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES", "1");
  struct sigaction saved = {};
  ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &saved), 0);
  ::signal(SIGCHLD, SIG_IGN);
  Helper helper(dir_);
  helper.Answer(answer(kJwtType, "id_token", "canary-subject", 1'700'000'000 + 600), 1);
  Endpoints endpoints;
  const std::string result = header(executableAccount(endpoints, {{"command", helper.path()}}));
  ::sigaction(SIGCHLD, &saved, nullptr);
  EXPECT_EQ(result, "error: getting the subject token: subject token command " + helper.path() +
                        ": it exited with status 1");
  EXPECT_TRUE(endpoints.requests().empty());
}

// An answer the command left in output_file is used while it lasts.
TEST_F(ExternalAccountTest, ExecutableOutputFileCache) {
  env_.Set("GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES", "1");
  const long long later = 1'700'000'000 + 600;
  struct Case {
    const char* name;
    std::optional<std::string> cached;  // nullopt: no file
    std::string commandAnswer;
    int runs;              // of the command
    std::string subject;   // exchanged
    std::string expected;  // else this error
  };
  const std::string fresh = answer(kJwtType, "id_token", "fresh-subject", later);
  const Case cases[] = {
      {"no file", std::nullopt, fresh, 1, "fresh-subject", ""},
      {"an empty file", "", fresh, 1, "fresh-subject", ""},
      {"an unexpired answer", answer(kJwtType, "id_token", "cached-subject", later), fresh, 0,
       "cached-subject", ""},
      {"an expired answer", answer(kJwtType, "id_token", "cached-subject", 1'700'000'000), fresh, 1,
       "fresh-subject", ""},
      {"a failure", R"({"version":1,"success":false,"code":"x","message":"y"})", fresh, 1,
       "fresh-subject", ""},
      {"an answer without expiry", answer(kJwtType, "id_token", "canary-subject", std::nullopt),
       fresh, 0, "", "output file OUT: the response has no expiration_time"},
      {"a broken file", "{canary", fresh, 0, "",
       "output file OUT: the response is not a JSON object"},
      {"a command answer without expiry", std::nullopt,
       answer(kJwtType, "id_token", "canary-subject", std::nullopt), 1, "",
       "subject token command HELPER: the response has no expiration_time, which output_file "
       "needs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Helper helper(dir);
    helper.Answer(c.commandAnswer, 0);
    const std::string out = dir.path() + "/cache.json";
    if (c.cached) (void)helper.TempWrite("cache.json", *c.cached);
    Endpoints endpoints;
    json file = executableAccount(endpoints, {{"command", helper.path()}, {"output_file", out}});
    std::string result = header(file);
    EXPECT_EQ(helper.runs(), c.runs);
    if (!c.expected.empty()) {
      std::string expected = c.expected;
      if (auto at = expected.find("OUT"); at != std::string::npos) expected.replace(at, 3, out);
      if (auto at = expected.find("HELPER"); at != std::string::npos) {
        expected.replace(at, 6, helper.path());
      }
      EXPECT_EQ(result, "error: getting the subject token: " + expected);
      continue;
    }
    EXPECT_EQ(result, "Authorization: Bearer tok-sa");
    auto exchange = endpoints.to("/sts");
    ASSERT_EQ(exchange.size(), 1u);
    EXPECT_EQ(formFields(exchange[0].body)["subject_token"], c.subject);
    if (c.runs > 0) {
      EXPECT_NE(helper.Read("env").find("GOOGLE_EXTERNAL_ACCOUNT_OUTPUT_FILE=" + out + "\n"),
                std::string::npos);
    }
  }
}

// An output_file someone else could have planted or changed is ignored:
// the command runs and its answer, not the file's, is exchanged.
TEST_F(ExternalAccountTest, ExecutableIgnoresAnOutputFileOthersControl) {
  env_.Set("GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES", "1");
  const long long later = 1'700'000'000 + 600;
  struct Case {
    const char* name;
    std::filesystem::perms mode;
    bool fifo;
    bool otherOwner;  // chowned to another uid: needs root
  };
  using P = std::filesystem::perms;
  const Case cases[] = {
      {"writable by others", P::owner_read | P::owner_write | P::others_write, false, false},
      {"mode 0666",
       P::owner_read | P::owner_write | P::group_read | P::group_write | P::others_read |
           P::others_write,
       false, false},
      {"writable by the group", P::owner_read | P::owner_write | P::group_write, false, false},
      {"a FIFO", P::owner_read | P::owner_write, true, false},
      {"another user's", P::owner_read | P::owner_write, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherOwner && ::geteuid() != 0) continue;  // only root can give a file away
    TempDir dir;
    Helper helper(dir);
    helper.Answer(answer(kJwtType, "id_token", "fresh-subject", later), 0);
    const std::string out = dir.path() + "/cache.json";
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
    } else {
      (void)helper.TempWrite("cache.json", answer(kJwtType, "id_token", "planted-subject", later));
    }
    std::filesystem::permissions(out, c.mode);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(out.c_str(), 12345, 12345), 0);
    }
    Endpoints endpoints;
    json file = executableAccount(endpoints, {{"command", helper.path()}, {"output_file", out}});
    EXPECT_EQ(header(file), "Authorization: Bearer tok-sa");
    EXPECT_EQ(helper.runs(), 1);
    auto exchange = endpoints.to("/sts");
    ASSERT_EQ(exchange.size(), 1u);
    EXPECT_EQ(formFields(exchange[0].body)["subject_token"], "fresh-subject");
  }
}

// Something the command left running with its stdout does not hold the run
// up: its answer counts once it has exited.
TEST_F(ExternalAccountTest, ExecutableEndsWhenTheCommandExits) {
  env_.Set("GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES", "1");
  const std::string pidFile = dir_.path() + "/left";
  (void)dir_.Write("answer", answer(kJwtType, "id_token", "exec-subject", std::nullopt));
  const std::string script =
      dir_.Write("leaves.sh", "#!/bin/sh\n/bin/sleep 600 &\necho $! > " + pidFile + "\ncat " +
                                  dir_.path() + "/answer\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  Endpoints endpoints;
  EXPECT_EQ(header(executableAccount(endpoints, {{"command", script}, {"timeout_millis", 5000}})),
            "Authorization: Bearer tok-sa");
  const pid_t left = std::stoi(testing_support::ReadWholeFile(pidFile));
  ASSERT_GT(left, 0);
  ::kill(left, SIGKILL);
}

// A command that outlives the deadline is killed and reaped, and so is
// what it started.
TEST_F(ExternalAccountTest, ExecutableTimeoutKillsItsProcessGroup) {
  env_.Set("GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES", "1");
  const std::string pidFile = dir_.path() + "/started";
  const std::string script = dir_.Write(
      "slow.sh", "#!/bin/sh\n/bin/sleep 600 &\necho $! > " + pidFile + "\nexec /bin/sleep 600\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  json file = executableAccount(endpoints_, {{"command", script}});
  EXPECT_EQ(header(file, platform::Context::WithTimeout(std::chrono::milliseconds(500))),
            "error: getting the subject token: subject token command " + script +
                ": context deadline exceeded");
  const pid_t started = std::stoi(testing_support::ReadWholeFile(pidFile));
  ASSERT_GT(started, 0);
  // Killed at once; whoever inherited it reaps it soon after.
  const bool gone = testing_support::WaitUntil(
      [&] {
        const std::string stat =
            testing_support::ReadWholeFile("/proc/" + std::to_string(started) + "/stat");
        return stat.empty() || stat.find(") Z") != std::string::npos;
      },
      std::chrono::seconds(2));
  EXPECT_TRUE(gone);
  if (!gone) ::kill(started, SIGKILL);
}

// A command that outlives the deadline is killed and reaped.
TEST_F(ExternalAccountTest, ExecutablePastItsDeadlineIsKilled) {
  env_.Set("GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES", "1");
  const std::string script = dir_.Write("slow.sh", "#!/bin/sh\nexec /bin/sleep 600\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  json file = executableAccount(endpoints_, {{"command", script}});
  std::string result = header(file, platform::Context::WithTimeout(std::chrono::milliseconds(200)));
  EXPECT_EQ(result, "error: getting the subject token: subject token command " + script +
                        ": context deadline exceeded");
  // No child of this process is left, running or unreaped.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(endpoints_.requests().empty());
}

TEST_F(ExternalAccountTest, ExecutableThatCannotStart) {
  env_.Set("GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES", "1");
  const std::string missing = dir_.path() + "/no-such-helper";
  EXPECT_EQ(header(executableAccount(endpoints_, {{"command", missing + " arg"}})),
            "error: getting the subject token: subject token command " + missing +
                ": starting it: no such file or directory");
}

// AWS: a GetCallerIdentity request signed with the environment's keys is
// the subject token. The signatures were computed apart from this code,
// from AWS's definition of Signature Version 4.
TEST_F(ExternalAccountTest, AwsSubjectIsASignedCallerIdentityRequest) {
  const std::string aud =
      "//iam.googleapis.com/projects/123/locations/global/workloadIdentityPools/pool/providers/aws";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string signedHeaders, signature;
  };
  const Case cases[] = {
      {"temporary keys",
       {{"AWS_REGION", "us-east-1"}, {"AWS_SESSION_TOKEN", "aws-session-token"}},
       "host;x-amz-date;x-amz-security-token;x-goog-cloud-target-resource",
       "93e018128a5dfbe5905f576c8b1cf8ec95859fd732c0f64bc42e7a69cc7bd0b9"},
      {"long-lived keys, the default region",
       {{"AWS_DEFAULT_REGION", "us-east-1"}},
       "host;x-amz-date;x-goog-cloud-target-resource",
       "9a99ec67a9e65e3b9bb537436941b5caa7e6b8d5b2612efecd42f662f33abe11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.Set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE");
    env.Set("AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
    for (const auto& [name, value] : c.env) env.Set(name, value);
    Endpoints endpoints;
    json file = {
        {"type", "external_account"},
        {"audience", aud},
        {"subject_token_type", "urn:ietf:params:aws:token-type:aws4_request"},
        {"token_url", endpoints.sts()},
        {"credential_source",
         {{"environment_id", "aws1"},
          {"region_url", "http://169.254.169.254/latest/meta-data/placement/availability-zone"},
          {"url", "http://169.254.169.254/latest/meta-data/iam/security-credentials"},
          {"regional_cred_verification_url",
           "https://sts.{region}.amazonaws.com?Action=GetCallerIdentity&Version=2011-06-15"}}}};
    EXPECT_EQ(header(file), "Authorization: Bearer tok-federated");
    auto exchange = endpoints.to("/sts");
    ASSERT_EQ(exchange.size(), 1u);
    Fields form = formFields(exchange[0].body);
    EXPECT_EQ(form["subject_token_type"], "urn:ietf:params:aws:token-type:aws4_request");
    // URL-encoded once more inside the form.
    const std::string encoded = form["subject_token"];
    EXPECT_EQ(encoded.find_first_of("{}\":/ "), std::string::npos) << encoded;
    std::string decoded;
    httplib::Params params;
    httplib::detail::parse_query_text("x=" + encoded, params);
    decoded = params.begin()->second;
    json expectedHeaders = json::array({{{"key", "x-goog-cloud-target-resource"}, {"value", aud}},
                                        {{"key", "host"}, {"value", "sts.us-east-1.amazonaws.com"}},
                                        {{"key", "x-amz-date"}, {"value", "20231114T221320Z"}}});
    if (c.env.contains("AWS_SESSION_TOKEN")) {
      expectedHeaders.push_back({{"key", "x-amz-security-token"}, {"value", "aws-session-token"}});
    }
    expectedHeaders.push_back(
        {{"key", "Authorization"},
         {"value",
          "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20231114/us-east-1/sts/aws4_request, "
          "SignedHeaders=" +
              c.signedHeaders + ", Signature=" + c.signature}});
    EXPECT_EQ(
        json::parse(decoded, nullptr, false),
        (json{{"url",
               "https://sts.us-east-1.amazonaws.com?Action=GetCallerIdentity&Version=2011-06-15"},
              {"method", "POST"},
              {"headers", expectedHeaders},
              {"body", ""}}));
    EXPECT_EQ(decoded.find("wJalrXUtnFEMI"), std::string::npos);
  }
}

TEST_F(ExternalAccountTest, AwsEnvironmentErrors) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const Case cases[] = {
      {"no region",
       {{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "canary"}},
       "AWS credentials need AWS_REGION or AWS_DEFAULT_REGION set (the instance metadata service "
       "is not consulted)"},
      {"no secret key",
       {{"AWS_REGION", "us-east-1"}, {"AWS_ACCESS_KEY_ID", "AKID"}},
       "AWS credentials need AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY set (the instance "
       "metadata service is not consulted)"},
      {"a region that is no region",
       {{"AWS_REGION", "evil.example/x"},
        {"AWS_ACCESS_KEY_ID", "AKID"},
        {"AWS_SECRET_ACCESS_KEY", "canary"}},
       "AWS_REGION is not an AWS region name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    for (const auto& [name, value] : c.env) env.Set(name, value);
    json file = {{"type", "external_account"},
                 {"audience", kAudience},
                 {"subject_token_type", "urn:ietf:params:aws:token-type:aws4_request"},
                 {"token_url", endpoints_.sts()},
                 {"credential_source",
                  {{"environment_id", "aws1"},
                   {"regional_cred_verification_url",
                    "https://sts.{region}.amazonaws.com?Action=GetCallerIdentity"}}}};
    EXPECT_EQ(header(file), "error: getting the subject token: " + c.expected);
  }
  EXPECT_TRUE(endpoints_.requests().empty());
}

// Files that cannot work fail when read, naming the field, with nothing sent
// and nothing run.
TEST_F(ExternalAccountTest, BadFiles) {
  const json base = {{"type", "external_account"},
                     {"audience", kAudience},
                     {"subject_token_type", kJwtType},
                     {"token_url", "https://sts.googleapis.com/v1/token"},
                     {"client_secret", "canary"},
                     {"client_id", "c"},
                     {"credential_source", {{"file", "/var/run/token"}}}};
  auto with = [&](const std::string& pointer, json value) {
    json file = base;
    file[json::json_pointer(pointer)] = std::move(value);
    return file;
  };
  auto without = [&](const std::string& pointer) {
    json file = base;
    json::json_pointer p(pointer);
    file[p.parent_pointer()].erase(p.back());
    return file;
  };
  const std::string at = "external_account credentials in ext.json: ";
  const std::string secureRule = " must use https (or http on a loopback host): ";
  struct Case {
    json file;
    std::string expected;
  };
  const Case cases[] = {
      {without("/audience"), at + "no \"audience\" field"},
      {without("/subject_token_type"), at + "no \"subject_token_type\" field"},
      {with("/audience", 5), at + "\"audience\" is a number, not a string"},
      {without("/credential_source"), at + "no \"credential_source\" field"},
      {with("/credential_source", "canary"),
       at + "\"credential_source\" is a string, not an object"},
      {with("/credential_source", json::object()),
       at + "\"credential_source\" names no environment_id, executable, file or url"},
      {with("/credential_source/file", ""), at + "\"credential_source.file\" is empty"},
      {with("/token_url", "http://sts.example/v1/token"),
       at + "\"token_url\"" + secureRule + "http://sts.example/v1/token"},
      {with("/service_account_impersonation_url",
            "http://iam.example/v1/projects/-/serviceAccounts/t@p:generateAccessToken"),
       at + "\"service_account_impersonation_url\"" + secureRule +
           "http://iam.example/v1/projects/-/serviceAccounts/t@p:generateAccessToken"},
      {with("/credential_source", {{"url", "http://169.254.169.254/token"}}),
       at + "\"credential_source.url\"" + secureRule + "http://169.254.169.254/token"},
      {with("/credential_source", {{"url", ""}}), at + "\"credential_source.url\" is empty"},
      {with("/credential_source/format", {{"type", "xml"}}),
       at + "\"credential_source.format.type\" is neither text nor json"},
      {with("/credential_source/format", {{"type", "json"}}),
       at + "no \"credential_source.format.subject_token_field_name\" field"},
      {with("/credential_source/format", "json"),
       at + "\"credential_source.format\" is a string, not an object"},
      {with("/credential_source", {{"url", "https://idp.example/t"}, {"headers", "canary"}}),
       at + "\"credential_source.headers\" is a string, not an object"},
      {with("/credential_source", {{"url", "https://idp.example/t"}, {"headers", {{"A", 1}}}}),
       at + "\"credential_source.headers\" member \"A\" is a number, not a string"},
      {with("/credential_source",
            {{"url", "https://idp.example/t"}, {"headers", {{"A", "canary\r\nB: 1"}}}}),
       at + "\"credential_source.headers\" member \"A\" holds a line break"},
      {with("/credential_source",
            {{"url", "https://idp.example/t"}, {"headers", {{"A B", "canary"}}}}),
       at + "\"credential_source.headers\" holds a name that is no header name"},
      {with("/service_account_impersonation", {{"token_lifetime_seconds", 100}}),
       at + "\"service_account_impersonation.token_lifetime_seconds\" must be from 600 to 43200"},
      {[&] {
         json file = with("/service_account_impersonation", {{"token_lifetime_seconds", "3600"}});
         file["service_account_impersonation_url"] =
             "https://iamcredentials.googleapis.com/v1/projects/-/serviceAccounts/t@p:"
             "generateAccessToken";
         return file;
       }(),
       at + "\"service_account_impersonation.token_lifetime_seconds\" is a string, not a number"},
      {with("/workforce_pool_user_project", "proj"),
       at + "\"workforce_pool_user_project\" is set, but \"audience\" names no workforce pool "
            "provider"},
      {without("/client_id"), at + "\"client_secret\" is set without \"client_id\""},
      {with("/credential_source", {{"environment_id", "aws2"}}),
       at + "\"credential_source.environment_id\" asks for a newer AWS integration than aws1, "
            "the one supported"},
      {with("/credential_source", {{"environment_id", "azure1"}}),
       at + "\"credential_source.environment_id\" names no known environment"},
      {with("/credential_source", {{"environment_id", "aws1"}}),
       at + "no \"credential_source.regional_cred_verification_url\" field"},
      {with("/credential_source",
            {{"environment_id", "aws1"},
             {"regional_cred_verification_url", "http://sts.{region}.amazonaws.com"}}),
       at + "\"credential_source.regional_cred_verification_url\"" + secureRule +
           "http://sts.region.amazonaws.com"},
      {with("/credential_source", {{"executable", "canary"}}),
       at + "\"credential_source.executable\" is a string, not an object"},
      {with("/credential_source", {{"executable", {{"command", "helper --flag"}}}}),
       at + "\"credential_source.executable.command\" must start with an absolute path"},
      {with("/credential_source",
            {{"executable", {{"command", "/bin/helper"}, {"timeout_millis", 1000}}}}),
       at + "\"credential_source.executable.timeout_millis\" must be from 5000 to 120000"},
      {with("/credential_source",
            {{"executable", {{"command", "/bin/helper"}, {"timeout_millis", 5000.5}}}}),
       at + "\"credential_source.executable.timeout_millis\" is not a whole number"},
      {with("/credential_source",
            {{"executable", {{"command", "/bin/helper"}, {"output_file", "cache.json"}}}}),
       at + "\"credential_source.executable.output_file\" must be an absolute path"},
      {with("/credential_source", {{"executable", {{"command", "/bin/helper"}}}}),
       at + "it names a command to run, which needs GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.dump());
    auto credentials = CredentialsFromJson(c.file.dump(), "ext.json", options_);
    ASSERT_FALSE(credentials);
    const std::string& message = credentials.error().message();
    EXPECT_EQ(message, c.expected);
    EXPECT_EQ(message.find("canary"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace auth
