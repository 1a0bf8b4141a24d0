// Service account keys: a JWT signed with the account's RSA key, exchanged at
// the token endpoint for an access token (RFC 7523).
#include "platform/auth_internal.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <climits>
#include <cstdio>

namespace platform::internal {
namespace {

using nlohmann::json;

// One deleter with an overload per OpenSSL type serves all three pointer aliases, so every early
// return below releases what was allocated so far.
struct OpenSslFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslFree>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree>;

// "<step> failed (<reasons>)", emptying OpenSSL's error queue. Only the
// reason strings are kept: the queue's extra data could describe the input.
Error openSslError(std::string_view step) {
  std::string reasons;
  // ERR_get_error removes and returns the oldest entry, and 0 once the queue is empty, so reasons
  // appear in the order they were raised, as in "step failed (first; second)".
  while (unsigned long code = ERR_get_error()) {
    if (!reasons.empty()) reasons += "; ";
    if (const char* reason = ERR_reason_error_string(code)) {
      reasons += reason;
    } else {
      // Large enough for a 64-bit code: 6 characters of "error ", up to 16 hex digits and the
      // terminator make 23.
      char hex[32];
      std::snprintf(hex, sizeof hex, "error %lx", code);
      reasons += hex;
    }
  }
  std::string message = std::string(step) + " failed";
  if (!reasons.empty()) message += " (" + reasons + ")";
  return Error(std::move(message));
}

// An encrypted key has no passphrase here; fail instead of prompting.
int noPassphrase(char*, int, int, void*) { return -1; }

// A PEM private key, PKCS#8 or PKCS#1, that can sign RS256.
Result<PkeyPtr> loadRsaKey(const std::string& pem) {
  // BIO_new_mem_buf takes an int length and treats a negative one as "use strlen", so a larger
  // size must not reach the cast below.
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) return Error("the key is too large");
  // Drops entries left by earlier OpenSSL calls, so that an error reported from here lists only
  // this load's reasons.
  ERR_clear_error();
  // The BIO reads the caller's bytes in place without copying them, so pem has to outlive it.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return openSslError("BIO_new_mem_buf");
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  if (!key) return openSslError("reading the PEM private key");
  // Decoders that were tried and did not match leave entries behind even on
  // success; later OpenSSL users (TLS in libcurl) should not find them.
  ERR_clear_error();
  // PEM can equally hold other kinds of key, such as EC, which load without error but cannot
  // produce an RS256 signature.
  if (!EVP_PKEY_is_a(key.get(), "RSA")) return Error("the key is not an RSA key");
  return key;
}

// Turns each 3 bytes into 4 characters; a tail of 1 byte gives 2 and a tail of 2 gives 3, with no
// padding. "f" becomes "Zg" and "fo" becomes "Zm8". The reserved size is the padded length, an
// upper bound.
std::string base64Url(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended where char is
  // signed, which would overwrite the neighbouring bits.
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(data[at]); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned bits = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(bits >> shift) & 63];
  }
  if (std::size_t rest = data.size() - i; rest > 0) {
    // The second byte is read only when it exists; otherwise its bits stay zero.
    unsigned bits = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0u);
    out += kAlphabet[(bits >> 18) & 63];
    out += kAlphabet[(bits >> 12) & 63];
    if (rest == 2) out += kAlphabet[(bits >> 6) & 63];
  }
  return out;
}

// Returns the raw signature bytes, which Assertion() then encodes. EVP_DigestSign runs twice: with
// a null buffer it only reports the size needed, then it signs into a buffer of that size.
Result<std::string> signSha256(EVP_PKEY* key, std::string_view data) {
  ERR_clear_error();
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return openSslError("EVP_MD_CTX_new");
  // No padding mode is set, so an RSA key gets OpenSSL's default, PKCS#1 v1.5, which is the one
  // RS256 requires.
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return openSslError("EVP_DigestSignInit");
  }
  auto input = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t length = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &length, input, data.size()) != 1) {
    return openSslError("EVP_DigestSign");
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, input,
                     data.size()) != 1) {
    return openSslError("EVP_DigestSign");
  }
  // The second call stores the number of bytes really written, which may be below the reported
  // maximum.
  signature.resize(length);
  return signature;
}

