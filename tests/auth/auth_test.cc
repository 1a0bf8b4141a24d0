/*
 * Exercises credential lookup, credential file parsing and token fetching through their public
 * calls, with loopback HTTP servers in place of the token endpoints. FindDefaultCredentials or
 * CredentialsFromJson yields a Credentials value, and asking its token source for a token is what
 * sends the first request; tests then compare the returned header or error and the requests the
 * server recorded. The fixture controls what the code reads from outside: environment variables,
 * HOME, the product name file and a clock that tests move by assigning now_. Renewal is checked at
 * one boundary throughout, 61 seconds before expiry (kept) and 60 seconds before (fetched again).
 * Planted secrets contain a marker word, so a leak into an error message shows up in a plain text
 * search.
 */
#include "auth/credentials.h"
#include "tests/support/crypto.h"
#include "tests/support/fake_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace auth {
namespace {

using nlohmann::json;
using testing_support::Base64UrlDecode;
using testing_support::FakeServer;
using testing_support::PemForm;
using testing_support::PrivateKeyPem;
using testing_support::RecordedRequest;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::VerifyRs256;
using Clock = std::chrono::system_clock;

// Secrets in every credential these tests write; no error message may contain
// "canary". The refresh token has bytes that change under form and JSON escaping.
constexpr const char* kClientSecret = "canary-client-secret";
constexpr const char* kRefreshToken = "1//canary-refresh+token";
constexpr const char* kTokenPath = "/token";
constexpr const char* kMetadataPath = "/computeMetadata/v1/instance/service-accounts/default/token";
// In calendar form this is 2023-11-14T22:13:20Z. The impersonation tests write expiry times as
// text, so 23:13:20Z on that day means 3600 seconds left.
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'700'000'000));

// One RSA key for the whole run: made here, never written to the tree.
EVP_PKEY* testKey() {
  // The static local is created on the first call and owns the key; callers borrow the pointer and
  // must not free it. Signing and verification both go through this function, so they agree on the
  // key.
  static platform::PkeyPtr key = testing_support::NewRsaKey();
  return key.get();
}

// A JWT's decoded header and claims, and whether testKey() signed it.
struct DecodedJwt {  // NOLINT(bugprone-exception-escape): a throw here fails the test, as it should
  // The default of false means a token that could not be split is reported as unsigned.
  json header, claims;
  bool signatureValid = false;
};

// Splits at the first and last dot. For "aaa.bbb.ccc" these are 3 and 7, so the claims are the 3
// characters from offset 4, and the signature is checked over "aaa.bbb", the text before the last
// dot.
DecodedJwt decodeJwt(const std::string& jwt) {
  DecodedJwt out;
  auto firstDot = jwt.find('.');
  auto lastDot = jwt.rfind('.');
  // Equal positions mean a single dot, so there is no separate signature part. ADD_FAILURE records
  // the failure without leaving, and the ASSERT macros cannot be used in a function that returns a
  // value, hence the explicit return.
  if (firstDot == std::string::npos || firstDot == lastDot) {
    ADD_FAILURE() << "not a JWT";
    return out;
  }
  // The last argument turns parse exceptions off: malformed text becomes a discarded JSON value
  // here instead of ending the test before the signature is looked at.
  out.header = json::parse(Base64UrlDecode(jwt.substr(0, firstDot)), nullptr, false);
  out.claims = json::parse(Base64UrlDecode(jwt.substr(firstDot + 1, lastDot - firstDot - 1)),
                           nullptr, false);
  out.signatureValid =
      VerifyRs256(testKey(), jwt.substr(0, lastDot), Base64UrlDecode(jwt.substr(lastDot + 1)));
  return out;
}

// Standard padded base64, from OpenSSL rather than from the code under test.
std::string base64(const std::string& data) {
  // Base64 writes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock also writes
  // a terminating NUL, hence the extra byte. The 29 bytes of "client-7:" plus the client secret
  // need 40 + 1.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  // The returned length leaves out the NUL, so resizing drops it; otherwise comparisons with a
  // header value would fail on a hidden last byte.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Decodes the percent escapes of a form body, so tests compare plain values. The parser fills a
// multimap and the conversion to a map keeps the first of repeated names, so size() counts
// distinct names.
std::map<std::string, std::string> formFields(const std::string& body) {
  httplib::Params params;
  httplib::detail::parse_query_text(body, params);
  return {params.begin(), params.end()};
}

// The client_id doubles as a label: serveTokens puts it into the token it returns, so the
// resulting header tells which file was used.
std::string authorizedUser(const std::string& clientId, const std::string& tokenUri) {
  return json{{"type", "authorized_user"},
              {"client_id", clientId},
              {"client_secret", kClientSecret},
              {"refresh_token", kRefreshToken},
              {"token_uri", tokenUri}}
      .dump();
}

// Returns JSON rather than text, so callers can change or drop a field before dumping it. The
// token_uri decides how the account gets its token: Google's own address makes it sign a bearer
// token locally, another address makes it post an assertion there.
json serviceAccountJson(const std::string& tokenUri) {
  return {{"type", "service_account"},
          {"client_email", "builder@example-project.iam.gserviceaccount.com"},
          {"private_key_id", "key-id-1"},
          {"private_key", PrivateKeyPem(testKey(), PemForm::kPkcs8)},
          {"token_uri", tokenUri}};
}

// A token endpoint that answers every refresh-token grant with "tok-<client_id>",
// and a metadata server that answers with "tok-metadata".
void serveTokens(FakeServer& fake) {
  // The answer depends on the form's client_id alone. A request without one would get the bare
  // token "tok-", which matches no expectation and so fails the test.
  fake.routes().Post(kTokenPath, [](const httplib::Request& req, httplib::Response& res) {
    auto fields = formFields(req.body);
    res.set_content(json{{"access_token", "tok-" + fields["client_id"]},
                         {"expires_in", 3600},
                         {"token_type", "Bearer"}}
                        .dump(),
                    "application/json");
  });
  fake.routes().Get(kMetadataPath, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"access_token":"tok-metadata","expires_in":3599,"token_type":"Bearer"})",
                    "application/json");
  });
}

// Every test starts from an environment with no credentials in it: the
// variables the lookup reads are removed, HOME is an empty directory, the
// machine is no Compute Engine VM and the clock stands still at kNow.
class AuthTest : public ::testing::Test {
 protected:
  AuthTest() {
    // Names are gathered first and removed afterwards, because changing the environment while
    // walking environ could move entries and skip some.
    std::vector<std::string> names;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view name(*entry);
      name = name.substr(0, name.find('='));
      // Prefixes rather than a fixed list, so GOOGLE_APPLICATION_CREDENTIALS, GCE_METADATA_HOST
      // and CLOUDSDK_CONFIG go together with relatives set on the developer's machine. The name is
      // stored as an owned string, since the view points into the entry about to be removed.
      for (std::string_view prefix : {"GOOGLE_", "GCE_", "CLOUDSDK_"}) {
        if (name.starts_with(prefix)) names.emplace_back(name);
      }
    }
    // Token requests go to loopback fakes; a proxy must not capture them.
    for (const char* proxy : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY"}) {
      names.emplace_back(proxy);
    }
    for (const std::string& name : names) env_.Set(name, std::nullopt);
    env_.Set("HOME", home_.path());
    // Nothing creates this file here, so the machine does not count as a Compute Engine VM until a
    // test writes a product name into it.
    options_.productNamePath = home_.path() + "/product_name";
    // Reads the member at call time. Assigning now_ therefore moves the clock for token sources
    // that already exist, which is how the expiry tests let time pass without waiting.
    options_.now = [this] { return now_; };
  }

  // Creates missing parent directories and replaces a file left by an earlier case. The temporary
  // stream closes at the end of its statement, so the contents are on disk before the path is
  // returned.
  std::string writeWellKnown(const std::string& dir, const std::string& contents) {
    std::filesystem::create_directories(dir);
    std::string path = dir + "/application_default_credentials.json";
    std::ofstream(path) << contents;
    return path;
  }

  // The Authorization header for the next request, or the error.
  std::string header(TokenSource& tokens) {
    // Success and failure both become a string, so one comparison covers either outcome and a
    // surprise error prints its own text. This call may send a request when the source holds no
    // usable token.
    auto token = tokens.Token(http_, platform::Context::Background());
    return token ? token->AuthorizationHeader() : "error: " + token.error().message();
  }
  // The counterpart of header() for lookup and parsing. The "(no error)" text keeps an unexpected
  // success from being mistaken for an empty message.
  std::string errorOf(const platform::Result<Credentials>& credentials) {
    return credentials ? "(no error)" : credentials.error().message();
  }

  // Members are destroyed in reverse order, so home_ outlives env_, which holds the HOME value
  // naming it.
  TempDir home_;
  ScopedEnv env_;
  CredentialOptions options_;
  Clock::time_point now_ = kNow;
  platform::HttpClient http_ = std::move(platform::HttpClient::Create().value());
};

