// Service account keys: a JWT signed with the account's RSA key, sent as the
// bearer token itself, or exchanged at a token endpoint (RFC 7523).
#include "auth/crypto.h"
#include "auth/sources.h"
#include "platform/json.h"
#include "platform/openssl.h"
#include "platform/percent.h"
#include "platform/redact.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <climits>

namespace auth::internal {
namespace {

using nlohmann::json;

// An encrypted key has no passphrase here; fail instead of prompting.
int noPassphrase(char*, int, int, void*) { return -1; }

// A PEM private key, PKCS#8 or PKCS#1, that can sign RS256.
platform::Result<platform::PkeyPtr> loadRsaKey(const std::string& pem) {
  if (pem.size() > static_cast<std::size_t>(INT_MAX))
    return platform::Error("the key is too large");
  ERR_clear_error();
  platform::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return OpenSslError("BIO_new_mem_buf");
  platform::PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  if (!key) return OpenSslError("reading the PEM private key");
  // Decoders that were tried and did not match leave entries behind even on
  // success; later OpenSSL users (TLS in libcurl) should not find them.
  ERR_clear_error();
  if (!EVP_PKEY_is_a(key.get(), "RSA")) return platform::Error("the key is not an RSA key");
  return key;
}

platform::Result<std::string> signSha256(EVP_PKEY* key, std::string_view data) {
  ERR_clear_error();
  platform::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return OpenSslError("EVP_MD_CTX_new");
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return OpenSslError("EVP_DigestSignInit");
  }
  auto input = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t length = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &length, input, data.size()) != 1) {
    return OpenSslError("EVP_DigestSign");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, input,
                     data.size()) != 1) {
    return OpenSslError("EVP_DigestSign");
  }
  signature.resize(length);
  return signature;
}

// Which way a key becomes a bearer token.
enum class Grant {
  kSelfSigned,  // the signed JWT is the token: no round trip
  kExchange,    // the signed JWT is traded at the token endpoint
};

class ServiceAccount final : public CachingTokenSource {
 public:
  ServiceAccount(std::string email, std::string keyId, std::string tokenUri, Grant grant,
                 platform::PkeyPtr key, SystemNow now)
      : CachingTokenSource(std::move(now)),
        email_(std::move(email)),
        keyId_(std::move(keyId)),
        tokenUri_(std::move(tokenUri)),
        grant_(grant),
        key_(std::move(key)) {}

 protected:
  platform::Result<FetchedToken> Fetch(platform::HttpClient& http,
                                       const platform::Context& ctx) override {
    if (grant_ == Grant::kSelfSigned) {
      auto jwt = Sign();
      if (!jwt)
        return platform::Error::Wrap("signing a token for " + email_, std::move(jwt).error());
      return FetchedToken{AccessToken(std::move(*jwt)), kLifetime};
    }
    auto assertion = Sign();
    if (!assertion) {
      return TokenRequestFailed(
          tokenUri_, platform::Error::Wrap("signing the assertion", std::move(assertion).error()));
    }
    TokenRequest request;
    request.http.method = "POST";
    request.http.url = tokenUri_;
    request.http.contentType = "application/x-www-form-urlencoded";
    request.http.body = platform::FormEncode(
        {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", *assertion}});
    return RequestToken(http, ctx, request);
  }

 private:
  static constexpr std::chrono::seconds kLifetime{3600};

  // header.claims.signature, each part base64url without padding. A
  // self-signed token names its scope; an assertion also names the token
  // endpoint as its audience.
  platform::Result<std::string> Sign() const {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    const long long issuedAt = duration_cast<seconds>(Now().time_since_epoch()).count();
    const json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", keyId_}};
    json claims = {{"iss", email_},
                   {"scope", kCloudPlatformScope},
                   {"iat", issuedAt},
                   {"exp", issuedAt + kLifetime.count()}};
    if (grant_ == Grant::kSelfSigned) {
      claims["sub"] = email_;
    } else {
      claims["aud"] = tokenUri_;
    }
    std::string signingInput =
        Base64Url(platform::DumpLossy(header)) + "." + Base64Url(platform::DumpLossy(claims));
    auto signature = signSha256(key_.get(), signingInput);
    if (!signature) return signature;
    // A bearer token or an assertion for an hour, and its signature alone
    // would let anyone who has the claims rebuild it.
    std::string jwt = signingInput + "." + Base64Url(*signature);
    platform::RememberSecret(jwt);
    platform::RememberSecret(jwt.substr(signingInput.size() + 1));
    return jwt;
  }

  std::string email_;
  std::string keyId_;
  std::string tokenUri_;
  Grant grant_;
  platform::PkeyPtr key_;
};

}  // namespace

platform::Result<std::unique_ptr<TokenSource>> NewServiceAccountSource(const CredentialFile& file) {
  auto email = file.Required("client_email");
  if (!email) return std::move(email).error();
  auto pem = file.Required("private_key");
  if (!pem) return std::move(pem).error();
  auto keyId = file.Required("private_key_id");
  if (!keyId) return std::move(keyId).error();
  auto tokenUri = file.SecureUrl("token_uri", kDefaultTokenUri);
  if (!tokenUri) return std::move(tokenUri).error();
  // Google's APIs take the signed JWT itself as a bearer token, which saves a
  // round trip per hour. A key whose token_uri names some other endpoint than
  // Google's (a private or emulated token service) has its JWT exchanged
  // there instead: that service, not Google, is then the one that decides.
  const Grant grant = *tokenUri == kDefaultTokenUri ? Grant::kSelfSigned : Grant::kExchange;
  // Loaded now, so a broken key fails at start-up rather than at the first request.
  auto key = loadRsaKey(*pem);
  if (!key) {
    return file.Problem("\"private_key\" does not load: " + key.error().message());
  }
  return std::make_unique<ServiceAccount>(std::move(*email), std::move(*keyId),
                                          std::move(*tokenUri), grant, std::move(*key),
                                          file.options().now);
}

}  // namespace auth::internal
