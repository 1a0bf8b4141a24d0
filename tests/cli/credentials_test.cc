// The binary end to end: where Application Default Credentials come from,
// what a signed service-account grant carries, how a refused grant is
// reported without its secrets, and that -token does not stay visible in
// the process's command line.
#include "tests/support/cli_case.h"
#include "tests/support/crypto.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using testing_support::CliCase;
using testing_support::CliHarness;
using testing_support::kCanaryToken;
using testing_support::RunResult;
using testing_support::Sent;

const std::string T = kCanaryToken;
// Secrets of a user login; neither may show in any output.
const std::string kClientSecret = "client-secret-c4n4ry";
const std::string kRefreshToken = "1//refresh-token-c4n4ry";
const std::string kClientId = "client-id.apps.example";

const std::string kAdcLines =
    "<ts> Using command-line project ID: 'p'\n"
    "<ts> Using Application Default Credentials for authentication\n";
const std::string kListed = "Found 0 connections in project p (location: global):\n";
const std::string kList = "GET /v2/projects/p/locations/global/connections";
const std::vector<std::string> kListArgs{"-project", "p", "-action", "list"};

std::string UserFile(CliHarness& h, const std::string& secret) {
  return json{{"type", "authorized_user"},
              {"client_id", kClientId},
              {"client_secret", secret},
              {"refresh_token", kRefreshToken},
              {"token_uri", h.emu().tokenUrl()}}
      .dump();
}

// The harness's emulator issues the canary token and demands it on every call.
void ExpectCanary(CliHarness& h) {
  h.emu().SetIssuedToken(T);
  h.emu().RequireBearerToken(T);
}

TEST(Credentials, ServiceAccountKeySignsTheGrant) {
  CliHarness h;
  ASSERT_TRUE(h.emu().ok()) << h.emu().error();
  ExpectCanary(h);
  // A fresh key for each test, so no private key is ever committed.
  const platform::PkeyPtr rsa = testing_support::NewRsaKey();
  ASSERT_NE(rsa, nullptr);
  const std::string privatePem = testing_support::PrivateKeyPem(rsa.get());
  const std::string publicPem = testing_support::PublicKeyPem(rsa.get());
  const std::string email = "builder@p.iam.gserviceaccount.com";
  h.emu().AcceptServiceAccount({email, "key-1", publicPem, ""});
  const std::string path = h.home().Write("sa.json", json{{"type", "service_account"},
                                                          {"client_email", email},
                                                          {"private_key_id", "key-1"},
                                                          {"private_key", privatePem},
                                                          {"token_uri", h.emu().tokenUrl()}}
                                                         .dump());
  h.env()["GOOGLE_APPLICATION_CREDENTIALS"] = path;

  auto r = h.Run(kListArgs);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kListed);
  EXPECT_EQ(r.err, kAdcLines);
  EXPECT_EQ(Sent(h.emu()), (std::vector<std::string>{"POST /token", kList}));
  testing_support::ExpectBearerOnApiRequests(h.emu(), T);
  EXPECT_EQ(r.err.find("PRIVATE KEY"), std::string::npos);

  // The emulator checked the signature against the public key; the claims
  // are those of a cloud-platform grant for an hour.
  auto grants = h.emu().tokenGrants();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].grantType, "urn:ietf:params:oauth:grant-type:jwt-bearer");
  EXPECT_TRUE(grants[0].signatureValid);
  EXPECT_TRUE(grants[0].granted) << grants[0].refusal;
  json header = json::parse(grants[0].jwtHeader);
  EXPECT_EQ(header.value("alg", ""), "RS256");
  EXPECT_EQ(header.value("kid", ""), "key-1");
  json claims = json::parse(grants[0].jwtClaims);
  EXPECT_EQ(claims.value("iss", ""), email);
  EXPECT_EQ(claims.value("scope", ""), "https://www.googleapis.com/auth/cloud-platform");
  EXPECT_EQ(claims.value("aud", ""), h.emu().tokenUrl());
  ASSERT_TRUE(claims["iat"].is_number_integer() && claims["exp"].is_number_integer());
  EXPECT_EQ(claims["exp"].get<long long>(), claims["iat"].get<long long>() + 3600);
}