TEST_F(AuthTest, FixedTokenIsSentAsGiven) {
  auto tokens = NewFixedTokenSource("ya29.any text/at+all=");
  EXPECT_EQ(header(*tokens), "Authorization: Bearer ya29.any text/at+all=");
  // A fixed token can be handed out repeatedly. Its spaces, slash, plus and equals sign pass
  // through unescaped, whereas a token from an endpoint that contains spaces is refused, as
  // TokenEndpointErrors checks.
  EXPECT_EQ(header(*tokens), "Authorization: Bearer ya29.any text/at+all=");
}

TEST_F(AuthTest, LookupOrder) {
  // Each place holds an authorized_user login whose client_id names the place,
  // so the token that comes back tells which one was chosen.
  enum class Env { kUnset, kEmpty, kFile };
  // kEmptyDir sets the variable to a directory that exists but has no credentials file, to show
  // that setting the variable alone already turns off the HOME lookup.
  enum class Cloudsdk { kUnset, kEmptyDir, kFile };
  struct Case {
    const char* name;
    Env envFile;
    Cloudsdk cloudsdk;
    bool homeFile, metadataHost;
    const char* expected;
  };
  // The rows go down the order of precedence, and each winner is paired with lower places that
  // would also work. In the CLOUDSDK_CONFIG row without a file, HOME holds a good login, yet the
  // answer is tok-metadata: the variable replaces HOME instead of being tried before it.
  const Case cases[] = {
      {"env file beats everything", Env::kFile, Cloudsdk::kFile, true, true, "tok-env"},
      {"CLOUDSDK_CONFIG beats HOME", Env::kUnset, Cloudsdk::kFile, true, true, "tok-cloudsdk"},
      {"HOME's .config/gcloud", Env::kUnset, Cloudsdk::kUnset, true, true, "tok-home"},
      {"empty GOOGLE_APPLICATION_CREDENTIALS counts as unset", Env::kEmpty, Cloudsdk::kUnset, true,
       false, "tok-home"},
      {"CLOUDSDK_CONFIG replaces HOME, even without the file", Env::kUnset, Cloudsdk::kEmptyDir,
       true, true, "tok-metadata"},
      {"metadata server last", Env::kUnset, Cloudsdk::kUnset, false, true, "tok-metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case starts with an empty request log, which the exact counts below depend
    // on.
    FakeServer fake;
    serveTokens(fake);
    TempDir dir;
    const std::string tokenUri = fake.url() + kTokenPath;
    // Declared inside the loop so that one case's variables end with it; a later kUnset row would
    // otherwise still see the file named by an earlier one.
    ScopedEnv env;
    if (c.envFile == Env::kFile) {
      env.Set("GOOGLE_APPLICATION_CREDENTIALS",
              dir.Write("env.json", authorizedUser("env", tokenUri)));
    } else if (c.envFile == Env::kEmpty) {
      env.Set("GOOGLE_APPLICATION_CREDENTIALS", "");
    }
    if (c.cloudsdk != Cloudsdk::kUnset) {
      env.Set("CLOUDSDK_CONFIG", dir.path() + "/cloudsdk");
      std::filesystem::create_directories(dir.path() + "/cloudsdk");
    }
    if (c.cloudsdk == Cloudsdk::kFile) {
      writeWellKnown(dir.path() + "/cloudsdk", authorizedUser("cloudsdk", tokenUri));
    }
    // The HOME directory is shared by the cases, so a login left by the previous one has to go.
    // Removing a path that does not exist is no error.
    std::filesystem::remove_all(home_.path() + "/.config");
    if (c.homeFile) {
      writeWellKnown(home_.path() + "/.config/gcloud", authorizedUser("home", tokenUri));
    }
    if (c.metadataHost) env.Set("GCE_METADATA_HOST", "127.0.0.1:" + std::to_string(fake.port()));

    auto credentials = FindDefaultCredentials(options_);
    ASSERT_TRUE(credentials) << credentials.error().message();
    // Lookup picks a source but does not contact it. Programs that never need a token should not
    // pay for a request, nor fail on one.
    EXPECT_TRUE(fake.requests().empty()) << "a request before the first token was needed";
    EXPECT_EQ(header(*credentials->tokens), std::string("Authorization: Bearer ") + c.expected);
    // One request means the places that lost were not tried on the way.
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

TEST_F(AuthTest, MetadataServerRequest) {
  FakeServer fake;
  serveTokens(fake);
  env_.Set("GCE_METADATA_HOST", "127.0.0.1:" + std::to_string(fake.port()));
  // The metadata server is never reached through a proxy; this one would refuse.
  env_.Set("http_proxy", "http://127.0.0.1:" + std::to_string(testing_support::ClosedPort()));

  auto credentials = FindDefaultCredentials(options_);
  ASSERT_TRUE(credentials) << credentials.error().message();
  EXPECT_EQ(header(*credentials->tokens), "Authorization: Bearer tok-metadata");
  auto requests = fake.requests();
  // ASSERT rather than EXPECT, because indexing an empty vector below would be undefined
  // behaviour.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, kMetadataPath);
  EXPECT_EQ(requests[0].query, "");
  // The metadata server rejects token requests without this header, so losing it would break
  // lookup on a real VM although a lenient fake would still answer.
  EXPECT_EQ(requests[0].Header("Metadata-Flavor"), "Google");
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(AuthTest, ComputeEngineIsRecognisedFromTheProductName) {
  struct Case {
    const char* product;  // nullptr: no such file
    bool found;
  };
  // The first two rows show that a trailing newline and the bare vendor name are both accepted.
  // The lowercase row shows that the comparison respects case.
  const Case cases[] = {
      {"Google Compute Engine\n", true},
      {"Google", true},
      {"Standard PC (Q35 + ICH9, 2009)\n", false},
      {"google compute engine\n", false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product ? c.product : "(no file)");
    // Clears the previous case's file, so the nullptr row really runs without one. A missing file
    // is no error here.
    std::filesystem::remove(options_.productNamePath);
    if (c.product) std::ofstream(options_.productNamePath) << c.product;
    // No token is asked for: that would go to the real metadata server.
    auto credentials = FindDefaultCredentials(options_);
    EXPECT_EQ(static_cast<bool>(credentials), c.found) << errorOf(credentials);
  }
}

TEST_F(AuthTest, LookupErrors) {
  // A working server stands behind these cases on purpose. If a broken earlier place fell through
  // to the metadata server, the lookup would succeed and the expected error would be missing.
  FakeServer fake;
  serveTokens(fake);
  const std::string metadataHost = "127.0.0.1:" + std::to_string(fake.port());
  const std::string homeFile =
      home_.path() + "/.config/gcloud/application_default_credentials.json";
  const std::string missing = home_.path() + "/missing.json";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string homeContents;  // empty: no file; "DIR": a directory in its place
    std::string expected;
  };
  // A place that is named but unusable ends the lookup with its own error, so a mistyped path
  // cannot silently select another identity. For "{not json" the reported byte is 3: the brace is
  // byte 1, n starts the literal null at byte 2, and the o at byte 3 breaks it.
  const Case cases[] = {
      {"nothing anywhere",
       {},
       "",
       "could not find default credentials: set GOOGLE_APPLICATION_CREDENTIALS, run a login that "
       "writes " +
           homeFile + ", or run on Google Compute Engine"},
      {"nothing, CLOUDSDK_CONFIG named",
       {{"CLOUDSDK_CONFIG", "/nonexistent/cfg"}},
       "",
       "could not find default credentials: set GOOGLE_APPLICATION_CREDENTIALS, run a login that "
       "writes /nonexistent/cfg/application_default_credentials.json, or run on Google Compute "
       "Engine"},
      {"a named file that is missing does not fall through",
       {{"GOOGLE_APPLICATION_CREDENTIALS", missing}, {"GCE_METADATA_HOST", metadataHost}},
       authorizedUser("home", fake.url() + kTokenPath),
       "reading GOOGLE_APPLICATION_CREDENTIALS: open " + missing + ": no such file or directory"},
      {"a bad well-known file does not fall through",
       {{"GCE_METADATA_HOST", metadataHost}},
       "{not json",
       "credentials in " + homeFile + ": not valid JSON (error at byte 3)"},
      {"a well-known path that cannot be read",
       {{"GCE_METADATA_HOST", metadataHost}},
       "DIR",
       "reading application default credentials: read " + homeFile + ": is a directory"},
      {"a metadata host that is more than a host",
       {{"GCE_METADATA_HOST", "evil.example/x?"}},
       "",
       "GCE_METADATA_HOST must be a host or host:port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    for (const auto& [name, value] : c.env) env.Set(name, value);
    std::filesystem::remove_all(home_.path() + "/.config");
    // A directory under the file's own name can be opened but not read, which gives a read error
    // that does not depend on file permissions, so the case also works when run as root.
    if (c.homeContents == "DIR") {
      std::filesystem::create_directories(homeFile);
    } else if (!c.homeContents.empty()) {
      writeWellKnown(home_.path() + "/.config/gcloud", c.homeContents);
    }
    EXPECT_EQ(errorOf(FindDefaultCredentials(options_)), c.expected);
  }
  // Checked once after the loop because the server is shared: none of the failing lookups sent a
  // request.
  EXPECT_TRUE(fake.requests().empty());
}

// The assertion a service account sends: signed with its key, with the header
// and claims Google's token endpoint expects, for either PEM form of the key.
TEST_F(AuthTest, ServiceAccountSendsSignedAssertion) {
  // Both encodings hold the same RSA key, so the same verification key serves for either. A server
  // per form keeps the request count at one.
  for (PemForm form : {PemForm::kPkcs8, PemForm::kPkcs1}) {
    SCOPED_TRACE(form == PemForm::kPkcs8 ? "PKCS#8" : "PKCS#1");
    FakeServer fake;
    fake.routes().Post(kTokenPath, [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"access_token":"tok-sa","expires_in":3600,"token_type":"Bearer"})",
                      "application/json");
    });
    const std::string tokenUri = fake.url() + kTokenPath;
    json file = serviceAccountJson(tokenUri);
    file["private_key"] = PrivateKeyPem(testKey(), form);
    // The second argument is a label for error messages; the contents come from the first, and no
    // file of that name is written.
    auto credentials = CredentialsFromJson(file.dump(), "sa.json", options_);
    ASSERT_TRUE(credentials) << credentials.error().message();
    EXPECT_EQ(header(*credentials->tokens), "Authorization: Bearer tok-sa");

    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
    auto fields = formFields(requests[0].body);
    // Counted before the assertion is looked up, since operator[] on a map adds an empty entry
    // when the name is absent.
    EXPECT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields["grant_type"], "urn:ietf:params:oauth:grant-type:jwt-bearer");
    const std::string& jwt = fields["assertion"];
    auto firstDot = jwt.find('.');
    auto lastDot = jwt.rfind('.');
    ASSERT_NE(firstDot, std::string::npos);
    ASSERT_NE(firstDot, lastDot);
    // A JWT signature covers the encoded header, the dot and the encoded claims exactly as sent.
    // Verifying over re-encoded JSON could fail on key order or spacing alone.
    const std::string signedPart = jwt.substr(0, lastDot);
    EXPECT_TRUE(VerifyRs256(testKey(), signedPart, Base64UrlDecode(jwt.substr(lastDot + 1))));
    EXPECT_EQ(json::parse(Base64UrlDecode(jwt.substr(0, firstDot))),
              (json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "key-id-1"}}));
    // The issue time is the fixture's clock in seconds, which makes exp 1'700'003'600, one hour
    // later. The audience has to be the endpoint the assertion is posted to, and there is no sub
    // claim, unlike in the self-signed token tested further down.
    const long long iat = 1'700'000'000;
    EXPECT_EQ(json::parse(Base64UrlDecode(signedPart.substr(firstDot + 1))),
              (json{{"iss", "builder@example-project.iam.gserviceaccount.com"},
                    {"aud", tokenUri},
                    {"scope", "https://www.googleapis.com/auth/cloud-platform"},
                    {"iat", iat},
                    {"exp", iat + 3600}}));
  }
}

