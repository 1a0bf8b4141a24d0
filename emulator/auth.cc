// The OAuth token endpoint (jwt-bearer, refresh_token and STS token-exchange
// grants), the IAM credentials generateAccessToken, the compute metadata
// server, which hand out a new random access token for each grant (or the
// one configured), and the access check that API calls make.
#include "emulator/emulator_internal.h"
#include "platform/openssl.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>

namespace emulator {

using internal::json;

namespace internal {

namespace {

constexpr const char* kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";
constexpr const char* kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr const char* kTokenExchangeGrant = "urn:ietf:params:oauth:grant-type:token-exchange";
constexpr const char* kAccessTokenType = "urn:ietf:params:oauth:token-type:access_token";
constexpr const char* kMetadataTokenPath =
    "/computeMetadata/v1/instance/service-accounts/default/token";

// Bounds on what grants leave behind, so that no caller can grow them without
// end; past them the oldest grant record goes, and an arbitrary token.
constexpr std::size_t kMaxGrantedTokens = 100000;
constexpr std::size_t kMaxGrantRecords = 10000;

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

// Whether `signature` is a valid RS256 signature of `signed` by the key.
Check verifyRs256(const std::string& publicKeyPem, std::string_view signedPart,
                  const std::string& signature) {
  ERR_clear_error();
  BioPtr bio(BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())));
  if (!bio) return std::unexpected("BIO_new_mem_buf: " + openSslErrors());
  PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return std::unexpected("the registered public key is unreadable: " + openSslErrors());
  if (!EVP_PKEY_is_a(key.get(), "RSA"))
    return std::unexpected("the registered public key is not an RSA key");
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return std::unexpected("EVP_DigestVerifyInit: " + openSslErrors());
  }
  int rc = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size());
  ERR_clear_error();
  if (rc != 1) return std::unexpected("the assertion's signature does not verify");
  return {};
}

