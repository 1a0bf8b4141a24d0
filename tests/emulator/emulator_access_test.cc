// Who the emulator lets in: the grants of its token endpoint for credentials
// files registered or not, strict credentials, the tokens the API then takes,
// and the projects it serves.
#include "emulator/emulator.h"
#include "tests/support/crypto.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace {

using emulator::Emulator;
using nlohmann::json;

// The call used to probe whether a token is let in: a token the API takes gets 200 even with no
// connections, others get 401.
constexpr const char* kList = "/v2/projects/proj-p/locations/global/connections";
// The account that is registered in these tests and that signs as issuer. A JWT with another
// issuer does not belong to it.
constexpr const char* kEmail = "robot@p.iam.gserviceaccount.com";
constexpr const char* kScope = "https://www.googleapis.com/auth/cloud-platform";
// What the emulator hands out; never sent before it is granted.
constexpr const char* kGranted = "granted-tok-7f3a";

// Gives a discarded value for a body that is not JSON, so tests check the status before they index
// the result by key.
json parse(const std::string& body) { return json::parse(body, nullptr, false); }

// Whole seconds since the epoch, the form in which a JWT carries iat and exp.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Builds a signed token of three parts. It signs with RS256 whatever the header says, so the
// header passed in has to name that algorithm.
std::string jwt(EVP_PKEY* key, const json& header, const json& claims) {
  using testing_support::Base64Url;
  // The signature covers the encoded text and not the JSON, so the very string that is signed must
  // also be the one sent.
  std::string input = Base64Url(header.dump()) + "." + Base64Url(claims.dump());
  return input + "." + Base64Url(testing_support::SignRs256(key, input));
}

// Standard base64 with padding, as HTTP Basic carries it.
std::string Base64(std::string_view data) {
  // Starts from the URL form, swaps its two special characters and pads to a multiple of four. For
  // example "ext-client" is 10 bytes, encodes to 14 characters and gets two "=".
  std::string text = testing_support::Base64Url(data);
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  return text;
}

// Has an emulator whose API demands a token and whose grants hand out a known one. Grant() asks
// the token endpoint and ListWith() shows what the API makes of a token, so a test can check that
// a grant, or a refusal, has the right effect. The emulator is new for each test, while the RSA
// keys are made once for the suite because generating them is slow.
class AccessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key = testing_support::NewRsaKey();
    other = testing_support::NewRsaKey();
  }
  // The keys are static members; freeing them here keeps them from living on until the program
  // exits.
  static void TearDownTestSuite() {
    key.reset();
    other.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(emu.ok()) << emu.error();
    // Key generation may have failed in the suite's setup, and the tests pass these pointers
    // straight to the signing code.
    ASSERT_TRUE(key && other);
    // The API is checked: a required token that no grant hands out.
    emu.RequireBearerToken("required-tok-91c2");
    // Without this the token is random. Fixing it lets a test send the token before it is granted
    // and show that it is refused.
    emu.SetIssuedToken(kGranted);
  }
  // The form must already be percent-encoded; it is sent as it is.
  httplib::Result Grant(const std::string& form) {
    return client.Post("/token", form, "application/x-www-form-urlencoded");
  }
  // Returns -1 when no answer came, which equals no HTTP status, so a broken connection fails the
  // caller's comparison and does not crash it.
  int ListWith(const std::string& token) {
    auto r = client.Get(kList, {{"Authorization", "Bearer " + token}});
    return r ? r->status : -1;
  }
  // Returns a whole form body and not just the JWT. The JWT can be appended unescaped, as it holds
  // only base64url characters and dots. The audience is the caller's choice, because a registered
  // account's assertion is meant for the token endpoint's own URL.
  static std::string assertion(EVP_PKEY* signer, const std::string& aud) {
    return "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" +
           jwt(signer, {{"alg", "RS256"}, {"typ", "JWT"}},
               {{"iss", kEmail},
                {"scope", kScope},
                {"aud", aud},
                {"iat", now()},
                {"exp", now() + 3600}});
  }
  // A JWT sent to the API directly: its audience is the API, and issuer and subject are the same
  // account. The issue time is taken from the expiry, so that an expired token still has its times
  // in order: an expiry of now - 10 gives an issue time of now - 3610.
  static std::string selfSigned(EVP_PKEY* signer, const char* iss, std::int64_t exp) {
    return jwt(signer, {{"alg", "RS256"}, {"typ", "JWT"}},
               {{"iss", iss},
                {"sub", iss},
                {"aud", "https://cloudbuild.googleapis.com/"},
                {"iat", exp - 3600},
                {"exp", exp}});
  }

  // Comes before the client, whose initializer reads its URL.
  Emulator emu;
  httplib::Client client{emu.url()};
  // The tests register the public half of key. other is an equally valid key that is not
  // registered, so that a signature can be well formed and still wrong.
  inline static platform::PkeyPtr key, other;
};