TEST(Credentials, DefaultCredentialsAreFoundInLookupOrder) {
  // One token fetched (`tokenRequest`), then the call with that token.
  auto row = [](const char* name, std::function<void(CliHarness&)> setUp,
                const std::string& tokenRequest) {
    return CliCase{.name = name,
                   .args = kListArgs,
                   .setUp = std::move(setUp),
                   .out = kListed,
                   .err = kAdcLines,
                   .status = 0,
                   .sent = {{tokenRequest, kList}},
                   .bearer = T,
                   .check = [](const RunResult&, CliHarness& h) {
                     for (const emulator::TokenGrant& grant : h.emu().tokenGrants()) {
                       EXPECT_EQ(grant.grantType, "refresh_token");
                       EXPECT_TRUE(grant.granted) << grant.refusal;
                       EXPECT_EQ(grant.clientId, kClientId);
                     }
                   }};
  };
  auto wellKnown = [](CliHarness& h, const std::string& dir, const std::string& secret) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/application_default_credentials.json") << UserFile(h, secret);
  };
  const std::vector<CliCase> cases = {
      // A user login in the file GOOGLE_APPLICATION_CREDENTIALS names.
      row(
          "GOOGLE_APPLICATION_CREDENTIALS",
          [](CliHarness& h) {
            h.env()["GOOGLE_APPLICATION_CREDENTIALS"] =
                h.home().Write("user.json", UserFile(h, kClientSecret));
          },
          "POST /token"),
      // The well-known file under CLOUDSDK_CONFIG.
      row(
          "CLOUDSDK_CONFIG",
          [&](CliHarness& h) {
            wellKnown(h, h.home().path() + "/sdk", kClientSecret);
            h.env()["CLOUDSDK_CONFIG"] = h.home().path() + "/sdk";
          },
          "POST /token"),
      // The well-known file under HOME when CLOUDSDK_CONFIG is unset.
      row(
          "HOME/.config/gcloud",
          [&](CliHarness& h) { wellKnown(h, h.home().path() + "/.config/gcloud", kClientSecret); },
          "POST /token"),
      // The named file comes first: the well-known one, whose secret the
      // token endpoint would refuse, is not read.
      row(
          "GOOGLE_APPLICATION_CREDENTIALS before the well-known file",
          [&](CliHarness& h) {
            wellKnown(h, h.home().path() + "/.config/gcloud", "another-secret");
            h.env()["GOOGLE_APPLICATION_CREDENTIALS"] =
                h.home().Write("user.json", UserFile(h, kClientSecret));
          },
          "POST /token"),
      // No file anywhere: the metadata server GCE_METADATA_HOST names.
      row(
          "metadata server",
          [](CliHarness& h) { h.env()["GCE_METADATA_HOST"] = h.emu().metadataHost(); },
          "GET /computeMetadata/v1/instance/service-accounts/default/token"),
  };
  for (const CliCase& c : cases) {
    testing_support::RunCase(c, [](CliHarness& h) {
      ExpectCanary(h);
      h.emu().AcceptAuthorizedUser({kClientId, kClientSecret, kRefreshToken});
    });
  }
}