std::optional<std::string> textMember(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A compact JWS taken apart: the decoded header and claims, and the signature.
struct Jws {
  std::string header, claims, signature;
  std::string_view signedPart;
  json h, c;
};

std::expected<Jws, std::string> parseJws(std::string_view text) {
  auto parts = split(text, '.');
  if (parts.size() != 3)
    return std::unexpected("the assertion is not a compact JWS (three dot-separated parts)");
  auto header = base64UrlDecode(parts[0]);
  auto claims = base64UrlDecode(parts[1]);
  auto signature = base64UrlDecode(parts[2]);
  if (!header || !claims || !signature)
    return std::unexpected("the assertion is not unpadded base64url");
  Jws jws{*header,
          *claims,
          *signature,
          text.substr(0, parts[0].size() + 1 + parts[1].size()),
          json::parse(*header, nullptr, false),
          json::parse(*claims, nullptr, false)};
  return jws;
}

// Checks a jwt-bearer assertion and fills the record; or says why it is refused.
// With a registered key every claim is held to what Google's endpoint wants;
// without one (and not strict) any well-formed RS256 assertion with an issuer
// passes, its signature unchecked, so a new key file works as it is.
Check checkAssertion(std::string_view assertion, const std::optional<ServiceAccountKey>& key,
                     bool strict, const std::string& defaultAudience, TokenGrant& grant) {
  auto parsed = parseJws(assertion);
  if (!parsed) return std::unexpected(parsed.error());
  const Jws& jws = *parsed;
  grant.jwtHeader = jws.header;
  grant.jwtClaims = jws.claims;
  if (!key) {
    if (strict) {
      return std::unexpected(
          "no service account is registered: start the emulator with --service-account-key "
          "FILE, or without --strict-credentials");
    }
    if (!jws.h.is_object() || !jws.c.is_object())
      return std::unexpected("the assertion's header or claims are not JSON objects");
    if (textMember(jws.h, "alg") != "RS256") return std::unexpected("header alg is not RS256");
    if (textMember(jws.c, "iss").value_or("").empty())
      return std::unexpected("claim iss is missing");
    return {};
  }
  Check verified = verifyRs256(key->publicKeyPem, jws.signedPart, jws.signature);
  grant.signatureValid = verified.has_value();
  if (!verified) return verified;

  const json& h = jws.h;
  const json& c = jws.c;
  if (!h.is_object() || !c.is_object())
    return std::unexpected("the assertion's header or claims are not JSON objects");
  if (textMember(h, "alg") != "RS256") return std::unexpected("header alg is not RS256");
  if (h.contains("typ") && textMember(h, "typ") != "JWT")
    return std::unexpected("header typ is not JWT");
  if (!key->privateKeyId.empty() && textMember(h, "kid") != key->privateKeyId) {
    return std::unexpected("header kid does not name the registered key");
  }
  if (textMember(c, "iss") != key->clientEmail)
    return std::unexpected("claim iss is not the service account's email");
  if (textMember(c, "scope") != kCloudPlatformScope)
    return std::unexpected("claim scope is not the cloud-platform scope");
  const std::string audience = key->audience.empty() ? defaultAudience : key->audience;
  if (textMember(c, "aud") != audience) return std::unexpected("claim aud is not the token URL");
  auto iat = c.find("iat");
  auto exp = c.find("exp");
  if (iat == c.end() || exp == c.end() || !iat->is_number_integer() || !exp->is_number_integer()) {
    return std::unexpected("claims iat and exp must be integers");
  }
  if (exp->get<std::int64_t>() - iat->get<std::int64_t>() != 3600)
    return std::unexpected("claim exp is not iat + 3600");
  return {};
}

// A service account's self-signed JWT used as the access token itself, as
// Google's libraries send one when no user scope is asked for: taken only
// from the registered account, its signature checked. Says why it is refused.
Check checkSelfSignedJwt(const State& state, std::string_view token) {
  auto parsed = parseJws(token);
  if (!parsed) return std::unexpected(parsed.error());
  const Jws& jws = *parsed;
  if (!jws.h.is_object() || !jws.c.is_object() || textMember(jws.h, "alg") != "RS256")
    return std::unexpected("not an RS256 JWT");
  auto iss = textMember(jws.c, "iss");
  if (!iss || iss->empty()) return std::unexpected("the JWT names no issuer");
  auto exp = jws.c.find("exp");
  if (exp == jws.c.end() || !exp->is_number_integer())
    return std::unexpected("the JWT has no expiry");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (exp->get<std::int64_t>() <= now) return std::unexpected("the JWT has expired");
  // Nothing vouches for the signature of an account that is not registered:
  // such a JWT could be made by anyone, so it is not taken.
  const bool registered = state.serviceAccount && state.serviceAccount->clientEmail == *iss;
  if (!registered) return std::unexpected("the JWT's issuer is not registered");
  if (!state.serviceAccount->privateKeyId.empty() &&
      textMember(jws.h, "kid") != state.serviceAccount->privateKeyId) {
    return std::unexpected("the JWT's kid does not name the registered key");
  }
  return verifyRs256(state.serviceAccount->publicKeyPem, jws.signedPart, jws.signature);
}

// Keeps what a token request saw and decided. Caller holds state.mu.
void recordGrant(State& state, TokenGrant grant) {
  if (state.grants.size() >= kMaxGrantRecords) state.grants.erase(state.grants.begin());
  state.grants.push_back(std::move(grant));
}

// The token a grant hands out, now taken by the API; nothing when no random
// token can be made. Caller holds state.mu.
std::optional<std::string> grantToken(State& state) {
  std::string token = state.issuedToken;
  if (token.empty()) {
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
      // No randomness at all: refuse to hand out a token that can be guessed.
      ERR_clear_error();
      return std::nullopt;
    }
    token = "emu." + base64UrlEncode({reinterpret_cast<const char*>(bytes), sizeof bytes});
  }
  if (state.grantedTokens.size() >= kMaxGrantedTokens)
    state.grantedTokens.erase(state.grantedTokens.begin());
  state.grantedTokens.insert(token);
  return token;
}

// The client id and secret of an "Authorization: Basic" value, as an
// external_account_authorized_user login sends them; nothing when the value
// is not Basic or does not decode to "id:secret".
std::optional<std::pair<std::string, std::string>> basicCredentials(std::string_view value) {
  if (!startsWithIgnoreCase(value, "Basic ")) return std::nullopt;
  std::string text(value.substr(6));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  auto decoded = base64UrlDecode(text);
  if (!decoded) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

Reply unauthenticated(std::string_view message) {
  Reply r = errorReply(401, message, "UNAUTHENTICATED", "ACCESS_TOKEN_TYPE_UNSUPPORTED");
  r.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"emulator\", error=\"invalid_token\"");
  return r;
}