// Complete forms of two grant types. Their secret values are strings easy to search for in an
// answer.
constexpr const char* kRefresh =
    "grant_type=refresh_token&client_id=any-client&client_secret=s-canary-55&refresh_token=r-"
    "canary-66";
constexpr const char* kExchange =
    "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange&subject_token=oidc-"
    "canary-77&subject_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Ajwt&requested_token_"
    "type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Aaccess_token&audience=%2F%2Fiam&scope=x";

// A new user's credentials file works as it is: nothing registered, each
// well-formed grant is answered, and only then does the API take the token.
TEST_F(AccessTest, UnregisteredCredentialsAreGrantedAndTheirTokenAccepted) {
  struct Case {
    const char* name;
    std::string form;
  };
  // The assertion is signed by the unregistered key and made out to a foreign audience, and it is
  // still granted: with nothing registered there is nothing to check it against.
  const Case cases[] = {
      {"authorized_user refresh", kRefresh},
      {"service account assertion, signature unchecked", assertion(other.get(), "https://x/token")},
      {"STS token exchange", kExchange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new emulator for each case. A token granted in one case would be accepted in the next and
    // spoil its check for 401.
    Emulator fresh;
    fresh.RequireBearerToken("required-tok-91c2");
    fresh.SetIssuedToken(kGranted);
    httplib::Client cl(fresh.url());
    // The same request is sent before and after the grant. The grant is the one thing that changes
    // between them, so it must be what turns 401 into 200.
    auto before = cl.Get(kList, {{"Authorization", std::string("Bearer ") + kGranted}});
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 401) << "a token no grant handed out";
    auto r = cl.Post("/token", c.form, "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(parse(r->body)["access_token"], kGranted);
    auto after = cl.Get(kList, {{"Authorization", std::string("Bearer ") + kGranted}});
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200) << after->body;
  }
  // The exchange answers as Google's STS does.
  auto r = Grant(kExchange);
  ASSERT_TRUE(r);
  // This goes to the fixture's emulator, as those of the loop are gone. The field belongs to the
  // token exchange standard and is not part of an ordinary OAuth answer.
  EXPECT_EQ(parse(r->body)["issued_token_type"], "urn:ietf:params:oauth:token-type:access_token");
}

