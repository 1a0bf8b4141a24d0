// The OAuth token endpoint (jwt-bearer and refresh_token grants) and the
// compute metadata server, which hand out one configurable access token.
#include "emulator/emulator_internal.h"
#include "platform/openssl.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace emulator {

using internal::json;

namespace internal {

namespace {

constexpr const char* kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";
constexpr const char* kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr const char* kMetadataTokenPath =
    "/computeMetadata/v1/instance/service-accounts/default/token";

Reply oauthError(std::string_view error, std::string_view description) {
  return {400, dump(json{{"error", error}, {"error_description", description}})};
}

using platform::BioPtr;
using platform::MdCtxPtr;
using platform::PkeyPtr;

// Drains OpenSSL's error queue into one line.
std::string openSslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown OpenSSL error" : text;
}

// Empty when `signature` is a valid RS256 signature of `signed` by the key.
std::string verifyRs256(const std::string& publicKeyPem, std::string_view signedPart,
                        const std::string& signature) {
  ERR_clear_error();
  BioPtr bio(BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())));
  if (!bio) return "BIO_new_mem_buf: " + openSslErrors();
  PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return "the registered public key is unreadable: " + openSslErrors();
  if (!EVP_PKEY_is_a(key.get(), "RSA")) return "the registered public key is not an RSA key";
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return "EVP_DigestVerifyInit: " + openSslErrors();
  }
  int rc = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size());
  ERR_clear_error();
  return rc == 1 ? "" : "the assertion's signature does not verify";
}

// Checks a jwt-bearer assertion and fills the record; returns the refusal, or "".
std::string checkAssertion(std::string_view assertion, const std::optional<ServiceAccountKey>& key,
                           const std::string& defaultAudience, TokenGrant& grant) {
  auto parts = split(assertion, '.');
  if (parts.size() != 3) return "the assertion is not a compact JWS (three dot-separated parts)";
  auto header = base64UrlDecode(parts[0]);
  auto claims = base64UrlDecode(parts[1]);
  auto signature = base64UrlDecode(parts[2]);
  if (!header || !claims || !signature) return "the assertion is not unpadded base64url";
  grant.jwtHeader = *header;
  grant.jwtClaims = *claims;
  if (!key) return "no service account is registered";
  std::string bad = verifyRs256(
      key->publicKeyPem, assertion.substr(0, parts[0].size() + 1 + parts[1].size()), *signature);
  grant.signatureValid = bad.empty();
  if (!bad.empty()) return bad;

  json h = json::parse(*header, nullptr, false);
  json c = json::parse(*claims, nullptr, false);
  if (!h.is_object() || !c.is_object())
    return "the assertion's header or claims are not JSON objects";
  auto text = [](const json& j, const char* k) -> std::optional<std::string> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (text(h, "alg") != "RS256") return "header alg is not RS256";
  if (h.contains("typ") && text(h, "typ") != "JWT") return "header typ is not JWT";
  if (!key->privateKeyId.empty() && text(h, "kid") != key->privateKeyId) {
    return "header kid does not name the registered key";
  }
  if (text(c, "iss") != key->clientEmail) return "claim iss is not the service account's email";
  if (text(c, "scope") != kCloudPlatformScope) return "claim scope is not the cloud-platform scope";
  const std::string audience = key->audience.empty() ? defaultAudience : key->audience;
  if (text(c, "aud") != audience) return "claim aud is not the token URL";
  auto iat = c.find("iat");
  auto exp = c.find("exp");
  if (iat == c.end() || exp == c.end() || !iat->is_number_integer() || !exp->is_number_integer()) {
    return "claims iat and exp must be integers";
  }
  if (exp->get<std::int64_t>() - iat->get<std::int64_t>() != 3600)
    return "claim exp is not iat + 3600";
  return "";
}

}  // namespace