std::string expireTime(int seconds) {
  return rfc3339(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
}

}  // namespace

Reply Token(State& state, const httplib::Request& req) {
  TokenGrant grant;
  bool exchange = false;
  auto finish = [&](std::string refusal, Reply refused) {
    std::lock_guard lock(state.mu);
    grant.refusal = std::move(refusal);
    grant.granted = grant.refusal.empty();
    recordGrant(state, grant);
    if (!grant.granted) return refused;
    std::optional<std::string> token = grantToken(state);
    if (!token) return errorReply(500, "no random token could be made");
    json answer = {
        {"access_token", *token}, {"token_type", "Bearer"}, {"expires_in", state.issuedExpiresIn}};
    if (exchange) answer["issued_token_type"] = kAccessTokenType;
    return jsonReply(answer);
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
  bool strict = false;
  {
    std::lock_guard lock(state.mu);
    key = state.serviceAccount;
    user = state.authorizedUser;
    strict = state.strictCredentials;
  }
  std::string refusal;
  if (*grantType == kJwtBearerGrant) {
    const std::string* assertion = formField(*form, "assertion");
    if (assertion == nullptr) {
      refusal = "assertion is missing";
    } else if (Check checked = checkAssertion(*assertion, key, strict, state.tokenUrl, grant);
               !checked) {
      refusal = checked.error();
    }
  } else if (*grantType == "refresh_token") {
    // An authorized_user login sends its client in the body, an
    // external_account_authorized_user login as HTTP Basic; both pass by
    // the same rules.
    const std::string* clientId = formField(*form, "client_id");
    const std::string* secret = formField(*form, "client_secret");
    const std::string* refresh = formField(*form, "refresh_token");
    std::optional<std::pair<std::string, std::string>> basic;
    if (const std::string authorization = req.get_header_value("Authorization");
        !authorization.empty()) {
      basic = basicCredentials(authorization);
      if (!basic) {
        return finish("the Authorization header is not HTTP Basic client authentication",
                      oauthError("invalid_client", "the Authorization header is not HTTP Basic"));
      }
      if (clientId != nullptr || secret != nullptr) {
        return finish("the client authenticates twice",
                      oauthError("invalid_request",
                                 "the client is given both as HTTP Basic and in the body"));
      }
      clientId = &basic->first;
      secret = &basic->second;
    }
    if (clientId != nullptr) grant.clientId = *clientId;
    if (!user) {
      // Any well-formed login passes until one is registered.
      if (strict)
        refusal =
            "no authorized user is registered: start the emulator with --authorized-user FILE, "
            "or without --strict-credentials";
      else if (clientId == nullptr || clientId->empty())
        refusal = "client_id is missing";
      else if (refresh == nullptr || refresh->empty())
        refusal = "refresh_token is missing";
    } else if (clientId == nullptr || *clientId != user->clientId) {
      refusal = "client_id does not match";
    } else if (secret == nullptr || *secret != user->clientSecret) {
      refusal = "client_secret does not match";
    } else if (refresh == nullptr || *refresh != user->refreshToken) {
      refusal = "refresh_token does not match";
    }
  } else if (*grantType == kTokenExchangeGrant) {
    // A workload or workforce identity federation exchange, as Google's STS
    // answers it. Nothing can be registered for it, so strict refuses it.
    const std::string* subject = formField(*form, "subject_token");
    const std::string* subjectType = formField(*form, "subject_token_type");
    const std::string* requested = formField(*form, "requested_token_type");
    if (strict)
      refusal = "token exchange is not accepted with --strict-credentials";
    else if (subject == nullptr || subject->empty())
      refusal = "subject_token is missing";
    else if (subjectType == nullptr || subjectType->empty())
      refusal = "subject_token_type is missing";
    else if (requested != nullptr && *requested != kAccessTokenType)
      refusal = "requested_token_type is not " + std::string(kAccessTokenType);
    exchange = true;
  } else {
    return finish("unsupported grant_type",
                  oauthError("unsupported_grant_type", "unsupported grant_type"));
  }
  Reply refused = oauthError("invalid_grant", refusal);
  return finish(std::move(refusal), std::move(refused));
}

Reply GenerateAccessToken(State& state, const httplib::Request& req, std::string_view rawPath) {
  constexpr std::string_view kVerb = ":generateAccessToken";
  if (req.method != "POST" || !rawPath.ends_with(kVerb)) {
    return errorReply(404,
                      "no such method or resource: " + req.method + " " + std::string(rawPath));
  }
  std::lock_guard lock(state.mu);
  // The caller's own token must pass as an API call's would; with no check
  // configured it must at least be there.
  std::string auth = req.get_header_value("Authorization");
  if (auth.empty()) {
    return errorReply(401, "the request carries no OAuth 2 access token", "UNAUTHENTICATED",
                      "CREDENTIALS_MISSING");
  }
  if (auto refused = CheckAccess(state, auth)) return *refused;
  json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
  if (!body.is_object()) return errorReply(400, "invalid JSON payload");
  auto scope = body.find("scope");
  if (scope == body.end() || !scope->is_array() || scope->empty() ||
      !std::all_of(scope->begin(), scope->end(), [](const json& s) { return s.is_string(); })) {
    return invalidArgument("scope", "scope must name at least one OAuth scope");
  }
  int lifetime = 3600;
  if (auto given = textMember(body, "lifetime")) {
    std::string_view text = *given;
    int seconds = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || ptr == text.data() ||
        std::string_view(ptr, text.data() + text.size()) != "s" || seconds <= 0 ||
        seconds > 43200) {
      return invalidArgument("lifetime", "lifetime must be a duration such as \"3600s\"");
    }
    lifetime = seconds;
  }
  TokenGrant grant;
  grant.grantType = "generateAccessToken";
  grant.granted = true;
  recordGrant(state, std::move(grant));
  std::optional<std::string> token = grantToken(state);
  if (!token) return errorReply(500, "no random token could be made");
  return jsonReply(json{{"accessToken", *token}, {"expireTime", expireTime(lifetime)}});
}