TEST_F(AccessTest, MalformedGrantsAreRefusedWithoutEchoingSecrets) {
  // In order: no client id, no refresh token, an assertion with two parts in place of three, no
  // subject token, and a request for a kind of token other than an access token.
  const std::string forms[] = {
      "grant_type=refresh_token&client_secret=s-canary-55&refresh_token=r-canary-66",
      "grant_type=refresh_token&client_id=c&client_secret=s-canary-55",
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=a.b",
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange&subject_token_type=t",
      std::string("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange") +
          "&subject_token=oidc-canary-77&subject_token_type=t&requested_token_type=id_token",
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    auto r = Grant(form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    // The token endpoint answers in the OAuth form, where "error" is a plain string. API errors
    // have an object there, with a status inside.
    EXPECT_EQ(parse(r->body)["error"], "invalid_grant");
    for (const char* secret : {"s-canary-55", "r-canary-66", "oidc-canary-77"})
      EXPECT_EQ(r->body.find(secret), std::string::npos) << secret;
  }
  // After five refusals the token is still unknown to the API, so none of them granted it on the
  // side.
  EXPECT_EQ(ListWith(kGranted), 401);
}

TEST_F(AccessTest, StrictGrantsOnlyWhatIsRegistered) {
  // Strict mode turns round what the first test shows: the same refresh and exchange forms,
  // granted there, are refused here.
  emu.SetStrictCredentials(true);
  struct Case {
    const char* name;
    std::string form;
    const char* refusal;
  };
  const Case cases[] = {
      {"refresh", kRefresh, "no authorized user is registered"},
      {"assertion", assertion(key.get(), "x"), "no service account is registered"},
      {"exchange", kExchange, "token exchange is not accepted with --strict-credentials"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Grant(c.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    // Compares the beginning alone, so the description may go on with advice after it.
    EXPECT_TRUE(parse(r->body)["error_description"].get<std::string>().starts_with(c.refusal))
        << r->body;
  }
  EXPECT_EQ(ListWith(kGranted), 401);
  // A self-signed JWT goes straight to the API and does not pass the token endpoint, so strict
  // mode has to hold there too.
  EXPECT_EQ(ListWith(selfSigned(key.get(), kEmail, now() + 600)), 401)
      << "an unregistered account's JWT";

  // The account can be registered while the emulator runs, and from then on the public key given
  // here decides which assertions count as its own.
  emu.AcceptServiceAccount({kEmail, "", testing_support::PublicKeyPem(key.get()), ""});
  // Both assertions carry the emulator's token URL as audience, so the two differ in the signer
  // and nothing else that matters.
  auto refused = Grant(assertion(other.get(), emu.tokenUrl()));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400) << "signed by another key";
  // Checked between the two grants: done after the good one, it could no longer tell whether the
  // refused one had let the token in.
  EXPECT_EQ(ListWith(kGranted), 401);
  auto granted = Grant(assertion(key.get(), emu.tokenUrl()));
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->status, 200) << granted->body;
  EXPECT_EQ(ListWith(kGranted), 200);
  // The token required at setup still works beside the granted one; a grant adds to what is
  // accepted and does not replace it.
  EXPECT_EQ(ListWith("required-tok-91c2"), 200);
  EXPECT_EQ(ListWith("anything-else"), 401);
}

// Google's libraries send a service account's self-signed JWT in place of a
// token when no user scope is asked for.
TEST_F(AccessTest, SelfSignedJwtIsAnAccessToken) {
  struct Case {
    const char* name;
    bool registered, strict;
    std::string token;
    int status;
  };
  // One row is let in: a registered account with its own key. Being lenient does not help an
  // unregistered account here, unlike at the token endpoint, where its assertion is granted. The
  // unsigned tokens end in a dot, which leaves the third part empty, so that they still have the
  // three parts of a JWT.
  const Case cases[] = {
      // Nothing vouches for an unregistered account's signature.
      {"unregistered, not strict", false, false, selfSigned(other.get(), kEmail, now() + 600), 401},
      {"unsigned, alg none", false, false,
       testing_support::Base64Url(R"({"alg":"none","typ":"JWT"})") + "." +
           testing_support::Base64Url(json{{"iss", kEmail}, {"exp", now() + 600}}.dump()) + ".",
       401},
      {"unsigned, alg RS256", false, false,
       testing_support::Base64Url(R"({"alg":"RS256","typ":"JWT"})") + "." +
           testing_support::Base64Url(json{{"iss", kEmail}, {"exp", now() + 600}}.dump()) + ".",
       401},
      {"registered, unsigned", true, false,
       testing_support::Base64Url(R"({"alg":"RS256","typ":"JWT"})") + "." +
           testing_support::Base64Url(json{{"iss", kEmail}, {"exp", now() + 600}}.dump()) + ".",
       401},
      {"registered, its key", true, true, selfSigned(key.get(), kEmail, now() + 600), 200},
      {"registered, another key", true, false, selfSigned(other.get(), kEmail, now() + 600), 401},
      {"expired", false, false, selfSigned(key.get(), kEmail, now() - 10), 401},
      {"no issuer", false, false, selfSigned(key.get(), "", now() + 600), 401},
      {"another issuer, strict", true, true,
       selfSigned(key.get(), "else@p.iam.gserviceaccount.com", now() + 600), 401},
      {"not a JWT", false, false, "a.b.c", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registration and strictness differ by row, so each row starts from a clean emulator.
    Emulator fresh;
    fresh.RequireBearerToken("required-tok-91c2");
    fresh.SetStrictCredentials(c.strict);
    if (c.registered)
      fresh.AcceptServiceAccount({kEmail, "", testing_support::PublicKeyPem(key.get()), ""});
    httplib::Client cl(fresh.url());
    auto r = cl.Get(kList, {{"Authorization", "Bearer " + c.token}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    // Here the error is the API's object with a status, since the request did not go to the token
    // endpoint.
    if (r->status == 401) {
      EXPECT_EQ(parse(r->body)["error"]["status"], "UNAUTHENTICATED");
    }
  }
}

TEST_F(AccessTest, GenerateAccessTokenTradesAGrantedToken) {
  // The "-" stands for the project in IAM paths, where the account's address is enough to identify
  // it.
  const std::string path =
      "/v1/projects/-/serviceAccounts/target@p.iam.gserviceaccount.com:generateAccessToken";
  const std::string body = R"({"scope": ["https://www.googleapis.com/auth/cloud-platform"],
                               "lifetime": "900s"})";
  // The fixture's client has no default token, so this request carries no Authorization header.
  // The body is complete, which leaves the missing token as the reason for the 401.
  auto unauthenticated = client.Post(path, body, "application/json");
  ASSERT_TRUE(unauthenticated);
  EXPECT_EQ(unauthenticated->status, 401);
  auto notGranted =
      client.Post(path, {{"Authorization", "Bearer never-granted"}}, body, "application/json");
  ASSERT_TRUE(notGranted);
  EXPECT_EQ(notGranted->status, 401);

  // Any grant will do. It makes kGranted known to the API, so that the calls below get past
  // authentication.
  ASSERT_EQ(Grant(kRefresh)->status, 200);
  // The token is accepted now, so the empty body is what is refused: a 400 for the missing scope
  // and not a 401.
  auto noScope = client.Post(path, {{"Authorization", std::string("Bearer ") + kGranted}}, "{}",
                             "application/json");
  ASSERT_TRUE(noScope);
  EXPECT_EQ(noScope->status, 400);
  EXPECT_EQ(parse(noScope->body)["error"]["status"], "INVALID_ARGUMENT");
  auto r = client.Post(path, {{"Authorization", std::string("Bearer ") + kGranted}}, body,
                       "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json answer = parse(r->body);
  // The new token is the configured one as well, because SetIssuedToken fixes what is handed out
  // here too.
  EXPECT_EQ(answer["accessToken"], kGranted);
  EXPECT_TRUE(answer["expireTime"].get<std::string>().ends_with("Z")) << r->body;
}

// Every grant was the constant "emulator-access-token", which the API then
// took, and the metadata server handed it to anyone under strict
// credentials. Now each grant is a token of its own, and strict means the
// metadata server grants nothing unless allowed on its own.
TEST(AccessTokens, EachGrantIsRandomAndStrictMetadataGrantsNothing) {
  Emulator emu;
  ASSERT_TRUE(emu.ok()) << emu.error();
  // No required token is set in this test. Strict credentials alone are enough to make the API
  // check, as the 401s below show.
  emu.SetStrictCredentials(true);
  // The three values have to match the form below, or the grant would be refused under strict
  // credentials.
  emu.AcceptAuthorizedUser({"id", "secret", "refresh"});
  httplib::Client client(emu.url());
  const std::string form =
      "grant_type=refresh_token&client_id=id&client_secret=secret&"
      "refresh_token=refresh";
  std::vector<std::string> tokens;
  for (int i = 0; i < 2; ++i) {
    auto r = client.Post("/token", form, "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    tokens.push_back(parse(r->body)["access_token"].get<std::string>());
  }
  // The same login twice gives two tokens, so the token is not derived from the credentials sent.
  EXPECT_NE(tokens[0], tokens[1]);
  const std::string connection = std::string(kList) + "/c";
  // The old constant and an empty token must both fail. The connection was not created, so a 401
  // in place of a 404 also shows that the token is checked before the resource is looked up.
  for (const std::string& token : {std::string("emulator-access-token"), std::string("")}) {
    SCOPED_TRACE(token);
    auto r = client.Delete(connection, {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << r->body;
  }
  // Both are sent after the second grant, so a later grant does not revoke an earlier one.
  for (const std::string& token : tokens)
    EXPECT_EQ(client.Get(kList, {{"Authorization", "Bearer " + token}})->status, 200);

  // The metadata server's protocol asks for this header, so it is sent to make sure that the 403
  // is about strictness and not about a missing header.
  const httplib::Headers flavor{{"Metadata-Flavor", "Google"}};
  const char* path = "/computeMetadata/v1/instance/service-accounts/default/token";
  auto refused = client.Get(path, flavor);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body.find("access_token"), std::string::npos) << refused->body;
  // The refusal has to name the flag that lifts it, so that a user who meets it knows what to
  // change.
  EXPECT_NE(refused->body.find("--allow-metadata-token"), std::string::npos) << refused->body;

  // Takes effect on the running emulator, which stays strict for everything else.
  emu.AllowMetadataToken(true);
  auto first = client.Get(path, flavor);
  auto second = client.Get(path, flavor);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->status, 200) << first->body;
  const std::string granted = parse(first->body)["access_token"].get<std::string>();
  EXPECT_NE(granted, parse(second->body)["access_token"].get<std::string>());
  // A token from the metadata server is of the same standing as one from the token endpoint: the
  // API takes it.
  EXPECT_EQ(client.Get(kList, {{"Authorization", "Bearer " + granted}})->status, 200);

  // The configured token, when there is one, is what every grant hands out.
  emu.SetIssuedToken("configured-tok-1");
  auto configured = client.Get(path, flavor);
  ASSERT_TRUE(configured);
  EXPECT_EQ(parse(configured->body)["access_token"], "configured-tok-1");
}

// An external_account_authorized_user login sends its client as HTTP Basic;
// it passes by the rules of an authorized_user login, registered or not.
TEST(AccessTokens, ExternalAccountUserRefreshAuthenticatesEitherWay) {
  // Holds no client, so that each case can choose whether the client comes in the header, in the
  // body or in both.
  const std::string refresh = "grant_type=refresh_token&refresh_token=r-canary-66";
  const std::string basic = "Basic " + Base64("ext-client:s-canary-55");
  struct Case {
    const char* name;
    bool registered, strict;
    std::string authorization, form;
    int status;
    const char* error;  // the OAuth error of a refusal
  };
  // Three kinds of refusal are told apart. Credentials that can be read but do not match, or are
  // unknown under strict mode, give invalid_grant. A client sent both ways gives invalid_request,
  // even though both copies agree. A header that is not Basic, or has no colon between id and
  // secret, gives invalid_client.
  const Case cases[] = {
      {"Basic, registered", true, true, basic, refresh, 200, ""},
      {"in the body, registered", true, true, "",
       refresh + "&client_id=ext-client&client_secret=s-canary-55", 200, ""},
      {"Basic, unregistered", false, false, basic, refresh, 200, ""},
      {"Basic, another secret", true, false, "Basic " + Base64("ext-client:other"), refresh, 400,
       "invalid_grant"},
      {"Basic, another refresh token", true, false, basic,
       "grant_type=refresh_token&refresh_token=other", 400, "invalid_grant"},
      {"Basic, strict and unregistered", false, true, basic, refresh, 400, "invalid_grant"},
      {"both Basic and the body", true, false, basic,
       refresh + "&client_id=ext-client&client_secret=s-canary-55", 400, "invalid_request"},
      {"not Basic", true, false, "Bearer s-canary-55", refresh, 400, "invalid_client"},
      {"Basic without a colon", true, false, "Basic " + Base64("ext-client"), refresh, 400,
       "invalid_client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emulator emu;
    ASSERT_TRUE(emu.ok()) << emu.error();
    emu.SetStrictCredentials(c.strict);
    if (c.registered) {
      // Goes through the file reader and does not fill in the user by hand, so the cases also
      // cover this type of file. The token URL is the emulator's own, known once it is up.
      auto user = emulator::AuthorizedUserFromFile(json{
          {"type", "external_account_authorized_user"},
          {"audience", "//iam.googleapis.com/x"},
          {"client_id", "ext-client"},
          {"client_secret", "s-canary-55"},
          {"refresh_token", "r-canary-66"},
          {"token_url", emu.tokenUrl()}}.dump());
      ASSERT_TRUE(user) << user.error();
      emu.AcceptAuthorizedUser(*user);
    }
    httplib::Client client(emu.url());
    httplib::Headers headers;
    // An empty string means that the header is left out, which is not the same as sending it
    // empty.
    if (!c.authorization.empty()) headers.emplace("Authorization", c.authorization);
    auto r = client.Post("/token", headers, c.form, "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 200) {
      // The grant is recorded with the client's id wherever that came from, header or body, and
      // for an unregistered client too.
      EXPECT_EQ(emu.tokenGrants().back().clientId, "ext-client");
      continue;
    }
    EXPECT_EQ(parse(r->body)["error"], c.error) << r->body;
    // The secrets reach the emulator in plain text or inside base64. Neither may come back decoded
    // in the error.
    for (const char* secret : {"s-canary-55", "r-canary-66"})
      EXPECT_EQ(r->body.find(secret), std::string::npos) << secret;
  }
}

TEST(AccessFiles, KeyFileRegistersItsPublicHalfOnly) {
  auto key = testing_support::NewRsaKey();
  ASSERT_TRUE(key);
  const std::string pem = testing_support::PrivateKeyPem(key.get());
  // The file is built as JSON and dumped, because the key's PEM has line breaks that must be
  // escaped inside a JSON string.
  auto account = emulator::ServiceAccountFromKeyFile(json{
      {"type", "service_account"},
      {"client_email", kEmail},
      {"private_key_id", "kid-1"},
      {"private_key", pem},
      {"token_uri", "http://127.0.0.1:9/token"}}.dump());
  ASSERT_TRUE(account) << account.error();
  EXPECT_EQ(account->clientEmail, kEmail);
  EXPECT_EQ(account->privateKeyId, "kid-1");
  EXPECT_EQ(account->audience, "http://127.0.0.1:9/token");
  // The file has just the private key, so the reader must derive the public one. It has to match
  // the PEM made directly from the same key, text for text.
  EXPECT_EQ(account->publicKeyPem, testing_support::PublicKeyPem(key.get()));

  struct Case {
    const char* name;
    json file;
  };
  // The last two differ in how far a reader gets: one is no PEM at all, the other has a proper
  // beginning but stops after 200 characters.
  const Case cases[] = {
      {"another type",
       {{"type", "authorized_user"}, {"client_email", kEmail}, {"private_key", pem}}},
      {"no email", {{"type", "service_account"}, {"private_key", pem}}},
      {"key not PEM",
       {{"type", "service_account"}, {"client_email", kEmail}, {"private_key", "pk-canary-12"}}},
      {"key cut short",
       {{"type", "service_account"},
        {"client_email", kEmail},
        {"private_key", pem.substr(0, 200)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = emulator::ServiceAccountFromKeyFile(c.file.dump());
    ASSERT_FALSE(refused);
    const std::string& error = refused.error();
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("pk-canary"), std::string::npos) << error;
    // Base64 of a DER-encoded RSA key usually begins with "MII", so finding it would mean that the
    // message quotes key material.
    EXPECT_EQ(error.find("MII"), std::string::npos) << error;
  }
  auto user = emulator::AuthorizedUserFromFile(
      R"({"type": "authorized_user", "client_id": "c", "client_secret": "s", "refresh_token": "r"})");
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->refreshToken, "r");
  // Neither the client secret nor the refresh token is there, and a login cannot be refreshed
  // without them.
  EXPECT_FALSE(
      emulator::AuthorizedUserFromFile(R"({"type": "authorized_user", "client_id": "c"})"));
}

TEST(AccessProjects, OtherProjectsArePermissionDenied) {
  Emulator emu;
  ASSERT_TRUE(emu.ok()) << emu.error();
  // The emulator requires no token in this test, so a refusal below is about the project and not
  // about the caller.
  emu.ServeProjectsOnly({"proj-p1", "proj-p2"});
  httplib::Client client(emu.url());
  struct Case {
    const char* method;
    std::string path;
    int status;
    const char* permission;
  };
  // The location plays no part: proj-p2 is served in another region as well. Nothing named under
  // proj-p3 exists, so a 403 in place of a 404 shows that the project is checked first. The
  // permission follows from the resource and the action, as in cloudbuild.repositories.delete for
  // a DELETE on a repository.
  const Case cases[] = {
      {"GET", "/v2/projects/proj-p1/locations/global/connections", 200, ""},
      {"GET", "/v2/projects/proj-p2/locations/us-east1/connections", 200, ""},
      {"GET", "/v2/projects/proj-p3/locations/global/connections", 403,
       "cloudbuild.connections.list"},
      // A mistyped project differs by a letter; the check is exact.
      {"GET", "/v2/projects/proj-P1/locations/global/connections", 403,
       "cloudbuild.connections.list"},
      {"POST", "/v2/projects/proj-p3/locations/global/connections?connectionId=c", 403,
       "cloudbuild.connections.create"},
      {"GET", "/v2/projects/proj-p3/locations/global/connections/c", 403,
       "cloudbuild.connections.get"},
      {"DELETE", "/v2/projects/proj-p3/locations/global/connections/c/repositories/r", 403,
       "cloudbuild.repositories.delete"},
      {"GET", "/v2/projects/proj-p3/locations/global/operations/o", 403,
       "cloudbuild.operations.get"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    // A create needs a JSON body. Without one, the request could be refused for its form and not
    // for its project.
    if (std::string(c.method) == "POST") {
      req.body = "{}";
      req.set_header("Content-Type", "application/json");
    }
    auto r = client.send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status != 403) continue;
    json body = parse(r->body);
    EXPECT_EQ(body["error"]["status"], "PERMISSION_DENIED");
    // The message has to contain the permission, as Google's own does, because that is where a
    // user looks for what is missing.
    EXPECT_NE(body["error"]["message"].get<std::string>().find(c.permission), std::string::npos)
        << r->body;
  }
}

}  // namespace
