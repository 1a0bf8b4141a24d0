// The binary end to end over HTTPS: the emulator's certificate is trusted
// only through SSL_CERT_FILE or SSL_CERT_DIR, and an untrusted peer is sent
// nothing, neither the call with its token nor a credential grant.
#include "tests/cli/cli_expect.h"
#include "tests/support/cli.h"
#include "tests/support/test_certs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using testing_support::CliHarness;
using testing_support::Fill;
using testing_support::kCanaryToken;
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

  struct Case {
    const char* name;
    std::string certFile;  // SSL_CERT_FILE when not empty
    std::string certDir;   // SSL_CERT_DIR when not empty
    bool userLogin;        // credentials from a login file instead of -token
    std::string lastLine;  // "{emu}": the emulator's https URL; empty: success
  };
  // After the request: curl's and OpenSSL's account of the failure, in
  // their words, then ours.
  const std::string hint =
      "; the server's certificate is not trusted: name the CA bundle to trust with "
      "SSL_CERT_FILE or CLOUDSDK_CORE_CUSTOM_CA_CERTS_FILE\n";
  const std::string untrusted = ": <library>" + hint;
  const std::string listFailed = "<ts> Failed to list connections: error listing connections: ";
  const Case cases[] = {
      // The CA in SSL_CERT_FILE: the call goes through.
      {"CA file", caFile, "", false, ""},
      // The CA in a hashed SSL_CERT_DIR.
      {"CA directory", "", hashed.path(), false, ""},
      // Neither: the system store does not know the test CA.
      {"system store", "", "", false,
       listFailed + "GET {emu}/v2/projects/proj-p/locations/global/connections" + untrusted},
      // Another CA in the file, an empty directory beside it.
      {"another CA", otherCaFile, empty.path(), false,
       listFailed + "GET {emu}/v2/projects/proj-p/locations/global/connections" + untrusted},
      // A login's refresh token is not offered to an untrusted token endpoint.
      {"untrusted token endpoint", "", empty.path(), true,
       listFailed + "token request to {emu}/token failed: POST {emu}/token" + untrusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir keys;
    CliHarness h({.tlsCertFile = keys.Write("cert.pem", certs->certPem),
                  .tlsKeyFile = keys.Write("key.pem", certs->keyPem)});
    ASSERT_TRUE(h.emu().ok()) << h.emu().error();
    ASSERT_TRUE(h.emu().endpoint().starts_with("https://127.0.0.1:"));
    h.emu().RequireBearerToken(T);
    h.emu().SetIssuedToken(T);
    if (!c.certFile.empty()) h.env()["SSL_CERT_FILE"] = c.certFile;
    if (!c.certDir.empty()) h.env()["SSL_CERT_DIR"] = c.certDir;
    std::vector<std::string> args{"-project", "proj-p", "-action", "list"};
    std::string credentialLine = "<ts> Using Application Default Credentials for authentication\n";
    if (c.userLogin) {
      h.emu().AcceptAuthorizedUser({"id", "secret-c4n4ry", "1//refresh-c4n4ry"});
      h.env()["GOOGLE_APPLICATION_CREDENTIALS"] =
          h.home().Write("user.json", nlohmann::json{{"type", "authorized_user"},
                                                     {"client_id", "id"},
                                                     {"client_secret", "secret-c4n4ry"},
                                                     {"refresh_token", "1//refresh-c4n4ry"},
                                                     {"token_uri", h.emu().tokenUrl()}}
                                          .dump());
    } else {
      args.insert(args.end(), {"-token", T});
      credentialLine = "<ts> Using provided access token for authentication\n";
    }

    auto r = h.Run(args);
    const bool ok = c.lastLine.empty();
    EXPECT_EQ(r.status, ok ? 0 : 1);
    EXPECT_EQ(r.out, ok ? "Found 0 connections in project proj-p (location: global):\n" : "");
    EXPECT_EQ(testing_support::MaskLibraryText(
                  r.err, c.userLogin ? "/token: " : "/connections: ", "; the server's certificate"),
              "<ts> Using command-line project ID: 'p'\n" + credentialLine +
                  Fill(c.lastLine, {{"emu", h.emu().url()}}));
    // A failed handshake reaches no handler: nothing was recorded, no grant made.
    EXPECT_EQ(h.emu().requests().size(), ok ? 1u : 0u);
    EXPECT_TRUE(h.emu().tokenGrants().empty());
    testing_support::ExpectBearerOnApiRequests(h.emu(), T);
  }
}

}  // namespace