std::optional<Reply> CheckAccess(const State& state, std::string_view authorization) {
  if (state.requiredToken.empty() && !state.strictCredentials) return std::nullopt;
  // Say what was wrong, never what was sent.
  if (authorization.empty()) {
    return errorReply(401, "the request carries no OAuth 2 access token", "UNAUTHENTICATED",
                      "CREDENTIALS_MISSING");
  }
  if (!startsWithIgnoreCase(authorization, "Bearer ")) {
    return unauthenticated("the request's access token is not valid");
  }
  std::string_view token = authorization.substr(7);
  if (!token.empty() && (token == state.requiredToken || state.grantedTokens.contains(token)))
    return std::nullopt;
  // Only a JWT is worth a closer look; any other token is simply unknown.
  if (std::count(token.begin(), token.end(), '.') == 2 &&
      checkSelfSignedJwt(state, token).has_value())
    return std::nullopt;
  return unauthenticated("the request's access token is not valid");
}

std::optional<Reply> CheckProject(const State& state, std::string_view project,
                                  std::string_view permission) {
  if (ValidProjectId(project) && (state.projects.empty() || state.projects.contains(project)))
    return std::nullopt;
  return errorReply(403,
                    "Permission '" + std::string(permission) + "' denied on resource '//" +
                        "cloudbuild.googleapis.com/projects/" + std::string(project) +
                        "' (or it may not exist).",
                    "PERMISSION_DENIED", "IAM_PERMISSION_DENIED");
}

Reply Metadata(State& state, const httplib::Request& req, std::string_view rawPath) {
  if (req.get_header_value("Metadata-Flavor") != "Google") {
    return {403, "Missing required header: \"Metadata-Flavor\"", "text/plain"};
  }
  Reply reply;
  if (rawPath == kMetadataTokenPath && req.method == "GET") {
    std::lock_guard lock(state.mu);
    // Anyone who can reach it may ask: under strict credentials it grants
    // nothing unless allowed on its own.
    if (state.strictCredentials && !state.metadataTokenUnderStrict) {
      reply = {403,
               "the metadata server grants no token with --strict-credentials; start the "
               "emulator with --allow-metadata-token to let it",
               "text/plain"};
    } else {
      std::optional<std::string> token = grantToken(state);
      reply = !token ? Reply{500, "no random token could be made", "text/plain"}
                     : jsonReply(json{{"access_token", *token},
                                      {"expires_in", state.issuedExpiresIn},
                                      {"token_type", "Bearer"}});
    }
  } else if ((rawPath == "/" || rawPath == "/computeMetadata/v1/") && req.method == "GET") {
    reply = {200, "", "text/plain"};
  } else {
    reply = {404, "not found", "text/plain"};
  }
  reply.headers.emplace_back("Metadata-Flavor", "Google");
  return reply;
}

}  // namespace internal