TEST_F(AuthTest, AuthorizedUserSendsRefreshGrant) {
  FakeServer fake;
  serveTokens(fake);
  auto credentials = CredentialsFromJson(authorizedUser("client-7", fake.url() + kTokenPath),
                                         "user.json", options_);
  ASSERT_TRUE(credentials) << credentials.error().message();
  // The client_id in the token proves that the form body was readable at the server, not just that
  // some answer came back.
  EXPECT_EQ(header(*credentials->tokens), "Authorization: Bearer tok-client-7");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, kTokenPath);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  // Comparing whole maps also rules out extra fields. The refresh token contains slashes and a
  // plus; a plus sent without escaping would be decoded as a space and fail here.
  EXPECT_EQ(formFields(requests[0].body),
            (std::map<std::string, std::string>{{"grant_type", "refresh_token"},
                                                {"client_id", "client-7"},
                                                {"client_secret", kClientSecret},
                                                {"refresh_token", kRefreshToken}}));
}

// A key for Google's own token endpoint signs its bearer token itself: no
// request is made. A proxy that refuses everything would fail a stray one.
TEST_F(AuthTest, ServiceAccountSignsItsOwnToken) {
  const std::string refusing = "http://127.0.0.1:" + std::to_string(testing_support::ClosedPort());
  for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "http_proxy"}) env_.Set(proxy, refusing);
  struct Case {
    const char* name;
    std::optional<std::string> tokenUri;
  };
  // An absent, an empty and an explicit Google token_uri must behave alike. Other addresses take
  // the assertion route tested in ServiceAccountSendsSignedAssertion.
  const Case cases[] = {{"no token_uri", std::nullopt},
                        {"empty token_uri", ""},
                        {"Google's token_uri", "https://oauth2.googleapis.com/token"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The end of the previous case left the clock 3540 seconds ahead, and the claims below expect
    // the starting time.
    now_ = kNow;
    // This token_uri is a placeholder: the lines below either overwrite or erase it.
    json file = serviceAccountJson("unused");
    if (c.tokenUri)
      file["token_uri"] = *c.tokenUri;
    else
      file.erase("token_uri");
    auto credentials = CredentialsFromJson(file.dump(), "sa.json", options_);
    ASSERT_TRUE(credentials) << credentials.error().message();
    const std::string first = header(*credentials->tokens);
    const std::string prefix = "Authorization: Bearer ";
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The ASSERT guards the substr that follows.
    ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
    DecodedJwt jwt = decodeJwt(first.substr(prefix.size()));
    EXPECT_TRUE(jwt.signatureValid);
    EXPECT_EQ(jwt.header, (json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "key-id-1"}}));
    const long long iat = 1'700'000'000;
    // A self-signed token names the account in both iss and sub and carries a scope. It has no
    // aud, since it is not addressed to a token endpoint.
    const json claims = {{"iss", "builder@example-project.iam.gserviceaccount.com"},
                         {"sub", "builder@example-project.iam.gserviceaccount.com"},
                         {"scope", "https://www.googleapis.com/auth/cloud-platform"},
                         {"iat", iat},
                         {"exp", iat + 3600}};
    EXPECT_EQ(jwt.claims, claims);

    // Kept until a minute before it expires, then signed anew.
    now_ = kNow + std::chrono::seconds(3600 - 61);
    // At 3539 seconds the token has 61 seconds left and comes from the cache unchanged.
    EXPECT_EQ(header(*credentials->tokens), first);
    now_ = kNow + std::chrono::seconds(3600 - 60);
    const std::string second = header(*credentials->tokens);
    // At 3540 seconds 60 remain, and that already counts as due. RS256 gives the same signature
    // for the same input, so the texts differ because the new claims hold new times, not by
    // chance.
    EXPECT_NE(second, first);
    // The new token is issued at the moved clock, 1'700'003'540, and does not extend the old one's
    // times.
    EXPECT_EQ(decodeJwt(second.substr(prefix.size())).claims["iat"], iat + 3540);
  }
}