// Owns the parsed key for its whole life and builds a new assertion for each Fetch(), which the
// inherited Token() calls only when the cached token is missing or about to expire.
class ServiceAccount final : public CachingTokenSource {
 public:
  ServiceAccount(std::string email, std::string keyId, std::string tokenUri, PkeyPtr key,
                 SystemNow now)
      : CachingTokenSource(std::move(now)),
        email_(std::move(email)),
        keyId_(std::move(keyId)),
        tokenUri_(std::move(tokenUri)),
        key_(std::move(key)) {}

 protected:
  Result<FetchedToken> Fetch(HttpClient& http, const Context& ctx) override {
    auto assertion = Assertion();
    if (!assertion) {
      // Uses the same opening words as RequestToken's errors, so a local signing failure reads
      // like a failed exchange.
      return Error::Wrap("token request to " + tokenUri_ + " failed",
                         Error::Wrap("signing the assertion", std::move(assertion).error()));
    }
    TokenRequest request;
    request.http.method = "POST";
    request.http.url = tokenUri_;
    request.http.contentType = "application/x-www-form-urlencoded";
    request.http.body = FormEncode(
        {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", *assertion}});
    // Whoever holds the assertion can trade it for a token until it expires, so it is scrubbed
    // from errors. The private key is never part of the request.
    request.secrets = {*assertion};
    return RequestToken(http, ctx, request);
  }

 private:
  // header.claims.signature, each part base64url without padding.
  Result<std::string> Assertion() const {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    // JWT times are whole seconds since the epoch. With issuedAt 1000, "exp" below is 4600, one
    // hour later.
    const long long issuedAt = duration_cast<seconds>(Now().time_since_epoch()).count();
    const json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", keyId_}};
    // "aud" has to name the endpoint that receives the assertion, so it comes from the same
    // tokenUri_ that Fetch() posts to.
    const json claims = {{"iss", email_},
                         {"scope", kCloudPlatformScope},
                         {"aud", tokenUri_},
                         {"iat", issuedAt},
                         {"exp", issuedAt + 3600}};
    auto dump = [](const json& value) {
      // Compact output. With the replace handler, invalid UTF-8 in the email or key id becomes
      // U+FFFD; the default handler would throw.
      return value.dump(-1, ' ', false, json::error_handler_t::replace);
    };
    // The signature covers these exact characters, so the same string is reused in the result
    // instead of serializing the JSON again.
    std::string signingInput = base64Url(dump(header)) + "." + base64Url(dump(claims));
    auto signature = signSha256(key_.get(), signingInput);
    if (!signature) return signature;
    return signingInput + "." + base64Url(*signature);
  }

  std::string email_;
  std::string keyId_;
  std::string tokenUri_;
  PkeyPtr key_;
};

}  // namespace

// Checks the fields in order and returns the first problem. Only "token_uri" may be absent; it
// then falls back to kDefaultTokenUri.
Result<std::unique_ptr<TokenSource>> NewServiceAccountSource(const CredentialFile& file) {
  auto email = file.Required("client_email");
  if (!email) return std::move(email).error();
  auto pem = file.Required("private_key");
  if (!pem) return std::move(pem).error();
  auto keyId = file.Required("private_key_id");
  if (!keyId) return std::move(keyId).error();
  auto tokenUri = file.TokenUri("token_uri", kDefaultTokenUri);
  if (!tokenUri) return std::move(tokenUri).error();
  // Loaded now, so a broken key fails at start-up rather than at the first request.
  auto key = loadRsaKey(*pem);
  if (!key) {
    // The appended text is either a fixed sentence or OpenSSL's reasons, so the message does not
    // quote the key.
    return file.Problem("\"private_key\" does not load: " + key.error().message());
  }
  return std::make_unique<ServiceAccount>(std::move(*email), std::move(*keyId),
                                          std::move(*tokenUri), std::move(*key),
                                          file.options().now);
}

}  // namespace platform::internal
