// The binary end to end over HTTPS: the emulator's certificate is trusted
// only through SSL_CERT_FILE or SSL_CERT_DIR, and an untrusted peer is sent
// nothing, neither the call with its token nor a credential grant.
#include "tests/support/cli_case.h"
#include "tests/support/test_certs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using testing_support::CliCase;
using testing_support::CliHarness;
using testing_support::kCanaryToken;
using testing_support::RunResult;
using testing_support::TempDir;

const std::string T = kCanaryToken;

TEST(Tls, TrustComesFromTheCaVariablesOnly) {
  auto certs = testing_support::MakeTestCerts();
  ASSERT_TRUE(certs) << certs.error().message();
  auto other = testing_support::MakeTestCerts();
  ASSERT_TRUE(other) << other.error().message();
  TempDir files;
  const std::string caFile = files.Write("ca.pem", certs->caPem);
  const std::string otherCaFile = files.Write("other-ca.pem", other->caPem);
  TempDir hashed;
  hashed.Write(certs->caHashName, certs->caPem);
  TempDir empty;

  // `certFile`, `certDir`: SSL_CERT_FILE, SSL_CERT_DIR when not empty;
  // `userLogin`: credentials from a login file instead of -token; `lastLine`:
  // empty for success.
  auto row = [](const char* name, const std::string& certFile, const std::string& certDir,
                bool userLogin, const std::string& lastLine) {
    const bool ok = lastLine.empty();
    CliCase c{
        .name = name,
        .args = {"-project", "p", "-action", "list"},
        .out = ok ? "Found 0 connections in project p (location: global):\n" : "",
        // After the request: curl's and OpenSSL's account of the failure,
        // in their words, then ours.
        .errMasks = {{userLogin ? "/token: " : "/connections: ", "; the server's certificate"}},
        .status = ok ? 0 : 1,
        // A failed handshake reaches no handler: nothing was recorded, no grant made.
        .requests = ok ? 1u : 0u,
        .bearer = T,
        .check = [](const RunResult&, CliHarness& h) {
          EXPECT_TRUE(h.emu().tokenGrants().empty());
        }};
    if (!certFile.empty()) c.env["SSL_CERT_FILE"] = certFile;
    if (!certDir.empty()) c.env["SSL_CERT_DIR"] = certDir;
    std::string credentialLine = "<ts> Using Application Default Credentials for authentication\n";
    if (userLogin) {
      c.setUp = [](CliHarness& h) {
        h.emu().AcceptAuthorizedUser({"id", "secret-c4n4ry", "1//refresh-c4n4ry"});
      };
      c.credentials = nlohmann::json{
          {"type", "authorized_user"},
          {"client_id", "id"},
          {"client_secret", "secret-c4n4ry"},
          {"refresh_token", "1//refresh-c4n4ry"},
          {"token_uri",
           "{token_url}"}}.dump();
    } else {
      c.args.insert(c.args.end(), {"-token", T});
      credentialLine = "<ts> Using provided access token for authentication\n";
    }
    c.err = "<ts> Using command-line project ID: 'p'\n" + credentialLine + lastLine;
    return c;
  };
  const std::string hint =
      "; the server's certificate is not trusted: name the CA bundle to trust with "
      "SSL_CERT_FILE or CLOUDSDK_CORE_CUSTOM_CA_CERTS_FILE\n";
  const std::string untrusted = ": <library>" + hint;
  const std::string listFailed = "<ts> Failed to list connections: error listing connections: ";
  const std::vector<CliCase> cases = {
      // The CA in SSL_CERT_FILE: the call goes through.
      row("CA file", caFile, "", false, ""),
      // The CA in a hashed SSL_CERT_DIR.
      row("CA directory", "", hashed.path(), false, ""),
      // Neither: the system store does not know the test CA.
      row("system store", "", "", false,
          listFailed + "GET {emu}/v2/projects/p/locations/global/connections" + untrusted),
      // Another CA in the file, an empty directory beside it.
      row("another CA", otherCaFile, empty.path(), false,
          listFailed + "GET {emu}/v2/projects/p/locations/global/connections" + untrusted),
      // A login's refresh token is not offered to an untrusted token endpoint.
      row("untrusted token endpoint", "", empty.path(), true,
          listFailed + "token request to {emu}/token failed: POST {emu}/token" + untrusted),
  };
  for (const CliCase& c : cases) {
    TempDir keys;
    CliHarness h({.tlsCertFile = keys.Write("cert.pem", certs->certPem),
                  .tlsKeyFile = keys.Write("key.pem", certs->keyPem)});
    ASSERT_TRUE(h.emu().ok()) << h.emu().error();
    ASSERT_TRUE(h.emu().endpoint().starts_with("https://127.0.0.1:"));
    h.emu().RequireBearerToken(T);
    h.emu().SetIssuedToken(T);
    testing_support::RunCase(h, c);
  }
}

}  // namespace