TEST(Credentials, FailuresNameTheCauseAndNoSecret) {
  using emulator::Fault;
  auto row = [](const char* name, std::function<void(CliHarness&)> setUp,
                const std::string& lastLine, const std::vector<std::string>& sent) {
    return CliCase{.name = name,
                   .args = kListArgs,
                   .setUp = std::move(setUp),
                   .out = "",
                   .err = kAdcLines + lastLine,
                   .status = 1,
                   .hidden = {kClientSecret, kRefreshToken, std::string("1\\/\\/refresh")},
                   .sent = sent};
  };
  auto login = [](CliHarness& h) {
    h.env()["GOOGLE_APPLICATION_CREDENTIALS"] =
        h.home().Write("user.json", UserFile(h, kClientSecret));
  };
  const std::string refused =
      "<ts> Failed to list connections: error listing connections: token request to {emu}/token "
      "failed: HTTP 400: invalid_grant: ";
  const std::string hint = "; the login has expired or been revoked, log in again\n";
  const std::vector<CliCase> cases = {
      // Nothing to find: the client is not built and nothing is sent.
      row("no credentials", [](CliHarness&) {},
          "<ts> Failed to create Cloud Build client: failed to create Cloud Build service: could "
          "not "
          "find default credentials: set GOOGLE_APPLICATION_CREDENTIALS, run a login that writes "
          "{home}/.config/gcloud/application_default_credentials.json, or run on Google Compute "
          "Engine\n",
          {}),
      // A named file that is missing is an error, not a reason to look further.
      row("named file missing",
          [](CliHarness& h) {
            h.env()["GOOGLE_APPLICATION_CREDENTIALS"] = h.home().path() + "/absent.json";
            h.env()["GCE_METADATA_HOST"] = h.emu().metadataHost();
          },
          "<ts> Failed to create Cloud Build client: failed to create Cloud Build service: reading "
          "GOOGLE_APPLICATION_CREDENTIALS: open {home}/absent.json: no such file or directory\n",
          {}),
      // The token endpoint refuses the login: its description, and the call
      // is never made.
      row("refresh refused",
          [&](CliHarness& h) {
            login(h);
            h.emu().AcceptAuthorizedUser({kClientId, kClientSecret, "1//another-refresh-token"});
          },
          refused + "refresh_token does not match" + hint, {"POST /token"}),
      // A refusal that echoes the secrets, one of them JSON-escaped, shows neither.
      row("refusal echoes the secrets",
          [&](CliHarness& h) {
            login(h);
            h.emu().AddFault(
                Fault::Respond(400, R"({"error": "invalid_grant", "error_description": )"
                                    R"("token 1\/\/refresh-token-c4n4ry of client-secret-c4n4ry )"
                                    R"(is revoked"})")
                    .On("/token"));
          },
          refused + "token [redacted] of [redacted] is revoked" + hint, {"POST /token"}),
  };
  for (const CliCase& c : cases) testing_support::RunCase(c, ExpectCanary);
}

TEST(Credentials, TokenIsBlankedInTheCommandLine) {
  // The blanked value is still the one sent.
  auto row = [](const char* name, const std::vector<std::string>& tokenArgs) {
    std::vector<std::string> args = kListArgs;
    args.insert(args.end(), tokenArgs.begin(), tokenArgs.end());
    return CliCase{.name = name,
                   .args = args,
                   // The call waits in the emulator, so the process is still there to look at.
                   .faults = {emulator::Fault::Hold().On("/v2/")},
                   .whileRunning =
                       [](CliHarness& h, testing_support::SpawnedBinary& child) {
                         const bool held = h.emu().WaitForHeld(1, std::chrono::seconds(30));
                         std::ifstream file("/proc/" + std::to_string(child.pid()) + "/cmdline",
                                            std::ios::binary);
                         const std::string cmdline{std::istreambuf_iterator<char>(file),
                                                   std::istreambuf_iterator<char>()};
                         h.emu().ReleaseHeld();
                         ASSERT_TRUE(held);
                         EXPECT_NE(cmdline.find("-project"), std::string::npos)
                             << "not the child's command line";
                         EXPECT_EQ(cmdline.find(kCanaryToken), std::string::npos)
                             << "token visible in /proc";
                       },
                   .out = kListed,
                   .err =
                       "<ts> Using command-line project ID: 'p'\n"
                       "<ts> Using provided access token for authentication\n",
                   .status = 0,
                   .bearer = T};
  };
  const std::vector<CliCase> cases = {
      row("separate value", {"-token", T}),
      row("after =", {"--token=" + T}),
      // Every occurrence, not only the one that counts.
      row("given twice", {"-token", T + "-first", "-token", T}),
  };
  for (const CliCase& c : cases) {
    testing_support::RunCase(c, [](CliHarness& h) { h.emu().RequireBearerToken(T); });
  }
}

}  // namespace