TEST_F(AuthTest, QuotaProjectAndUniverseDomain) {
  struct Case {
    const char* name;
    json fields;  // added to an authorized_user file
    std::map<std::string, std::string> env;
    std::string quotaProject, universe;  // when it succeeds
    std::string error;                   // else
  };
  const std::string at = "authorized_user credentials in u.json: ";
  // The two settings follow different rules. The environment's quota project overrides the file's,
  // while a configured universe domain must equal the file's or loading fails, with googleapis.com
  // assumed for a file that names none. The last row shows that the file's value is checked even
  // when the environment would replace it.
  const Case cases[] = {
      {"nothing set", json::object(), {}, "", "googleapis.com", ""},
      {"the file's quota project",
       {{"quota_project_id", "file-proj"}},
       {},
       "file-proj",
       "googleapis.com",
       ""},
      {"the environment's quota project wins",
       {{"quota_project_id", "file-proj"}},
       {{"GOOGLE_CLOUD_QUOTA_PROJECT", "env-proj"}},
       "env-proj",
       "googleapis.com",
       ""},
      {"the file's universe", {{"universe_domain", "example.test"}}, {}, "", "example.test", ""},
      {"the same universe configured",
       {{"universe_domain", "example.test"}},
       {{"GOOGLE_CLOUD_UNIVERSE_DOMAIN", "example.test"}},
       "",
       "example.test",
       ""},
      {"another universe configured",
       {{"universe_domain", "example.test"}},
       {{"GOOGLE_CLOUD_UNIVERSE_DOMAIN", "other.test"}},
       "",
       "",
       at + "the credentials belong to the universe domain \"example.test\", but "
            "GOOGLE_CLOUD_UNIVERSE_DOMAIN is \"other.test\""},
      {"a file without a universe belongs to googleapis.com",
       json::object(),
       {{"GOOGLE_CLOUD_UNIVERSE_DOMAIN", "other.test"}},
       "",
       "",
       at + "the credentials belong to the universe domain \"googleapis.com\", but "
            "GOOGLE_CLOUD_UNIVERSE_DOMAIN is \"other.test\""},
      {"a universe that is no domain",
       {{"universe_domain", "evil.test/x?"}},
       {},
       "",
       "",
       at + "\"universe_domain\" is not a domain name"},
      {"a configured universe that is no domain",
       json::object(),
       {{"GOOGLE_CLOUD_UNIVERSE_DOMAIN", "a b"}},
       "",
       "",
       "GOOGLE_CLOUD_UNIVERSE_DOMAIN is not a domain name"},
      {"a quota project of the wrong kind, even when overridden",
       {{"quota_project_id", 7}},
       {{"GOOGLE_CLOUD_QUOTA_PROJECT", "env-proj"}},
       "",
       "",
       at + "\"quota_project_id\" is a number, not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    for (const auto& [name, value] : c.env) env.Set(name, value);
    json file = json::parse(authorizedUser("c", "https://oauth2.googleapis.com/token"));
    // Adds the case's fields to a valid login or replaces those of the same name, so whatever goes
    // wrong comes from the case. The token address in it is not contacted, because no token is
    // requested.
    file.update(c.fields);
    auto credentials = CredentialsFromJson(file.dump(), "u.json", options_);
    // An empty error marks a row that should succeed. Failing rows stop here, since there are no
    // credentials to inspect.
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(credentials), c.error);
      continue;
    }
    ASSERT_TRUE(credentials) << credentials.error().message();
    EXPECT_EQ(credentials->quotaProject, c.quotaProject);
    EXPECT_EQ(credentials->universeDomain, c.universe);
  }
}

// The metadata server is not asked about its universe; the configured one
// and the environment's quota project are taken as they are.
TEST_F(AuthTest, MetadataServerTakesQuotaProjectAndUniverseFromTheEnvironment) {
  // Nothing listens on this port. Naming a metadata host is enough for the lookup to succeed, and
  // a query about the project or universe would fail.
  env_.Set("GCE_METADATA_HOST", "127.0.0.1:" + std::to_string(testing_support::ClosedPort()));
  auto plain = FindDefaultCredentials(options_);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->quotaProject, "");
  EXPECT_EQ(plain->universeDomain, "googleapis.com");
  env_.Set("GOOGLE_CLOUD_QUOTA_PROJECT", "env-proj");
  env_.Set("GOOGLE_CLOUD_UNIVERSE_DOMAIN", "example.test");
  // Looked up again because the settings are stored in the result: the credentials found earlier
  // do not follow later changes to the environment.
  auto configured = FindDefaultCredentials(options_);
  ASSERT_TRUE(configured) << configured.error().message();
  EXPECT_EQ(configured->quotaProject, "env-proj");
  EXPECT_EQ(configured->universeDomain, "example.test");
}

TEST_F(AuthTest, ExternalAccountUserSendsRefreshGrantWithBasicAuthentication) {
  FakeServer fake;
  // The server answers on another thread while the test changes the flag, hence the atomic.
  // Flipping it makes the same endpoint accept the first request and refuse a later one.
  std::atomic<bool> refuse{false};
  fake.routes().Post(kTokenPath, [&refuse](const httplib::Request&, httplib::Response& res) {
    if (refuse) {
      res.status = 400;
      res.set_content(R"({"error":"invalid_grant","error_description":"Session expired."})",
                      "application/json");
      return;
    }
    res.set_content(R"({"access_token":"tok-workforce","expires_in":3600,"token_type":"Bearer"})",
                    "application/json");
  });
  const std::string tokenUrl = fake.url() + kTokenPath;
  const std::string file =
      json{{"type", "external_account_authorized_user"},
           {"audience", "//iam.googleapis.com/locations/global/workforcePools/p/providers/r"},
           {"client_id", "client-7"},
           {"client_secret", kClientSecret},
           {"refresh_token", kRefreshToken},
           {"token_url", tokenUrl},
           {"token_info_url", "https://sts.googleapis.com/v1/introspect"}}
          .dump();
  auto credentials = CredentialsFromJson(file, "wf.json", options_);
  ASSERT_TRUE(credentials) << credentials.error().message();
  EXPECT_EQ(header(*credentials->tokens), "Authorization: Bearer tok-workforce");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // This login type identifies the client in the Authorization header as base64 of
  // "client_id:client_secret". The plain authorized_user login sends the same two values in the
  // form.
  EXPECT_EQ(requests[0].Header("Authorization"),
            "Basic " + base64(std::string("client-7:") + kClientSecret));
  // The exact comparison shows that the client id and secret are not repeated in the body.
  EXPECT_EQ(formFields(requests[0].body),
            (std::map<std::string, std::string>{{"grant_type", "refresh_token"},
                                                {"refresh_token", kRefreshToken}}));

  refuse = true;
  // The first token lasts 3600 seconds, so two hours later the source has to ask again and meets
  // the refusal. Without the jump it would return the cached token.
  now_ = kNow + std::chrono::hours(2);
  std::string refused = header(*credentials->tokens);
  // The message joins the endpoint's error code and description and adds advice to log in again,
  // because invalid_grant on a refresh token means that retrying will not help.
  EXPECT_EQ(refused, "error: token request to " + tokenUrl +
                         " failed: HTTP 400: invalid_grant: Session expired.; the login has "
                         "expired or been revoked, log in again");
}

// A token endpoint for the source credentials and the IAM credentials API,
// both answering as the test tells them.
class ImpersonationEndpoints {
 public:
  static constexpr const char* kTarget = "target@p.iam.gserviceaccount.com";

  ImpersonationEndpoints() {
    // Handlers read the status members when a request arrives, so a test can set them after
    // construction, as long as it does so before asking for a token.
    fake_.routes().Post(kTokenPath, [this](const httplib::Request&, httplib::Response& res) {
      res.status = sourceStatus;
      res.set_content(sourceStatus == 200
                          ? R"({"access_token":"canary-source-token","expires_in":7200})"
                          : R"({"error":"invalid_grant","error_description":"Bad login."})",
                      "application/json");
    });
    // The pattern accepts whichever account stands between the slashes, so a request for the wrong
    // target still gets an answer and the test's own path comparison reports it.
    fake_.routes().Post(R"(/v1/projects/-/serviceAccounts/[^/]+:generateAccessToken)",
                        [this](const httplib::Request& req, httplib::Response& res) {
                          res.status = iamStatus;
                          std::string body = iamBody;
                          // Some servers echo what they were sent.
                          if (auto at = body.find("ECHO"); at != std::string::npos) {
                            // Inserts the whole header value, scheme word included. A message "bad
                            // ECHO" goes out as "bad Bearer" followed by the source token, and the
                            // expected text therefore keeps "Bearer" before the redaction mark.
                            body.replace(at, 4, req.get_header_value("Authorization"));
                          }
                          res.set_content(body, "application/json");
                        });
  }
  std::string tokenUri() const { return fake_.url() + kTokenPath; }
  std::string iamUrl() const {
    return fake_.url() + "/v1/projects/-/serviceAccounts/" + kTarget + ":generateAccessToken";
  }
  std::vector<RecordedRequest> requests() const { return fake_.requests(); }

  // Atomic because the test thread writes them and the server thread reads them.
  std::atomic<int> sourceStatus{200};
  std::atomic<int> iamStatus{200};
  // One hour after kNow.
  std::string iamBody = R"({"accessToken":"tok-target","expireTime":"2023-11-14T23:13:20Z"})";

 private:
  FakeServer fake_;  // last: stops before the members its handlers use go away
};