Reply Token(State& state, const httplib::Request& req) {
  TokenGrant grant;
  auto finish = [&](std::string refusal, Reply refused) {
    std::lock_guard lock(state.mu);
    grant.refusal = std::move(refusal);
    grant.granted = grant.refusal.empty();
    state.grants.push_back(grant);
    if (!grant.granted) return refused;
    return jsonReply(json{{"access_token", state.issuedToken},
                          {"token_type", "Bearer"},
                          {"expires_in", state.issuedExpiresIn}});
  };
  if (!startsWithIgnoreCase(req.get_header_value("Content-Type"),
                            "application/x-www-form-urlencoded")) {
    return finish(
        "the body is not application/x-www-form-urlencoded",
        oauthError("invalid_request", "the body is not application/x-www-form-urlencoded"));
  }
  auto form = parseForm(req.body);
  if (!form)
    return finish("malformed form body", oauthError("invalid_request", "malformed form body"));
  const std::string* grantType = formField(*form, "grant_type");
  if (grantType == nullptr) {
    return finish("grant_type is missing", oauthError("invalid_request", "grant_type is missing"));
  }
  grant.grantType = *grantType;

  std::optional<ServiceAccountKey> key;
  std::optional<AuthorizedUser> user;
  {
    std::lock_guard lock(state.mu);
    key = state.serviceAccount;
    user = state.authorizedUser;
  }
  std::string refusal;
  if (*grantType == kJwtBearerGrant) {
    const std::string* assertion = formField(*form, "assertion");
    refusal = assertion == nullptr ? "assertion is missing"
                                   : checkAssertion(*assertion, key, state.tokenUrl, grant);
  } else if (*grantType == "refresh_token") {
    const std::string* clientId = formField(*form, "client_id");
    const std::string* secret = formField(*form, "client_secret");
    const std::string* refresh = formField(*form, "refresh_token");
    if (clientId != nullptr) grant.clientId = *clientId;
    if (!user)
      refusal = "no authorized user is registered";
    else if (clientId == nullptr || *clientId != user->clientId)
      refusal = "client_id does not match";
    else if (secret == nullptr || *secret != user->clientSecret)
      refusal = "client_secret does not match";
    else if (refresh == nullptr || *refresh != user->refreshToken)
      refusal = "refresh_token does not match";
  } else {
    return finish("unsupported grant_type",
                  oauthError("unsupported_grant_type", "unsupported grant_type"));
  }
  Reply refused = oauthError("invalid_grant", refusal);
  return finish(std::move(refusal), std::move(refused));
}

Reply Metadata(State& state, const httplib::Request& req, std::string_view rawPath) {
  if (req.get_header_value("Metadata-Flavor") != "Google") {
    return {403, "Missing required header: \"Metadata-Flavor\"", "text/plain"};
  }
  Reply reply;
  if (rawPath == kMetadataTokenPath && req.method == "GET") {
    std::lock_guard lock(state.mu);
    reply = jsonReply(json{{"access_token", state.issuedToken},
                           {"expires_in", state.issuedExpiresIn},
                           {"token_type", "Bearer"}});
  } else if ((rawPath == "/" || rawPath == "/computeMetadata/v1/") && req.method == "GET") {
    reply = {200, "", "text/plain"};
  } else {
    reply = {404, "not found", "text/plain"};
  }
  reply.headers.emplace_back("Metadata-Flavor", "Google");
  return reply;
}

}  // namespace internal

void Emulator::RequireBearerToken(std::string token) {
  std::lock_guard lock(state_->mu);
  state_->requiredToken = std::move(token);
}

void Emulator::SetIssuedToken(std::string accessToken, int expiresInSeconds) {
  std::lock_guard lock(state_->mu);
  state_->issuedToken = std::move(accessToken);
  state_->issuedExpiresIn = expiresInSeconds;
}

void Emulator::AcceptServiceAccount(ServiceAccountKey key) {
  std::lock_guard lock(state_->mu);
  state_->serviceAccount = std::move(key);
}

void Emulator::AcceptAuthorizedUser(AuthorizedUser user) {
  std::lock_guard lock(state_->mu);
  state_->authorizedUser = std::move(user);
}

std::vector<TokenGrant> Emulator::tokenGrants() const {
  std::lock_guard lock(state_->mu);
  return state_->grants;
}

}  // namespace emulator