namespace {

std::expected<json, std::string> credentialsFile(std::string_view text, const char* type) {
  json file = json::parse(text, nullptr, false);
  if (!file.is_object()) return std::unexpected("not a JSON object");
  if (internal::textMember(file, "type") != type)
    return std::unexpected(std::string("\"type\" is not \"") + type + "\"");
  return file;
}

}  // namespace

std::expected<ServiceAccountKey, std::string> ServiceAccountFromKeyFile(
    std::string_view keyFileJson) {
  auto file = credentialsFile(keyFileJson, "service_account");
  if (!file) return std::unexpected(file.error());
  auto email = internal::textMember(*file, "client_email");
  auto privateKey = internal::textMember(*file, "private_key");
  if (!email || email->empty() || !privateKey)
    return std::unexpected("\"client_email\" and \"private_key\" are required");
  ERR_clear_error();
  platform::BioPtr in(BIO_new_mem_buf(privateKey->data(), static_cast<int>(privateKey->size())));
  platform::PkeyPtr pkey(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr)
                            : nullptr);
  // OpenSSL's reasons name no key material, but a PEM that is not a key is
  // simply refused: nothing of it goes into the message.
  ERR_clear_error();
  if (!pkey || !EVP_PKEY_is_a(pkey.get(), "RSA"))
    return std::unexpected("\"private_key\" is not a PEM RSA private key");
  platform::BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PUBKEY(out.get(), pkey.get()) != 1)
    return std::unexpected("cannot derive the public key: " + internal::openSslErrors());
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  if (size <= 0)
    return std::unexpected("cannot derive the public key: " + internal::openSslErrors());
  ServiceAccountKey key;
  key.clientEmail = *email;
  key.privateKeyId = internal::textMember(*file, "private_key_id").value_or("");
  key.publicKeyPem.assign(data, static_cast<std::size_t>(size));
  key.audience = internal::textMember(*file, "token_uri").value_or("");
  return key;
}

std::expected<AuthorizedUser, std::string> AuthorizedUserFromFile(std::string_view fileJson) {
  // A workforce login holds the same three members; only how its client
  // authenticates differs, which the token endpoint takes either way.
  auto file = credentialsFile(fileJson, "authorized_user");
  if (!file) file = credentialsFile(fileJson, "external_account_authorized_user");
  if (!file) {
    if (file.error().starts_with("\"type\""))
      return std::unexpected(
          "\"type\" is neither \"authorized_user\" nor \"external_account_authorized_user\"");
    return std::unexpected(file.error());
  }
  auto clientId = internal::textMember(*file, "client_id");
  auto secret = internal::textMember(*file, "client_secret");
  auto refresh = internal::textMember(*file, "refresh_token");
  if (!clientId || clientId->empty() || !refresh || refresh->empty())
    return std::unexpected("\"client_id\" and \"refresh_token\" are required");
  return AuthorizedUser{*clientId, secret.value_or(""), *refresh};
}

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

void Emulator::SetStrictCredentials(bool strict) {
  std::lock_guard lock(state_->mu);
  state_->strictCredentials = strict;
}

void Emulator::AllowMetadataToken(bool allow) {
  std::lock_guard lock(state_->mu);
  state_->metadataTokenUnderStrict = allow;
}

void Emulator::ServeProjectsOnly(std::vector<std::string> projects) {
  std::lock_guard lock(state_->mu);
  state_->projects = {projects.begin(), projects.end()};
}

std::vector<TokenGrant> Emulator::tokenGrants() const {
  std::lock_guard lock(state_->mu);
  return state_->grants;
}

}  // namespace emulator