// The two delegates are written differently on purpose, one as a bare address and one as a full
// resource name; the request is expected to carry both in the full form. The quota project sits on
// the outer file, not on the source login.
json impersonatedFile(const ImpersonationEndpoints& endpoints) {
  return {
      {"type", "impersonated_service_account"},
      {"service_account_impersonation_url", endpoints.iamUrl()},
      {"delegates",
       {"a@p.iam.gserviceaccount.com", "projects/-/serviceAccounts/b@p.iam.gserviceaccount.com"}},
      {"source_credentials", json::parse(authorizedUser("src", endpoints.tokenUri()))},
      {"quota_project_id", "imp-proj"}};
}

TEST_F(AuthTest, ImpersonatedServiceAccountTradesTheSourceToken) {
  ImpersonationEndpoints endpoints;
  auto credentials = CredentialsFromJson(impersonatedFile(endpoints).dump(), "imp.json", options_);
  ASSERT_TRUE(credentials) << credentials.error().message();
  EXPECT_EQ(credentials->quotaProject, "imp-proj");
  EXPECT_EQ(header(*credentials->tokens), "Authorization: Bearer tok-target");
  auto requests = endpoints.requests();
  // Two requests for the first token: the source login is exchanged for a source token, which then
  // authorises the call for the target's token.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, kTokenPath);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path,
            "/v1/projects/-/serviceAccounts/target@p.iam.gserviceaccount.com:generateAccessToken");
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer canary-source-token");
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");
  // The bare delegate has gained its "projects/-/serviceAccounts/" prefix and the complete one was
  // left alone, so a name is not prefixed twice. Order is compared too, because delegates form a
  // chain.
  EXPECT_EQ(json::parse(requests[1].body),
            (json{{"scope", {"https://www.googleapis.com/auth/cloud-platform"}},
                  {"lifetime", "3600s"},
                  {"delegates",
                   {"projects/-/serviceAccounts/a@p.iam.gserviceaccount.com",
                    "projects/-/serviceAccounts/b@p.iam.gserviceaccount.com"}}}));

  // The target token is kept until a minute before its expireTime; the
  // source token, good for two hours, is reused for the next one.
  now_ = kNow + std::chrono::seconds(3600 - 61);
  EXPECT_EQ(header(*credentials->tokens), "Authorization: Bearer tok-target");
  // The token text proves nothing here, as the endpoint returns the same one each time; the
  // unchanged request count shows that the cache was used.
  EXPECT_EQ(endpoints.requests().size(), 2u);
  now_ = kNow + std::chrono::seconds(3600 - 60);
  EXPECT_EQ(header(*credentials->tokens), "Authorization: Bearer tok-target");
  requests = endpoints.requests();
  // One more request, not two. At 3540 seconds the source token still has 3660 of its 7200 seconds
  // left, so only the target token is renewed. The two caches expire independently.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].Header("Authorization"), "Bearer canary-source-token");
}

TEST_F(AuthTest, ImpersonatedServiceAccountWithAServiceAccountSource) {
  ImpersonationEndpoints endpoints;
  json file = impersonatedFile(endpoints);
  // Google's own address makes the source sign its token locally, so the fake token endpoint
  // should see no traffic.
  json source = serviceAccountJson("https://oauth2.googleapis.com/token");
  file["source_credentials"] = source;
  auto credentials = CredentialsFromJson(file.dump(), "imp.json", options_);
  ASSERT_TRUE(credentials) << credentials.error().message();
  EXPECT_EQ(header(*credentials->tokens), "Authorization: Bearer tok-target");
  auto requests = endpoints.requests();
  ASSERT_EQ(requests.size(), 1u) << "the key's own JWT is the source token";
  const std::string bearer = requests[0].Header("Authorization");
  ASSERT_EQ(bearer.rfind("Bearer ", 0), 0u);
  // Skips the 7 characters of "Bearer ", whose presence the ASSERT above has confirmed.
  DecodedJwt jwt = decodeJwt(bearer.substr(7));
  EXPECT_TRUE(jwt.signatureValid);
  EXPECT_EQ(jwt.claims["sub"], "builder@example-project.iam.gserviceaccount.com");
}

TEST_F(AuthTest, ImpersonationErrors) {
  struct Case {
    const char* name;
    int sourceStatus, iamStatus;
    std::string iamBody;
    std::string expected;  // "IAM"/"TOKEN" stand for the URLs
  };
  // Errors of the source login get the prefix "source credentials: ", so a reader can tell which
  // of the two steps failed. Several rows return status 200 with an unusable answer: success needs
  // both an accessToken and a readable expireTime, and the token must not appear in the complaint.
  const Case cases[] = {
      {"permission denied", 200, 403,
       R"({"error":{"code":403,"status":"PERMISSION_DENIED","message":"Permission 'iam.serviceAccounts.getAccessToken' denied"}})",
       "token request to IAM failed: HTTP 403 (PERMISSION_DENIED): Permission "
       "'iam.serviceAccounts.getAccessToken' denied"},
      {"the source token echoed back", 200, 400,
       R"({"error":{"code":400,"status":"INVALID_ARGUMENT","message":"bad ECHO"}})",
       "token request to IAM failed: HTTP 400 (INVALID_ARGUMENT): bad Bearer [redacted]"},
      {"the source login refused", 400, 200, "",
       "source credentials: token request to TOKEN failed: HTTP 400: invalid_grant: Bad login.; "
       "the login has expired or been revoked, log in again"},
      {"no expireTime", 200, 200, R"({"accessToken":"canary-target"})",
       "token request to IAM failed: the answer's expireTime is not an RFC 3339 time"},
      {"an expireTime that is no time", 200, 200,
       R"({"accessToken":"canary-target","expireTime":"tomorrow"})",
       "token request to IAM failed: the answer's expireTime is not an RFC 3339 time"},
      {"no accessToken", 200, 200, R"({"expireTime":"2023-11-14T23:13:20Z"})",
       "token request to IAM failed: the answer has no accessToken"},
      {"not JSON", 200, 200, "canary-target",
       "token request to IAM failed: the answer is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImpersonationEndpoints endpoints;
    endpoints.sourceStatus = c.sourceStatus;
    endpoints.iamStatus = c.iamStatus;
    // An empty body means that the default answer stays in place. The refused-login row uses this,
    // since it fails before reaching the IAM endpoint.
    if (!c.iamBody.empty()) endpoints.iamBody = c.iamBody;
    auto credentials =
        CredentialsFromJson(impersonatedFile(endpoints).dump(), "imp.json", options_);
    ASSERT_TRUE(credentials) << credentials.error().message();
    std::string expected = c.expected;
    // The real URLs contain a port that is known only once the servers run, so the table uses
    // words for them. The search respects case, so "generateAccessToken" in an inserted URL is not
    // mistaken for TOKEN.
    for (const auto& [word, url] : {std::pair<std::string, std::string>{"IAM", endpoints.iamUrl()},
                                    {"TOKEN", endpoints.tokenUri()}}) {
      if (auto at = expected.find(word); at != std::string::npos)
        expected.replace(at, word.size(), url);
    }
    // The failure surfaces here and not at load time, because the file itself is valid in each
    // row.
    std::string message = header(*credentials->tokens);
    EXPECT_EQ(message, "error: " + expected);
    EXPECT_EQ(message.find("canary"), std::string::npos) << message;
  }
}

// The time forms generateAccessToken may answer with.
TEST_F(AuthTest, ImpersonationReadsExpireTimes) {
  struct Case {
    const char* expireTime;
    int secondsLeft;  // from kNow
  };
  // The first four name the same instant: 00:13:20+01:00 on the next day and 22:43:20-00:30 both
  // come to 23:13:20Z. The fraction must not lengthen the life of a token, or the fetch expected
  // at 3540 seconds would not happen. The last one equals kNow, a token that has expired on
  // arrival.
  const Case cases[] = {{"2023-11-14T23:13:20Z", 3600},
                        {"2023-11-14T23:13:20.123456789Z", 3600},
                        {"2023-11-15T00:13:20+01:00", 3600},
                        {"2023-11-14T22:43:20-00:30", 3600},
                        {"2023-11-14T22:13:20Z", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expireTime);
    ImpersonationEndpoints endpoints;
    endpoints.iamBody = json{{"accessToken", "tok-target"}, {"expireTime", c.expireTime}}.dump();
    auto credentials =
        CredentialsFromJson(impersonatedFile(endpoints).dump(), "imp.json", options_);
    ASSERT_TRUE(credentials) << credentials.error().message();
    // The previous case moved the clock. No token has been fetched for these credentials yet, so
    // resetting it here is early enough.
    now_ = kNow;
    // Even the token with no time left is handed out once; what its expiry prevents is reuse.
    EXPECT_EQ(header(*credentials->tokens), "Authorization: Bearer tok-target");
    const std::size_t fetched = endpoints.requests().size();
    // Reused up to a minute before expiry, fetched again from then on.
    if (c.secondsLeft > 60) {
      // For 3600 seconds this is 3539, the last whole second at which the cached token is still
      // used. The row with 0 seconds left skips this check, having nothing to reuse.
      now_ = kNow + std::chrono::seconds(c.secondsLeft - 61);
      (void)header(*credentials->tokens);
      EXPECT_EQ(endpoints.requests().size(), fetched);
    }
    // The floor at 0 keeps the clock from going back before kNow. For the expired token it leaves
    // the time unchanged, so a second call at the same instant must fetch again.
    now_ = kNow + std::chrono::seconds(std::max(c.secondsLeft - 60, 0));
    (void)header(*credentials->tokens);
    EXPECT_GT(endpoints.requests().size(), fetched);
  }
}

// A token endpoint whose answers are numbered, so a new token shows a new request.
class CountingEndpoint {
 public:
  // The tail is a JSON fragment that begins with a comma and is placed between the token and the
  // closing brace, so each test decides which other fields the answer has.
  explicit CountingEndpoint(std::string answerTail) : tail_(std::move(answerTail)) {
    fake_.routes().Post(kTokenPath, [this](const httplib::Request&, httplib::Response& res) {
      // Refused requests are counted as well, so after one failure the first good token is tok-2.
      // The value is kept in a local so that the check and the token text use the same number.
      int n = ++count_;
      if (n == 1 && failFirst) {
        res.status = 503;
        res.set_content("try later", "text/plain");
        return;
      }
      // With the first test's tail, request 1 is answered by
      // {"access_token":"tok-1","expires_in":3600,"token_type":"Bearer"}.
      res.set_content(R"({"access_token":"tok-)" + std::to_string(n) + "\"" + tail_ + "}",
                      "application/json");
    });
  }
  std::string tokenUri() const { return fake_.url() + kTokenPath; }
  int count() const { return count_; }
  std::atomic<bool> failFirst{false};

 private:
  std::string tail_;
  std::atomic<int> count_{0};
  FakeServer fake_;  // last: stops before the members its handler uses go away
};

TEST_F(AuthTest, TokensAreCachedUntilShortlyBeforeExpiry) {
  CountingEndpoint endpoint(R"(,"expires_in":3600,"token_type":"Bearer")");
  auto credentials =
      CredentialsFromJson(authorizedUser("c", endpoint.tokenUri()), "u.json", options_);
  ASSERT_TRUE(credentials) << credentials.error().message();
  // A reference into the credentials object, which has to stay alive for as long as it is used.
  TokenSource& tokens = *credentials->tokens;
  EXPECT_EQ(endpoint.count(), 0) << "fetched before it was needed";

  EXPECT_EQ(header(tokens), "Authorization: Bearer tok-1");
  EXPECT_EQ(header(tokens), "Authorization: Bearer tok-1");
  now_ = kNow + std::chrono::seconds(3600 - 61);
  EXPECT_EQ(header(tokens), "Authorization: Bearer tok-1");
  // Three calls, one request: repeating the call and letting 3539 seconds pass both leave the
  // cached token in use.
  EXPECT_EQ(endpoint.count(), 1);
  now_ = kNow + std::chrono::seconds(3600 - 60);
  EXPECT_EQ(header(tokens), "Authorization: Bearer tok-2");
  // The new token's hour counts from its own fetch at 3540 seconds, so asking again at the same
  // time returns it from the cache.
  EXPECT_EQ(header(tokens), "Authorization: Bearer tok-2");
  EXPECT_EQ(endpoint.count(), 2);
}

TEST_F(AuthTest, TokenWithoutExpiryIsKeptAndFailuresAreNot) {
  // There is no expires_in here, and the type is written in lowercase: both have to be accepted.
  CountingEndpoint endpoint(R"(,"token_type":"bearer")");
  endpoint.failFirst = true;
  auto credentials =
      CredentialsFromJson(authorizedUser("c", endpoint.tokenUri()), "u.json", options_);
  ASSERT_TRUE(credentials) << credentials.error().message();
  EXPECT_EQ(header(*credentials->tokens),
            "error: token request to " + endpoint.tokenUri() + " failed: HTTP 503: try later");
  // The failed attempt left nothing behind, neither a token nor a remembered error, so the next
  // call simply asks again and gets the second answer.
  EXPECT_EQ(header(*credentials->tokens), "Authorization: Bearer tok-2");
  // A token without a stated lifetime does not grow old: a year later it is still served and the
  // count stays at two.
  now_ = kNow + std::chrono::hours(24 * 365);
  EXPECT_EQ(header(*credentials->tokens), "Authorization: Bearer tok-2");
  EXPECT_EQ(endpoint.count(), 2);
}

// What a failed token request reports: the endpoint's reason, never a secret
// that was sent nor a token that came back.
TEST_F(AuthTest, TokenEndpointErrors) {
  enum class Kind { kUser, kServiceAccount };
  struct Case {
    const char* name;
    Kind kind;
    int status;
    std::string body;  // "ECHO-JSON"/"ECHO-TEXT": the request body comes back in the error
    std::vector<std::string> expected;  // fragments, in order
  };
  // Together with the space after it, this puts the secret at offset 191, where the quoted excerpt
  // is cut. Redaction has to come before shortening, otherwise the piece of the secret left at the
  // edge would no longer match and would be shown.
  const std::string longPrefix(190, 'x');
  // The refusals pair the same invalid_grant code with different accounts: the hint to log in
  // again belongs to user logins, since a service account has no login to renew. The size row
  // sends a little over 2 MiB of mostly spaces against a limit of 1 MiB, and the nesting row 20000
  // levels against 64.
  const Case cases[] = {
      {"expired login",
       Kind::kUser,
       400,
       R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})",
       {"failed: HTTP 400: invalid_grant: Token has been expired or revoked.; the login has "
        "expired or been revoked, log in again"}},
      {"service account grant refused: no login hint",
       Kind::kServiceAccount,
       400,
       R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})",
       {"failed: HTTP 400: invalid_grant: Invalid JWT Signature."}},
      {"Google error body",
       Kind::kUser,
       403,
       R"({"error":{"code":403,"status":"PERMISSION_DENIED","message":"nope"}})",
       {"failed: HTTP 403 (PERMISSION_DENIED): nope"}},
      {"not JSON",
       Kind::kUser,
       500,
       "<html>upstream exploded</html>",
       {"failed: HTTP 500: <html>upstream exploded</html>"}},
      {"request echoed as JSON",
       Kind::kUser,
       400,
       "ECHO-JSON",
       {"failed: HTTP 400: invalid_request: got ", "[redacted]"}},
      {"request echoed as text",
       Kind::kUser,
       400,
       "ECHO-TEXT",
       {"failed: HTTP 400: ", "[redacted]"}},
      {"secret where the excerpt is cut",
       Kind::kUser,
       400,
       longPrefix + " " + kClientSecret + " " + longPrefix,
       {"failed: HTTP 400: xxx", "[redac"}},
      {"answer not JSON",
       Kind::kUser,
       200,
       "canary-access-token",
       {"failed: the answer is not a JSON object"}},
      // Answers shaped to inflate when parsed are refused before they cost memory.
      {"answer nested deeply",
       Kind::kUser,
       200,
       std::string(20000, '[') + std::string(20000, ']'),
       {"failed: JSON nested more than 64 levels deep"}},
      {"answer far larger than a token",
       Kind::kUser,
       200,
       "[" + std::string(2u << 20, ' ') + "]",
       {"failed: the answer is larger than 1 MiB"}},
      {"no access_token",
       Kind::kUser,
       200,
       R"({"token_type":"Bearer"})",
       {"failed: the answer has no access_token"}},
      {"access_token of the wrong kind",
       Kind::kServiceAccount,
       200,
       R"({"access_token":7})",
       {"failed: the answer has no access_token"}},
      {"access_token that would break the header",
       Kind::kUser,
       200,
       R"({"access_token":"canary-access\r\nX-Injected: 1"})",
       {"failed: the answer's access_token holds spaces or control characters"}},
      {"not a bearer token",
       Kind::kUser,
       200,
       R"({"access_token":"canary-access-token","token_type":"MAC"})",
       {"failed: the answer's token_type is not Bearer"}},
      {"expires_in not a number",
       Kind::kUser,
       200,
       R"({"access_token":"canary-access-token","expires_in":"soon"})",
       {"failed: the answer's expires_in is not a number of seconds"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake;
    // Capturing the case by reference works because the server is destroyed at the end of the same
    // iteration.
    fake.routes().Post(kTokenPath, [&c](const httplib::Request& req, httplib::Response& res) {
      res.status = c.status;
      if (c.body == "ECHO-JSON") {
        // The decoded fields, escaped the way some servers write JSON, with "\/" for "/".
        std::string echoed = json("got " + json(formFields(req.body)).dump()).dump();
        // Continues two characters on, past both the inserted backslash and the slash. Continuing
        // one further would find the same slash again and never finish.
        for (auto at = echoed.find('/'); at != std::string::npos; at = echoed.find('/', at + 2)) {
          echoed.replace(at, 1, "\\/");
        }
        // No quotes are added around the echoed text because dump() has already produced a
        // complete JSON string, quotes included.
        res.set_content(R"({"error":"invalid_request","error_description":)" + echoed + "}",
                        "application/json");
      } else if (c.body == "ECHO-TEXT") {
        // Sends the form body back unchanged, so secrets come back in percent-encoded form and
        // redaction has to recognise that spelling too.
        res.set_content(req.body, "text/plain");
      } else {
        res.set_content(c.body, "application/json");
      }
    });
    const std::string tokenUri = fake.url() + kTokenPath;
    auto credentials = CredentialsFromJson(
        c.kind == Kind::kUser ? authorizedUser("c", tokenUri) : serviceAccountJson(tokenUri).dump(),
        "creds.json", options_);
    ASSERT_TRUE(credentials) << credentials.error().message();
    // Calls the token source directly instead of through header(), because the checks below need
    // the bare message without the "error: " prefix.
    auto token = credentials->tokens->Token(http_, platform::Context::Background());
    ASSERT_FALSE(token);
    const std::string& message = token.error().message();
    const std::string prefix = "token request to " + tokenUri + " ";
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    std::size_t at = 0;
    for (const std::string& fragment : c.expected) {
      // Each search starts where the previous fragment was found, which enforces the order. After
      // a miss the position stays npos, so the remaining fragments are reported as missing too.
      at = message.find(fragment, at);
      EXPECT_NE(at, std::string::npos) << "missing \"" << fragment << "\" in: " << message;
    }
    EXPECT_EQ(message.find("canary"), std::string::npos) << message;
    // The refresh token's "//" becomes "%2F%2F" in a form body. Its presence would mean that a
    // piece of the encoded token survived, even if the marker word had been cut away.
    EXPECT_EQ(message.find("%2F%2F"), std::string::npos) << message;
    // Messages are meant to fit on one log line, whatever the endpoint sent.
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    ASSERT_EQ(fake.requests().size(), 1u);
    // The assertion is a credential for an hour: it must not show either.
    const std::string sent = fake.requests()[0].body;
    if (c.kind == Kind::kServiceAccount) {
      // Takes up to 40 characters after the last dot, the start of the signature. The header and
      // claims are useless as a credential without it, so this is the part that must stay out of
      // the message.
      const std::string assertion = formFields(sent)["assertion"];
      EXPECT_EQ(message.find(assertion.substr(assertion.rfind('.') + 1, 40)), std::string::npos);
    }
  }
}

TEST_F(AuthTest, TransportFailureNamesTheEndpoint) {
  const std::string tokenUri =
      "http://127.0.0.1:" + std::to_string(testing_support::ClosedPort()) + kTokenPath;
  auto credentials = CredentialsFromJson(authorizedUser("c", tokenUri), "u.json", options_);
  ASSERT_TRUE(credentials) << credentials.error().message();
  std::string result = header(*credentials->tokens);
  // Only the beginning is compared, because the reason for a refused connection is worded by the
  // system or the HTTP library.
  EXPECT_EQ(result.rfind("error: token request to " + tokenUri + " failed: ", 0), 0u) << result;
}

// Files that cannot give credentials fail when they are read, naming the
// problem without quoting any value, and nothing is sent.
TEST_F(AuthTest, BadCredentialFiles) {
  FakeServer fake;
  serveTokens(fake);
  const std::string tokenUri = fake.url() + kTokenPath;
  const json sa = serviceAccountJson(tokenUri);
  const json user = json::parse(authorizedUser("client", tokenUri));
  // Takes the base by value, so the shared templates stay intact and each row differs from a valid
  // file in one field. It also adds a field that was not there, as in the universe_domain and
  // delegates rows.
  auto with = [](json base, const std::string& field, json value) {
    base[field] = std::move(value);
    return base.dump();
  };
  auto without = [](json base, const std::string& field) {
    base.erase(field);
    return base.dump();
  };
  const json imp = {{"type", "impersonated_service_account"},
                    {"service_account_impersonation_url",
                     "https://iamcredentials.googleapis.com/v1/projects/-/serviceAccounts/"
                     "t@p:generateAccessToken"},
                    {"source_credentials", user}};
  const json wfUser = {{"type", "external_account_authorized_user"},
                       {"client_id", "c"},
                       {"client_secret", "canary-secret"},
                       {"refresh_token", "canary-refresh"},
                       {"token_url", "https://sts.googleapis.com/v1/oauthtoken"}};
  // A well-formed private key of the wrong kind: it loads, so it reaches the later check that the
  // key is RSA, which RS256 signing requires.
  platform::PkeyPtr ecKey(EVP_EC_gen("P-256"));
  // Armour around a body that is no key; split so no scan mistakes it for one.
  const std::string bogusPem =
      "-----BEGIN "
      "PRIVATE KEY-----\ncanary+not+a+key+at+all+canary==\n"
      "-----END "
      "PRIVATE KEY-----\n";
  struct Case {
    std::string content;
    std::string expected;
  };
  const std::string at = " credentials in creds.json: ";
  // Expected texts are compared as beginnings, which lets the "does not load: " rows leave out the
  // crypto library's own reason. In the first row byte 58 is the o of oops, the first character
  // after the string that cannot follow it. Nested source credentials are reported as
  // "source_credentials of creds.json", so the reader knows which object to mend.
  const Case cases[] = {
      {R"({"type": "authorized_user", "refresh_token": "canary-rt" oops})",
       "credentials in creds.json: not valid JSON (error at byte 58)"},
      {"", "credentials in creds.json: not valid JSON (error at byte 1)"},
      {R"(["canary"])", "credentials in creds.json: not a JSON object"},
      {R"({"client_secret": "canary"})", "credentials in creds.json: no \"type\" field"},
      {R"({"type": ["canary"]})", "credentials in creds.json: \"type\" is not a string"},
      {R"({"type": "gdch_service_account", "canary": 1})",
       "unsupported credential type \"gdch_service_account\" in creds.json"},
      {R"({"type": "impersonated_\u0001service_account"})",
       "unsupported credential type \"impersonated_\\u0001service_account\" in creds.json"},
      {R"({"type": "Service_Account"})",
       "unsupported credential type \"Service_Account\" in creds.json"},
      {without(sa, "client_email"), "service_account" + at + "no \"client_email\" field"},
      {without(sa, "private_key"), "service_account" + at + "no \"private_key\" field"},
      {without(sa, "private_key_id"), "service_account" + at + "no \"private_key_id\" field"},
      {without(user, "client_id"), "authorized_user" + at + "no \"client_id\" field"},
      {without(user, "client_secret"), "authorized_user" + at + "no \"client_secret\" field"},
      {without(user, "refresh_token"), "authorized_user" + at + "no \"refresh_token\" field"},
      {with(user, "client_secret", ""), "authorized_user" + at + "\"client_secret\" is empty"},
      {with(sa, "client_email", 5),
       "service_account" + at + "\"client_email\" is a number, not a string"},
      {with(sa, "private_key_id", json::object({{"canary", 1}})),
       "service_account" + at + "\"private_key_id\" is an object, not a string"},
      {with(user, "refresh_token", nullptr),
       "authorized_user" + at + "\"refresh_token\" is null, not a string"},
      {with(user, "client_id", true),
       "authorized_user" + at + "\"client_id\" is a boolean, not a string"},
      {with(user, "token_uri", json::array({"canary"})),
       "authorized_user" + at + "\"token_uri\" is an array, not a string"},
      {with(sa, "token_uri", "http://oauth2.example.com/token"),
       "service_account" + at +
           "\"token_uri\" must use https (or http on a loopback host): "
           "http://oauth2.example.com/token"},
      {with(user, "token_uri", "http://10.0.0.1/token"),
       "authorized_user" + at +
           "\"token_uri\" must use https (or http on a loopback host): http://10.0.0.1/token"},
      {with(sa, "private_key", bogusPem),
       "service_account" + at + "\"private_key\" does not load: "},
      {with(sa, "private_key", "canary"),
       "service_account" + at + "\"private_key\" does not load: "},
      {with(sa, "private_key", PrivateKeyPem(testKey(), PemForm::kEncryptedPkcs8)),
       "service_account" + at + "\"private_key\" does not load: "},
      {with(sa, "private_key", PrivateKeyPem(ecKey.get(), PemForm::kPkcs8)),
       "service_account" + at + "\"private_key\" does not load: the key is not an RSA key"},
      {with(user, "universe_domain", 3),
       "authorized_user" + at + "\"universe_domain\" is a number, not a string"},
      {without(imp, "service_account_impersonation_url"),
       "impersonated_service_account" + at + "no \"service_account_impersonation_url\" field"},
      {with(imp, "service_account_impersonation_url",
            "http://iam.example/v1/projects/-/serviceAccounts/t@p:generateAccessToken"),
       "impersonated_service_account" + at +
           "\"service_account_impersonation_url\" must use https (or http on a loopback host): "
           "http://iam.example/v1/projects/-/serviceAccounts/t@p:generateAccessToken"},
      {with(imp, "service_account_impersonation_url",
            "https://iam.example/v1/projects/-/serviceAccounts/t@p:signBlob"),
       "impersonated_service_account" + at +
           "\"service_account_impersonation_url\" does not name a service account's "
           "generateAccessToken method"},
      {with(imp, "service_account_impersonation_url",
            "https://iam.example/v1/projects/-/serviceAccounts/:generateAccessToken"),
       "impersonated_service_account" + at +
           "\"service_account_impersonation_url\" does not name a service account's "
           "generateAccessToken method"},
      {without(imp, "source_credentials"),
       "impersonated_service_account" + at + "no \"source_credentials\" field"},
      {with(imp, "source_credentials", "canary"),
       "impersonated_service_account" + at + "\"source_credentials\" is a string, not an object"},
      {with(imp, "source_credentials", json::parse(without(user, "refresh_token"))),
       "authorized_user credentials in source_credentials of creds.json: no \"refresh_token\" "
       "field"},
      {with(imp, "source_credentials", json{{"type", "unknown_kind"}}),
       "unsupported credential type \"unknown_kind\" in source_credentials of creds.json"},
      {with(imp, "delegates", "canary@p"),
       "impersonated_service_account" + at + "\"delegates\" is a string, not an array"},
      {with(imp, "delegates", json::array({"a@p", 5})),
       "impersonated_service_account" + at + "\"delegates\" holds a number, not only strings"},
      {without(wfUser, "token_url"),
       "external_account_authorized_user" + at + "no \"token_url\" field"},
      {without(wfUser, "client_secret"),
       "external_account_authorized_user" + at + "no \"client_secret\" field"},
      {with(wfUser, "token_url", "http://sts.example/v1/oauthtoken"),
       "external_account_authorized_user" + at +
           "\"token_url\" must use https (or http on a loopback host): "
           "http://sts.example/v1/oauthtoken"},
  };
  // A line from the middle of the real key: no message may quote it either.
  const std::string pem = PrivateKeyPem(testKey(), PemForm::kPkcs8);
  // The BEGIN line ends at offset 27, so the first newline from offset 40 on ends the first line
  // of key data, and the 40 characters taken come from the second. The first line begins with the
  // algorithm header that RSA keys share and would be a poorer probe.
  const std::string keyLine = pem.substr(pem.find('\n', 40) + 1, 40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // No token is requested: these problems have to be found while loading, not at the first use.
    std::string message = errorOf(CredentialsFromJson(c.content, "creds.json", options_));
    EXPECT_EQ(message.rfind(c.expected, 0), 0u) << message;
    EXPECT_EQ(message.find("canary"), std::string::npos) << message;
    EXPECT_EQ(message.find(keyLine), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
  EXPECT_TRUE(fake.requests().empty());
}

// A URL whose password begins with "/", "?" or "#" reads as two hosts: a
// request ends the host at that character ("svc"), a reader of the last "@"
// takes the loopback address. Every URL field of every type refuses it by
// its name, shows none of it, and nothing is sent; an "@" in a path, a port
// before it included, still reads one way and is taken.
TEST_F(AuthTest, AmbiguousUserInfoIsRefusedInEveryUrlField) {
  FakeServer fake;
  serveTokens(fake);
  const std::string hostPort = "127.0.0.1:" + std::to_string(fake.port());
  // Does not contain the usual marker word, so this test searches for the password itself.
  const std::string kPassword = "S3cretPassw0rd";
  std::vector<std::string> hostile;
  for (const char* scheme : {"http", "https"}) {
    for (char first : {'#', '?', '/'}) {
      // Two schemes times three characters give six URLs. The https ones matter because the rule
      // that plain http is allowed only for loopback hosts would not reject them, so the refusal
      // has to come from the URL check.
      hostile.push_back(std::string(scheme) + "://svc:" + first + kPassword + "@" + hostPort +
                        "/token");
    }
  }
  const json user = json::parse(authorizedUser("client", fake.url() + kTokenPath));
  const json external = {{"type", "external_account"},
                         {"audience", "aud"},
                         {"subject_token_type", "urn:ietf:params:oauth:token-type:jwt"},
                         {"token_url", fake.url() + kTokenPath},
                         {"credential_source", {{"file", "/nonexistent"}}}};
  // Starts from the same valid external account and replaces just the source of its subject token,
  // so the AWS-only URL field can be tested.
  json aws = external;
  aws["credential_source"] = {
      {"environment_id", "aws1"},
      {"regional_cred_verification_url",
       "https://sts.{region}.amazonaws.com?Action=GetCallerIdentity&Version=2011-06-15"}};
  struct Field {
    std::string type;
    json file;
    // A list of keys leading from the top of the file: {"credential_source", "url"} is the url
    // member of the nested object.
    std::vector<std::string> path;  // where the URL goes
  };
  const Field fields[] = {
      {"service_account", serviceAccountJson(fake.url() + kTokenPath), {"token_uri"}},
      {"authorized_user", user, {"token_uri"}},
      {"external_account", external, {"token_url"}},
      {"external_account", external, {"service_account_impersonation_url"}},
      {"external_account", external, {"credential_source", "url"}},
      {"external_account", aws, {"credential_source", "regional_cred_verification_url"}},
      {"external_account_authorized_user",
       {{"type", "external_account_authorized_user"},
        {"client_id", "c"},
        {"client_secret", "s"},
        {"refresh_token", "r"},
        {"token_url", fake.url() + kTokenPath}},
       {"token_url"}},
      {"impersonated_service_account",
       {{"type", "impersonated_service_account"},
        {"service_account_impersonation_url",
         "https://iam.example/v1/projects/-/serviceAccounts/t@p:generateAccessToken"},
        {"source_credentials", user}},
       {"service_account_impersonation_url"}},
  };
  auto placed = [](json file, const std::vector<std::string>& path, const std::string& url) {
    json* at = &file;
    // Stops one key early, so the last one can be assigned in its parent. With a single key the
    // loop does not run and the file itself is the parent. Writing the condition as i + 1 also
    // avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) at = &(*at)[path[i]];
    (*at)[path.back()] = url;
    if (path.back() == "url") (*at).erase("file");  // the URL source instead of the file one
    return file.dump();
  };
  for (const Field& field : fields) {
    // Nested fields are reported with a dot, as in "credential_source.url", so the expected name
    // is built the same way.
    const std::string name =
        field.path.size() == 1 ? field.path[0] : field.path[0] + "." + field.path[1];
    for (const std::string& url : hostile) {
      SCOPED_TRACE(name + " = " + url);
      const std::string message =
          errorOf(CredentialsFromJson(placed(field.file, field.path, url), "creds.json", options_));
      // One wording for all fields and URLs, with the cure included. The URL is deliberately not
      // quoted, unlike in the https errors of BadCredentialFiles, because here it contains a
      // password.
      EXPECT_EQ(message, field.type + " credentials in creds.json: \"" + name +
                             "\" is not a valid URL (a password that begins with \"/\", \"?\" "
                             "or \"#\" ends its host: write them as %2F, %3F, %23)");
      EXPECT_EQ(message.find(kPassword), std::string::npos);
      EXPECT_EQ(message.find(hostPort), std::string::npos);
    }
  }
  EXPECT_TRUE(fake.requests().empty());

  // One reading only: an "@" in the path after a port, or after a user
  // name whose password does not begin the path.
  for (const char* url :
       {"https://iam.example:443/v1/projects/-/serviceAccounts/t@p:generateAccessToken",
        "https://u:p@iam.example/v1/projects/-/serviceAccounts/t@p:generateAccessToken"}) {
    SCOPED_TRACE(url);
    // Refers to the impersonation row by position, the eighth in the table, so rows must not be
    // inserted or moved before it without changing this index.
    json file = fields[7].file;
    file["service_account_impersonation_url"] = url;
    auto credentials = CredentialsFromJson(file.dump(), "creds.json", options_);
    // EXPECT lets the second URL run even if the first is refused. The error text is evaluated
    // only on failure, so it is not read from a successful result.
    EXPECT_TRUE(credentials) << credentials.error().message();
  }
}

}  // namespace
}  // namespace auth
