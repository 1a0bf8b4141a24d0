#include "emulator/emulator.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <variant>

namespace emulator {

using nlohmann::json;

namespace {

constexpr const char* kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";
constexpr const char* kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr const char* kMetadataTokenPath =
    "/computeMetadata/v1/instance/service-accounts/default/token";
// Page tokens are this prefix plus a decimal offset, written by nextToken and read back by
// readPaging; both must agree on it.
constexpr std::string_view kTokenPrefix = "offset-";

// --- small text helpers -----------------------------------------------------

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because string views carry no terminator: strncasecmp is then
  // bounded by a length that holds for both.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Empty parts are kept, so "a//b" gives "a", "", "b" and an empty text gives one empty part;
// callers count parts and rely on this. The views point into the caller's text, which must outlive
// them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(sep);
    // When no separator is left, the position is npos and substr takes the whole rest as the last
    // part.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Returns -1 for a character that is not a hex digit, which percentDecode tests for.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Path segments are decoded with kLiteral, where "+" is an ordinary character; query strings and
// form bodies use kSpace.
enum class Plus { kLiteral, kSpace };

// Strict percent-decoding: a "%" not followed by two hex digits is refused.
// In form encoding (query strings, form bodies) "+" stands for a space.
std::optional<std::string> percentDecode(std::string_view text, Plus plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: for "%41" at position 0 the test is 2 >= 3 and
      // decoding goes on, while "%4" gives 2 >= 2 and is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // The two digits make one byte: "%2F" gives 2 * 16 + 15 = 47, a slash. The byte is not
      // checked to be part of valid UTF-8.
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own increment then steps past the last of them.
      i += 2;
    } else if (c == '+' && plus == Plus::kSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

using FormFields = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded; a malformed escape fails the whole text.
std::optional<FormFields> parseForm(std::string_view text) {
  FormFields fields;
  // No text means no fields, which is a success and differs from the nullopt of a malformed text.
  if (text.empty()) return fields;
  for (std::string_view pair : split(text, '&')) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // The cut is at the first "=", so "a=b=c" has the value "b=c". Without an "=" the whole pair
    // is the key and the value is empty. Decoding comes after the cut, so an escaped "&" or "="
    // stays inside its field.
    auto key = percentDecode(pair.substr(0, eq), Plus::kSpace);
    auto value =
        percentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), Plus::kSpace);
    if (!key || !value) return std::nullopt;
    fields.emplace_back(std::move(*key), std::move(*value));
  }
  return fields;
}

// The first of several fields with the same name wins. The pointer leads into the given list and
// is good only while that list lives unchanged.
const std::string* formField(const FormFields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not expanded again. The searched text must not be empty, since an empty one is found at
  // every position.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string rfc3339Now() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  // Uses gmtime_r because several server threads may format a time at once, and gmtime shares one
  // static buffer.
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return stamp;
}

// Gives the status word that goes with an HTTP code in an error body. Codes without a case of
// their own become "OK" in the 2xx range and "INTERNAL" elsewhere, so 500 gives "INTERNAL".
const char* statusName(int httpStatus) {
  switch (httpStatus) {
    case 400:
      return "INVALID_ARGUMENT";
    case 401:
      return "UNAUTHENTICATED";
    case 403:
      return "PERMISSION_DENIED";
    case 404:
      return "NOT_FOUND";
    case 409:
      return "ALREADY_EXISTS";
    case 412:
      return "FAILED_PRECONDITION";
    case 429:
      return "RESOURCE_EXHAUSTED";
    case 499:
      return "CANCELLED";
    case 501:
      return "UNIMPLEMENTED";
    case 503:
      return "UNAVAILABLE";
    case 504:
      return "DEADLINE_EXCEEDED";
    default:
      return httpStatus >= 200 && httpStatus < 300 ? "OK" : "INTERNAL";
  }
}

// Writes compact JSON. Invalid UTF-8 is replaced instead of throwing, which matters because
// percent-decoded bytes from a request can end up in messages and names.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// --- resource names -----------------------------------------------------------

struct ConnectionName {
  std::string project, location, id;
  std::string Parent() const { return "projects/" + project + "/locations/" + location; }
  std::string Full() const { return Parent() + "/connections/" + id; }
};

std::optional<ConnectionName> parseConnectionName(std::string_view name) {
  auto parts = split(name, '/');
  // The name must have exactly six parts with the fixed words in places 0, 2 and 4. The text is
  // taken as it stands: nothing is percent-decoded and the id's characters are not checked.
  if (parts.size() != 6 || parts[0] != "projects" || parts[2] != "locations" ||
      parts[4] != "connections" || parts[1].empty() || parts[3].empty() || parts[5].empty()) {
    return std::nullopt;
  }
  return ConnectionName{std::string(parts[1]), std::string(parts[3]), std::string(parts[5])};
}

// Connection ids as the service documents them: letters, digits and
// -._~%!$&'()*+,;=@ ; we also bound the length.
bool validConnectionId(std::string_view id) {
  // Neither "/" nor ":" is in the set, so an id accepted here cannot be mistaken for a further
  // path segment or for the start of a verb. The set does hold "%", which a client has to send as
  // "%25" in a path.
  static constexpr std::string_view kPunct = "-._~%!$&'()*+,;=@";
  if (id.empty() || id.size() > 63) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kPunct.find(c) != std::string_view::npos;
  });
}

bool validSecretVersion(std::string_view name) {
  // Only the shape is checked, so "projects/p/secrets/s/versions/latest" passes just as a numbered
  // version does.
  auto parts = split(name, '/');
  return parts.size() == 6 && parts[0] == "projects" && parts[2] == "secrets" &&
         parts[4] == "versions" && !parts[1].empty() && !parts[3].empty() && !parts[5].empty();
}

// --- answers ------------------------------------------------------------------

struct Reply {
  Reply() = default;
  Reply(int s, std::string b, std::string type = "application/json")
      : status(s), body(std::move(b)), contentType(std::move(type)) {}

  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply errorReply(int status, std::string_view message) {
  return {status, ErrorBody(status, message)};
}

Reply jsonReply(const json& j) { return {200, dump(j)}; }

// The token endpoint's errors are flat, with "error" as a string, unlike the nested object that
// ErrorBody makes for the API. The status is 400 for every refusal built here.
Reply oauthError(std::string_view error, std::string_view description) {
  return {400, dump(json{{"error", error}, {"error_description", description}})};
}

// --- connection bodies ----------------------------------------------------------

// Checks a member's JSON kind; the message names the member the way the
// service's own refusals do.
std::optional<std::string> checkKind(const json& object, const char* key, json::value_t kind,
                                     const std::string& where) {
  auto it = object.find(key);
  // A missing or null member passes, so a caller that requires the member has to test for it
  // separately. Otherwise the kind must match exactly.
  if (it == object.end() || it->is_null() || it->type() == kind) return std::nullopt;
  return "invalid value at '" + where + "." + key + "'";
}

std::optional<std::string> checkUnknown(const json& object,
                                        std::initializer_list<std::string_view> known,
                                        const std::string& where) {
  // Stops at the first member that is not in the list and names it. Callers make sure beforehand
  // that the value is an object.
  for (const auto& [key, value] : object.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      return "unknown field \"" + key + "\" in '" + where + "'";
    }
  }
  return std::nullopt;
}

std::optional<std::string> checkCredential(const json& gitlab, const char* key) {
  // The lookups use the JSON spelling in lowerCamelCase, while the messages name the fields in
  // snake_case.
  const std::string where = std::string("connection.gitlab_config.") + key;
  auto it = gitlab.find(key);
  if (it == gitlab.end() || it->is_null()) return "'" + where + "' is required";
  if (!it->is_object()) return "invalid value at '" + where + "'";
  if (auto bad = checkUnknown(*it, {"username", "userTokenSecretVersion"}, where)) return bad;
  if (auto bad = checkKind(*it, "username", json::value_t::string, where)) return bad;
  auto version = it->find("userTokenSecretVersion");
  // The kind is tested before get_ref, which throws when the value is not a string. Missing, null,
  // non-string and empty all give the same "is required" message.
  if (version == it->end() || !version->is_string() ||
      version->get_ref<const std::string&>().empty()) {
    return "'" + where + ".user_token_secret_version' is required";
  }
  if (!validSecretVersion(version->get_ref<const std::string&>())) {
    return "'" + where + ".user_token_secret_version' is not a secret version resource name";
  }
  return std::nullopt;
}

// Refuses what the service would refuse in a create body: unknown members,
// wrong kinds, two provider settings, incomplete GitLab settings.
std::optional<std::string> checkConnectionBody(const json& body) {
  // This has to come first: the steps below look members up by key, and a constant JSON value that
  // is not an object throws on such access.
  if (!body.is_object()) return "the connection is not a JSON object";
  if (auto bad = checkUnknown(
          body,
          {"name", "createTime", "updateTime", "githubConfig", "githubEnterpriseConfig",
           "gitlabConfig", "bitbucketDataCenterConfig", "bitbucketCloudConfig", "installationState",
           "disabled", "reconciling", "annotations", "etag", "uid"},
          "connection")) {
    return bad;
  }
  if (auto bad = checkKind(body, "name", json::value_t::string, "connection")) return bad;
  if (auto bad = checkKind(body, "disabled", json::value_t::boolean, "connection")) return bad;
  if (auto bad = checkKind(body, "annotations", json::value_t::object, "connection")) return bad;
  if (auto it = body.find("annotations"); it != body.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) {
      // checkKind only saw that annotations is an object; its values need this separate look,
      // since each must be a string.
      if (!value.is_string()) return "annotation \"" + key + "\" is not a string";
    }
  }
  int providers = 0;
  for (const char* key : {"githubConfig", "githubEnterpriseConfig", "gitlabConfig",
                          "bitbucketDataCenterConfig", "bitbucketCloudConfig"}) {
    if (auto bad = checkKind(body, key, json::value_t::object, "connection")) return bad;
    // contains() has to precede the subscript, because reading a missing key of a constant JSON
    // object is undefined. A null setting does not count, so a githubConfig beside a null
    // gitlabConfig makes one provider.
    if (body.contains(key) && !body[key].is_null()) ++providers;
  }
  // No provider at all is accepted here; the create call in Api then adds an empty githubConfig.
  if (providers > 1) return "a connection takes the settings of one provider only";

  if (auto it = body.find("githubConfig"); it != body.end() && it->is_object()) {
    if (auto bad = checkUnknown(*it, {"appInstallationId", "authorizerCredential"},
                                "connection.github_config")) {
      return bad;
    }
    // The id may come as a JSON integer or as a string of decimal digits. The parsed value is only
    // a test and is dropped; normaliseConnection does the rewriting later.
    if (auto id = it->find("appInstallationId"); id != it->end() && !id->is_null()) {
      std::int64_t value = 0;
      bool ok = id->is_number_integer();
      if (id->is_string()) {
        const std::string& s = id->get_ref<const std::string&>();
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
        // The parse must use up the whole string: "12x" stops at the "x" and is refused, and a
        // number too large for 64 bits fails with a range error.
        ok = !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
      }
      if (!ok) return "invalid value at 'connection.github_config.app_installation_id'";
    }
  }
  if (auto it = body.find("gitlabConfig"); it != body.end() && it->is_object()) {
    const json& gitlab = *it;
    const std::string where = "connection.gitlab_config";
    if (auto bad = checkUnknown(
            gitlab,
            {"hostUri", "webhookSecretSecretVersion", "readAuthorizerCredential",
             "authorizerCredential", "serviceDirectoryConfig", "sslCa", "serverVersion"},
            where)) {
      return bad;
    }
    if (auto bad = checkKind(gitlab, "hostUri", json::value_t::string, where)) return bad;
    auto webhook = gitlab.find("webhookSecretSecretVersion");
    // Unlike hostUri, which may be left out, the webhook secret is required, and it must have the
    // shape of a secret version name.
    if (webhook == gitlab.end() || !webhook->is_string() ||
        webhook->get_ref<const std::string&>().empty()) {
      return "'" + where + ".webhook_secret_secret_version' is required";
    }
    if (!validSecretVersion(webhook->get_ref<const std::string&>())) {
      return "'" + where + ".webhook_secret_secret_version' is not a secret version resource name";
    }
    // Both credentials are required. The read credential is checked first, so its message is the
    // one returned when both are wrong.
    if (auto bad = checkCredential(gitlab, "readAuthorizerCredential")) return bad;
    if (auto bad = checkCredential(gitlab, "authorizerCredential")) return bad;
  }
  return std::nullopt;
}

// int64 fields travel as decimal strings in Google's JSON.
void normaliseConnection(json& connection) {
  // Only an integer is rewritten: 123 becomes "123", and a string is left alone, so a second run
  // changes nothing. Api and Store both call this before they keep a resource, so later reads show
  // the string form.
  if (auto gh = connection.find("githubConfig"); gh != connection.end() && gh->is_object()) {
    if (auto id = gh->find("appInstallationId"); id != gh->end() && id->is_number_integer()) {
      *id = std::to_string(id->get<std::int64_t>());
    }
  }
}

// --- JWT checks -----------------------------------------------------------------

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

// One deleter serves the three OpenSSL types through overloads. A unique_ptr calls it only for a
// non-null pointer, so an early return in verifyRs256 frees just what was made.
struct OpenSslFree {
  void operator()(BIO* b) const { BIO_free(b); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using BioPtr = std::unique_ptr<BIO, OpenSslFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslFree>;

// base64url without padding, as JWS requires; anything else is refused.
std::optional<std::string> base64UrlDecode(std::string_view text) {
  // Four characters carry three bytes. A single left-over character holds only 6 bits, too few for
  // a byte, so such a length cannot be right.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-')
      v = 62;
    else if (c == '_')
      v = 63;
    else
      return std::nullopt;
    // Each character adds 6 bits and a byte is taken off the top once 8 are there. For "TQ" the
    // values are 19 and 16, so acc is 19 * 64 + 16 = 1232 with 12 bits, and 1232 >> 4 = 77, the
    // letter "M". Older bits pushed out at the top have already been written.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Left-over bits, 4 or 2 of them when the length is not a multiple of four, are dropped without
  // being looked at.
  return out;
}

// Drains OpenSSL's error queue into one line.
std::string openSslErrors() {
  std::string text;
  // Each call removes the oldest entry of this thread's queue and returns 0 when it is empty, so
  // the text runs from oldest to newest and the queue ends up empty.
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
  // The error queue belongs to the thread, and server threads are reused. Without this, entries
  // from earlier work could show up in the messages below.
  ERR_clear_error();
  // The BIO reads straight from the string's memory and makes no copy, so publicKeyPem must stay
  // alive and unchanged while it is in use.
  BioPtr bio(BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())));
  if (!bio) return "BIO_new_mem_buf: " + openSslErrors();
  // Expects a "BEGIN PUBLIC KEY" block; a certificate or a private key in PEM form is not read
  // here.
  PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return "the registered public key is unreadable: " + openSslErrors();
  // RS256 means an RSA key. Another kind, such as an elliptic curve key, could pass the setup
  // below and then be checked by a different algorithm.
  if (!EVP_PKEY_is_a(key.get(), "RSA")) return "the registered public key is not an RSA key";
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // With SHA-256 and an RSA key, OpenSSL's default padding is PKCS #1 v1.5, which together make
  // RS256. The null check comes first, so the init call does not get a null context.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return "EVP_DigestVerifyInit: " + openSslErrors();
  }
  // The result is 1 for a match, 0 for a mismatch and may be negative for other failures, so only
  // a comparison with 1 is right; a plain truth test would take an error for success.
  int rc = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size());
  // A mismatch leaves entries in the queue. They are removed because later TLS calls on the same
  // thread consult that queue when they work out their own result.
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
  // The decoded header and claims are put in the record before any check of them, so a refused
  // assertion can still be inspected through tokenGrants().
  grant.jwtHeader = *header;
  grant.jwtClaims = *claims;
  if (!key) return "no service account is registered";
  // The signature covers the first two parts as sent, with the dot between them and not decoded.
  // For parts of 4 and 2 characters that is the first 4 + 1 + 2 = 7 characters.
  std::string bad = verifyRs256(
      key->publicKeyPem, assertion.substr(0, parts[0].size() + 1 + parts[1].size()), *signature);
  // Stored before the claims are looked at, so a record can show a valid signature together with a
  // refusal about a claim.
  grant.signatureValid = bad.empty();
  if (!bad.empty()) return bad;

  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object and
  // is caught by the next test.
  json h = json::parse(*header, nullptr, false);
  json c = json::parse(*claims, nullptr, false);
  if (!h.is_object() || !c.is_object())
    return "the assertion's header or claims are not JSON objects";
  // Gives nullopt for a missing or non-string member. Comparing that with a string is unequal, so
  // the checks below refuse a missing member just like a wrong one.
  auto text = [](const json& j, const char* k) -> std::optional<std::string> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (text(h, "alg") != "RS256") return "header alg is not RS256";
  // typ may be absent but must be "JWT" when present. The kid below is compared only when the
  // registered key has an id.
  if (h.contains("typ") && text(h, "typ") != "JWT") return "header typ is not JWT";
  if (!key->privateKeyId.empty() && text(h, "kid") != key->privateKeyId) {
    return "header kid does not name the registered key";
  }
  if (text(c, "iss") != key->clientEmail) return "claim iss is not the service account's email";
  if (text(c, "scope") != kCloudPlatformScope) return "claim scope is not the cloud-platform scope";
  // An audience registered with the key takes precedence; otherwise the assertion has to name this
  // server's own token URL.
  const std::string audience = key->audience.empty() ? defaultAudience : key->audience;
  if (text(c, "aud") != audience) return "claim aud is not the token URL";
  auto iat = c.find("iat");
  auto exp = c.find("exp");
  if (iat == c.end() || exp == c.end() || !iat->is_number_integer() || !exp->is_number_integer()) {
    return "claims iat and exp must be integers";
  }
  // The difference has to be exactly one hour: an iat of 1700000000 needs an exp of 1700003600.
  // Both kinds were checked above, since get would throw on a string.
  if (exp->get<std::int64_t>() - iat->get<std::int64_t>() != 3600)
    return "claim exp is not iat + 3600";
  return "";
}

// --- the server -----------------------------------------------------------------

// Shuts down, in both directions, the server side of every connection to
// `port` in this process (or only the one from `remotePort`). Each candidate
// descriptor is duplicated before it is looked at, so a number that is
// closed and reused meanwhile is never shut down by mistake.
void shutdownServedConnections(int port, int remotePort = -1) {
  // The descriptor list comes from Linux's /proc. Where it cannot be opened the function does
  // nothing, and callers get no sign of that.
  std::unique_ptr<DIR, DirClose> dir(::opendir("/proc/self/fd"));
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    int fd = 0;
    std::string_view name = entry->d_name;
    auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    // "." and ".." are not numbers and are skipped, as is the descriptor that this very listing
    // uses.
    if (ec != std::errc() || ptr != name.data() + name.size() || fd == ::dirfd(dir.get())) continue;
    // The copy refers to the same open socket, so shutting it down ends the connection for the
    // original descriptor too, while closing the copy leaves the original for httplib to close.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) continue;
    sockaddr_in local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    // Matching the local port picks the server's end; a client in the same process has that port
    // as its peer instead. getpeername fails on the listening socket, which is therefore left
    // alone, and getsockname fails on descriptors that are not sockets. A negative remotePort
    // accepts every peer.
    if (::getsockname(copy, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 &&
        local.sin_family == AF_INET && ntohs(local.sin_port) == port &&
        ::getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 &&
        (remotePort < 0 || ntohs(peer.sin_port) == remotePort)) {
      ::shutdown(copy, SHUT_RDWR);
    }
    ::close(copy);
  }
}

// The name is kept in parts beside the JSON, so lists can filter by project and location without
// parsing. The resource is what GET returns, and its "name" member must equal name.Full().
struct StoredConnection {
  ConnectionName name;
  json resource;
};

}  // namespace

std::string ErrorBody(int httpStatus, std::string_view message) {
  // A 404, for example, gives {"error": {"code": 404, "message": ..., "status": "NOT_FOUND"}}.
  return dump(json{
      {"error", {{"code", httpStatus}, {"message", message}, {"status", statusName(httpStatus)}}}});
}

// Header names are compared without regard to case and the first match wins. An absent header and
// an empty one both give "".
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return "";
}

// The query is parsed anew on each call and the value comes back decoded. Both a missing parameter
// and a query with a malformed escape give nullopt.
std::optional<std::string> RecordedRequest::QueryParam(std::string_view name) const {
  auto fields = parseForm(query);
  if (!fields) return std::nullopt;
  const std::string* value = formField(*fields, name);
  if (value == nullptr) return std::nullopt;
  return *value;
}

// Everything the server threads work on. The plain members at the top are set before the listening
// thread starts and are then read without the mutex; the members marked as guarded need mu on
// every access.
struct Emulator::State {
  explicit State(std::chrono::milliseconds limit) : holdLimit(limit) {}

  // The longest time one held request waits before it goes on without a release.
  const std::chrono::milliseconds holdLimit;
  bool compressReplies = true;
  std::string tokenUrl;
  int port = 0;
  // Atomic because the listening thread sets it while the constructor polls it, with no lock
  // between them.
  std::atomic<bool> listenReturned = false;

  mutable std::mutex mu;
  mutable std::condition_variable changed;  // requests, held requests, releases, stopping

  // Guarded by mu.
  std::vector<StoredConnection> connections;  // creation order
  // Keyed by full connection name. A list can be added before its connection exists, and deleting
  // the connection leaves the list in place.
  std::map<std::string, std::vector<Repository>, std::less<>> repositories;
  PageSizes pageSizes;
  bool endlessPages = false;
  // Empty means that API calls need no token. It is independent of issuedToken below, so a test
  // that wants the two to match must set both.
  std::string requiredToken;
  std::string issuedToken = "emulator-access-token";
  int issuedExpiresIn = 3599;
  std::optional<ServiceAccountKey> serviceAccount;
  std::optional<AuthorizedUser> authorizedUser;
  std::vector<TokenGrant> grants;
  std::deque<Fault> faults;
  std::vector<RecordedRequest> recorded;
  // Counts every hold since the start and is not lowered by a release; WaitForHeld compares
  // against this total.
  std::size_t heldTotal = 0;
  // A generation number: each ReleaseHeld raises it, and a held request waits until it differs
  // from the value seen on arrival.
  std::uint64_t releases = 0;
  bool stopping = false;
  std::uint64_t operations = 0;

  void Handle(const httplib::Request& req, httplib::Response& res);
  Reply Route(const httplib::Request& req);
  Reply Api(const httplib::Request& req, std::string_view rawPath, const FormFields& query);
  Reply Token(const httplib::Request& req);
  Reply Metadata(const httplib::Request& req, std::string_view rawPath);

  std::optional<Fault> TakeFault(std::string_view target);
  void Hold();
  StoredConnection* Find(const std::string& fullName);
  json Operation(const ConnectionName& target, const char* verb);
  bool Store(json resource, std::string* error);
};

// The caller must hold mu. Faults are tried in the order they were added and the first match is
// used. The match is against the whole target with its query, and an empty pathContains matches
// every request.
std::optional<Fault> Emulator::State::TakeFault(std::string_view target) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (target.find(it->pathContains) == std::string_view::npos) continue;
    // Copied before the count changes, because erase would leave the iterator unusable.
    Fault taken = *it;
    // A fault with count 2 drops to 1 on its first match and to 0 on its second, when it is
    // removed. One marked kEveryRequest is not counted down and stays until the faults are
    // cleared.
    if (it->count != Fault::kEveryRequest && --it->count <= 0) faults.erase(it);
    return taken;
  }
  return std::nullopt;
}

// Must be called without mu held, since it locks it itself; the wait gives the lock up so that
// other requests go on meanwhile.
void Emulator::State::Hold() {
  std::unique_lock lock(mu);
  ++heldTotal;
  // Remembering the number means that only a release after this point counts; an earlier
  // ReleaseHeld does not let this request through.
  const std::uint64_t seen = releases;
  changed.notify_all();
  // The result is ignored on purpose of the flow: a release, a stop and the time limit all let the
  // request carry on to its normal answer.
  changed.wait_for(lock, holdLimit, [&] { return releases != seen || stopping; });
}

void Emulator::State::Handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest record;
  record.method = req.method;
  record.target = req.target;
  auto q = req.target.find('?');
  // The raw target is cut at the first "?". Without one the position is npos and the whole target
  // is the path.
  record.path = req.target.substr(0, q);
  if (q != std::string::npos) record.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) {
    // httplib adds the socket's addresses as if they were headers.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    record.headers.emplace_back(name, value);
  }
  record.body = req.body;
  record.remotePort = req.remote_port;

  std::optional<Fault> fault;
  {
    // Recording and taking a fault happen under one lock, so faults are used up in the order in
    // which requests are recorded. The lock ends with this block because Hold and the handlers
    // behind Route lock mu again, which would deadlock on a plain mutex.
    std::lock_guard lock(mu);
    recorded.push_back(std::move(record));
    fault = TakeFault(req.target);
    changed.notify_all();
  }

  Reply reply;
  if (!fault) {
    reply = Route(req);
  } else {
    switch (fault->action) {
      case Fault::Action::kRespond:
        // An empty body in the fault is filled with a standard error body for its status.
        reply = {fault->status,
                 fault->body.empty() ? ErrorBody(fault->status, "injected fault") : fault->body};
        break;
      case Fault::Action::kNotJson:
        // The status is 200 and the content type still says JSON, so only parsing the body reveals
        // the fault.
        reply = {200, "not json"};
        break;
      case Fault::Action::kTruncatedJson:
        // The request is carried out in full and only the answer is cut: a create really stores
        // its connection. A body of 101 bytes keeps its first 50.
        reply = Route(req);
        reply.body.resize(reply.body.size() / 2);
        break;
      case Fault::Action::kHold:
        // The hold comes before the routing, so changes made while the request waits are visible
        // in its answer.
        Hold();
        reply = Route(req);
        break;
      case Fault::Action::kCloseConnection:
        // Shut the socket before httplib writes: the client sees the
        // connection end with no answer, and httplib's write simply fails.
        shutdownServedConnections(port, req.remote_port);
        res.status = 500;
        return;
    }
  }
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k.c_str(), v);
  // httplib compresses "application/json" but no type with parameters; the
  // charset is what Google's servers send anyway.
  std::string type = reply.contentType;
  // With compression off, the type becomes "application/json; charset=UTF-8", which httplib sends
  // uncompressed even to a client that accepts gzip.
  if (!compressReplies && type == "application/json") type += "; charset=UTF-8";
  res.set_content(reply.body, type.c_str());
}

Reply Emulator::State::Route(const httplib::Request& req) {
  // Works on the undecoded target, so that an escaped slash in a name is still distinct from a
  // path separator when Api splits the path.
  std::string_view target = req.target;
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  auto query = parseForm(q == std::string_view::npos ? "" : target.substr(q + 1));
  // The query is parsed ahead of the path choice, so a malformed escape there gives 400 on every
  // path, the token path included.
  if (!query) return errorReply(400, "malformed query string");

  if (rawPath.starts_with("/v2/")) return Api(req, rawPath, *query);
  if (rawPath == "/token" && req.method == "POST") return Token(req);
  // The bare root belongs to the metadata server too, since client libraries probe it to find out
  // whether one is there.
  if (rawPath == "/" || rawPath.starts_with("/computeMetadata/")) return Metadata(req, rawPath);
  return errorReply(404, "no such method or resource: " + req.method + " " + std::string(rawPath));
}

// The caller must hold mu and keep it while using the result: the pointer leads into the vector,
// and adding or erasing a connection can invalidate it.
StoredConnection* Emulator::State::Find(const std::string& fullName) {
  for (auto& c : connections) {
    if (c.name.Full() == fullName) return &c;
  }
  return nullptr;
}

// The caller must hold mu, because the counter is raised here. The first operation is number 1,
// and the numbers run across all projects.
json Emulator::State::Operation(const ConnectionName& target, const char* verb) {
  return json{{"name", target.Parent() + "/operations/operation-" + std::to_string(++operations)},
              {"metadata",
               {{"@type", "type.googleapis.com/google.devtools.cloudbuild.v2.OperationMetadata"},
                {"createTime", rfc3339Now()},
                {"target", target.Full()},
                {"verb", verb},
                {"apiVersion", "v2"}}}};
}

namespace {

// pageSize and pageToken of a paged request; the offset comes from our own tokens.
struct Paging {
  std::size_t size = 0;
  std::size_t offset = 0;
};

// Returns either the paging or a finished 400 answer, which the caller has to test for first. An
// empty parameter counts as absent.
std::variant<Paging, Reply> readPaging(const FormFields& query, int defaultSize, int maximum) {
  Paging paging;
  int size = 0;
  if (const std::string* text = formField(query, "pageSize"); text != nullptr && !text->empty()) {
    auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), size);
    // The whole text must be a number that is not negative. A size of 0 is allowed and means the
    // default.
    if (ec != std::errc() || ptr != text->data() + text->size() || size < 0) {
      return errorReply(400, "invalid page_size");
    }
  }
  if (size == 0) size = defaultSize;
  // A size above the maximum is lowered without an error: a default of 50 with a maximum of 5
  // gives pages of 5. The lower bound of 1 makes sure that each page moves forward.
  paging.size = static_cast<std::size_t>(std::max(1, std::min(size, maximum)));
  if (const std::string* token = formField(query, "pageToken");
      token != nullptr && !token->empty()) {
    std::string_view t = *token;
    std::size_t offset = 0;
    // The min keeps substr from throwing when the token is shorter than the prefix; such a token
    // then has no digits and is refused below.
    auto digits = t.substr(std::min(t.size(), kTokenPrefix.size()));
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
    if (!t.starts_with(kTokenPrefix) || digits.empty() || ec != std::errc() ||
        ptr != digits.data() + digits.size()) {
      return errorReply(400, "invalid page_token");
    }
    // The bound keeps the later sum of offset and page size from wrapping round.
    if (offset > (std::size_t{1} << 40)) return errorReply(400, "invalid page_token");
    paging.offset = offset;
  }
  return paging;
}

// The offset is the index of the first item of the next page. A list that changes between two
// pages therefore shifts what the next one shows.
std::string nextToken(std::size_t offset) {
  return std::string(kTokenPrefix) + std::to_string(offset);
}

}  // namespace

Reply Emulator::State::Api(const httplib::Request& req, std::string_view rawPath,
                           const FormFields& query) {
  // Held for the whole call, so the test for an existing name and the insertion are one step, and
  // pointers from Find stay good until the answer is built.
  std::unique_lock lock(mu);
  if (!requiredToken.empty()) {
    const std::string auth = req.get_header_value("Authorization");
    // Say what was wrong, never what was sent.
    if (auth.empty()) return errorReply(401, "the request carries no OAuth 2 access token");
    // The scheme may be in any case but the token must match exactly. substr(7) skips "Bearer "
    // and is reached only when that prefix is there, so it cannot throw.
    if (!startsWithIgnoreCase(auth, "Bearer ") || auth.substr(7) != requiredToken) {
      Reply r = errorReply(401, "the request's access token is not valid");
      r.headers.emplace_back("WWW-Authenticate",
                             "Bearer realm=\"emulator\", error=\"invalid_token\"");
      return r;
    }
  }

  // For "/v2/projects/p/locations/l/connections/c" the parts are "v2", "projects", "p",
  // "locations", "l", "connections", "c": six name the collection and seven one connection.
  // Splitting comes before decoding, so an escaped slash makes no extra part.
  auto segments = split(rawPath.substr(1), '/');
  const std::string& method = req.method;
  auto notFound = [&] {
    return errorReply(404, "no such method or resource: " + method + " " + std::string(rawPath));
  };
  if (segments.size() < 6 || segments.size() > 7 || segments[1] != "projects" ||
      segments[3] != "locations" || segments[5] != "connections") {
    return notFound();
  }
  auto project = percentDecode(segments[2], Plus::kLiteral);
  auto location = percentDecode(segments[4], Plus::kLiteral);
  if (!project || !location)
    return errorReply(400, "malformed percent-encoding in the resource name");
  // A decoded slash would let two different paths build the same full name, so "a%2Fb" is refused
  // here.
  if (project->empty() || location->empty() || project->find('/') != std::string::npos ||
      location->find('/') != std::string::npos) {
    return errorReply(400,
                      "invalid resource name: projects/" + *project + "/locations/" + *location);
  }
  ConnectionName name{*project, *location, ""};

  if (segments.size() == 6) {
    if (method == "GET") {
      auto paging = readPaging(query, pageSizes.connections, pageSizes.maximum);
      if (auto* r = std::get_if<Reply>(&paging)) return *r;
      const Paging& p = std::get<Paging>(paging);
      // Filtered before paging, so that offsets count only the connections of this project and
      // location.
      std::vector<const StoredConnection*> here;
      for (const auto& c : connections) {
        if (c.name.project == name.project && c.name.location == name.location) here.push_back(&c);
      }
      json answer = json::object();
      for (std::size_t i = p.offset; i < here.size() && i < p.offset + p.size; ++i) {
        // Pushing onto the missing member turns it into an array, so an empty page has no
        // "connections" member at all.
        answer["connections"].push_back(here[i]->resource);
      }
      // With 12 connections and pages of 5, offset 5 shows items 5 to 9 and gives "offset-10";
      // that page shows the last two, and 15 < 12 fails, so no token follows.
      if (p.offset + p.size < here.size()) answer["nextPageToken"] = nextToken(p.offset + p.size);
      return jsonReply(answer);
    }
    if (method != "POST") return notFound();
    const std::string* id = formField(query, "connectionId");
    if (id == nullptr || id->empty()) return errorReply(400, "connection_id is required");
    if (!validConnectionId(*id)) return errorReply(400, "invalid connection_id \"" + *id + "\"");
    name.id = *id;
    json body = json::parse(req.body, nullptr, false);
    // Malformed JSON comes back as a discarded value instead of an exception and gets its own
    // message before the body's fields are checked.
    if (body.is_discarded()) return errorReply(400, "invalid JSON payload");
    if (auto bad = checkConnectionBody(body)) return errorReply(400, *bad);
    if (Find(name.Full()) != nullptr)
      return errorReply(409, "connection " + name.Full() + " already exists");

    json resource = body;
    resource["name"] = name.Full();  // the id comes from the query, whatever the body says
    const std::string now = rfc3339Now();
    resource["createTime"] = now;
    resource["updateTime"] = now;
    // Operation raises the same counter when the answer is built below, so the first create gives
    // "etag-1" together with operation 1.
    resource["etag"] = "etag-" + std::to_string(operations + 1);
    // Each branch sets installationState, so one sent in the body is overwritten.
    if (resource.contains("gitlabConfig")) {
      resource["installationState"] = {{"stage", "COMPLETE"}};
    } else if (resource.contains("githubConfig") &&
               resource["githubConfig"].contains("appInstallationId")) {
      resource["installationState"] = {{"stage", "COMPLETE"}};
    } else {
      if (!resource.contains("githubConfig")) resource["githubConfig"] = json::object();
      resource["installationState"] = {
          {"stage", "PENDING_INSTALL_APP"},
          {"message", "Please install the Cloud Build GitHub app on your account or organization."},
          {"actionUri", "https://github.com/apps/cloud-build-emulator/installations/new"}};
    }
    normaliseConnection(resource);
    // The name is copied, not moved, because the operation in the answer still needs it.
    connections.push_back({name, std::move(resource)});
    return jsonReply(Operation(name, "create"));
  }

  std::string_view last = segments[6];
  std::string_view verb;
  // The verb is cut off before decoding: "c1:fetchLinkableRepositories" gives the id "c1", while
  // an escaped colon stays part of the id.
  if (auto colon = last.find(':'); colon != std::string_view::npos) {
    verb = last.substr(colon + 1);
    last = last.substr(0, colon);
  }
  auto id = percentDecode(last, Plus::kLiteral);
  if (!id) return errorReply(400, "malformed percent-encoding in the resource name");
  name.id = *id;
  // May be null. The branches below test it themselves, after they have settled that the method
  // and verb exist.
  StoredConnection* stored = Find(name.Full());

  if (!verb.empty()) {
    if (verb != "fetchLinkableRepositories" || method != "GET") return notFound();
    if (stored == nullptr) return errorReply(404, "connection " + name.Full() + " not found");
    auto paging = readPaging(query, pageSizes.repositories, pageSizes.maximum);
    if (auto* r = std::get_if<Reply>(&paging)) return *r;
    const Paging& p = std::get<Paging>(paging);
    auto it = repositories.find(name.Full());
    // A connection without a list is treated as having no repositories and answers with an empty
    // object.
    const std::size_t total = it == repositories.end() ? 0 : it->second.size();
    json answer = json::object();
    for (std::size_t i = p.offset; i < total && i < p.offset + p.size; ++i) {
      const Repository& r = it->second[i];
      json item = json::object();
      // Empty fields are left out of the item altogether, as protobuf's JSON form does with
      // default values.
      if (!r.name.empty()) item["name"] = r.name;
      if (!r.remoteUri.empty()) item["remoteUri"] = r.remoteUri;
      answer["repositories"].push_back(std::move(item));
    }
    // With endlessPages set, a token is given even past the end, so a client gets empty pages that
    // each promise another one.
    if (endlessPages || p.offset + p.size < total)
      answer["nextPageToken"] = nextToken(p.offset + p.size);
    return jsonReply(answer);
  }
  if (method == "GET") {
    if (stored == nullptr) return errorReply(404, "connection " + name.Full() + " not found");
    return jsonReply(stored->resource);
  }
  if (method == "DELETE") {
    if (stored == nullptr) return errorReply(404, "connection " + name.Full() + " not found");
    // The pointer's distance from the start of the vector gives the index to erase. After this
    // line stored must not be used; the answer is built from name.
    connections.erase(connections.begin() + (stored - connections.data()));
    return jsonReply(Operation(name, "delete"));
  }
  return notFound();
}

Reply Emulator::State::Token(const httplib::Request& req) {
  TokenGrant grant;
  // Every way out of Token passes through here, so each attempt leaves one record. An empty
  // refusal means the grant succeeded, and the prepared error answer is then dropped. It locks mu,
  // so it must not be called with the lock held.
  auto finish = [&](std::string refusal, Reply refused) {
    std::lock_guard lock(mu);
    grant.refusal = std::move(refusal);
    grant.granted = grant.refusal.empty();
    grants.push_back(grant);
    if (!grant.granted) return refused;
    return jsonReply(json{
        {"access_token", issuedToken}, {"token_type", "Bearer"}, {"expires_in", issuedExpiresIn}});
  };
  // Only the start is compared, so a content type with a charset after it is accepted too.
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
    // Copied out so that the signature check, the slow part, runs without blocking other requests.
    std::lock_guard lock(mu);
    key = serviceAccount;
    user = authorizedUser;
  }
  std::string refusal;
  if (*grantType == kJwtBearerGrant) {
    const std::string* assertion = formField(*form, "assertion");
    refusal = assertion == nullptr ? "assertion is missing"
                                   : checkAssertion(*assertion, key, tokenUrl, grant);
  } else if (*grantType == "refresh_token") {
    const std::string* clientId = formField(*form, "client_id");
    const std::string* secret = formField(*form, "client_secret");
    const std::string* refresh = formField(*form, "refresh_token");
    // The client id goes into the record before it is compared, so a refused attempt shows which
    // one was sent.
    if (clientId != nullptr) grant.clientId = *clientId;
    // The first mismatch decides the refusal: a wrong client_id is reported even when the secret
    // is wrong as well. Absent fields count as mismatches.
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
  // Built before refusal is moved from on the next line. On success the text is empty and this
  // answer goes unused.
  Reply refused = oauthError("invalid_grant", refusal);
  return finish(std::move(refusal), std::move(refused));
}

Reply Emulator::State::Metadata(const httplib::Request& req, std::string_view rawPath) {
  // The header is demanded on all metadata paths before anything else is looked at, and this 403
  // is the one answer here that lacks the Metadata-Flavor header.
  if (req.get_header_value("Metadata-Flavor") != "Google") {
    return {403, "Missing required header: \"Metadata-Flavor\"", "text/plain"};
  }
  Reply reply;
  if (rawPath == kMetadataTokenPath && req.method == "GET") {
    // Reads the token and its lifetime together, so a concurrent SetIssuedToken cannot mix old and
    // new.
    std::lock_guard lock(mu);
    reply = jsonReply(json{
        {"access_token", issuedToken}, {"expires_in", issuedExpiresIn}, {"token_type", "Bearer"}});
  } else if ((rawPath == "/" || rawPath == "/computeMetadata/v1/") && req.method == "GET") {
    reply = {200, "", "text/plain"};
  } else {
    reply = {404, "not found", "text/plain"};
  }
  // Client libraries recognise a metadata server by this header in the answer, so it is added to
  // the 404 as well.
  reply.headers.emplace_back("Metadata-Flavor", "Google");
  return reply;
}

// Adds a connection, or replaces the resource of the one with the same name, which keeps its place
// in the order. It does not apply the create call's field checks, and times, etag and state stay
// as given. It takes mu itself, and error may be null.
bool Emulator::State::Store(json resource, std::string* error) {
  auto fail = [&](std::string why) {
    if (error != nullptr) *error = std::move(why);
    return false;
  };
  if (!resource.is_object()) return fail("a connection must be a JSON object");
  auto nameIt = resource.find("name");
  if (nameIt == resource.end() || !nameIt->is_string())
    return fail("a connection needs a \"name\"");
  // The parsed name holds copies of the parts, so it does not depend on the temporary string or on
  // the resource, which is moved below.
  auto name = parseConnectionName(nameIt->get<std::string>());
  if (!name)
    return fail("\"" + nameIt->get<std::string>() +
                "\" is not projects/P/locations/L/connections/ID");
  normaliseConnection(resource);
  std::lock_guard lock(mu);
  if (StoredConnection* old = Find(name->Full())) {
    old->resource = std::move(resource);
  } else {
    connections.push_back({std::move(*name), std::move(resource)});
  }
  return true;
}

// --- Emulator -------------------------------------------------------------------

Emulator::Emulator(Options options)
    : options_(std::move(options)), state_(std::make_unique<State>(options_.holdLimit)) {
  // The constructor reports failures through error_ and leaves the object without a running
  // thread. True here means that exactly one of the two files was given.
  if (options_.tlsCertFile.empty() != options_.tlsKeyFile.empty()) {
    error_ = "TLS needs both a certificate and a key file";
    return;
  }
  if (!options_.tlsCertFile.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(options_.tlsCertFile.c_str(),
                                                    options_.tlsKeyFile.c_str());
    if (!tls->is_valid()) {
      error_ = "cannot load the TLS certificate or key";
      return;
    }
    server_ = std::move(tls);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }

  // Keep connections alive so a client can page over one connection, but
  // drop idle ones soon: stopping otherwise waits for them.
  server_->set_keep_alive_max_count(100000);
  server_->set_keep_alive_timeout(1);
  // Without it every reply waits out the client's delayed ACK (40 ms on
  // Linux): httplib writes the headers and the body separately.
  server_->set_tcp_nodelay(true);
  // The handler keeps a plain pointer to State, which holds up because the destructor joins the
  // server's thread before the members go.
  httplib::Server::Handler handler = [state = state_.get()](const httplib::Request& req,
                                                            httplib::Response& res) {
    state->Handle(req, res);
  };
  // Matches every path, including one with a decoded line break, which "." would not match. The
  // real choice of handler is left to Route.
  const std::string any = "[\\s\\S]*";
  server_->Get(any, handler);
  server_->Post(any, handler);
  server_->Put(any, handler);
  server_->Patch(any, handler);
  server_->Delete(any, handler);
  server_->Options(any, handler);

  // Port 0 asks the system for a free port. A failed bind leaves or sets port_ to 0, which the
  // test below takes as the sign of failure.
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) port_ = 0;
  } else if (server_->bind_to_port("127.0.0.1", options_.port)) {
    port_ = options_.port;
  }
  if (port_ == 0) {
    error_ = "cannot listen on 127.0.0.1:" + std::to_string(options_.port);
    server_.reset();
    return;
  }
  // These are filled in after the bind, since the URL needs the final port, and before the thread
  // starts, since handlers read them without the mutex.
  state_->tokenUrl = tokenUrl();
  state_->compressReplies = options_.compressReplies;
  state_->port = port_;

  thread_ = std::thread([this] {
    server_->listen_after_bind();
    state_->listenReturned = true;
  });
  // A stop() before the server runs would be lost and join() would hang.
  while (!server_->is_running() && !state_->listenReturned) std::this_thread::yield();
  // The listen call has already ended, so the thread is joined here. Destroying a joinable
  // std::thread would end the program.
  if (state_->listenReturned) {
    thread_.join();
    error_ = "the server stopped at once";
    server_.reset();
    port_ = 0;
  }
}

Emulator::~Emulator() { Stop(); }

void Emulator::Stop() {
  // Makes a second call harmless, and likewise the destructor after a failed construction, as
  // neither has a thread to join.
  if (!thread_.joinable()) return;
  {
    // Held requests are woken first; otherwise their workers would sit out holdLimit before the
    // join below could finish. Setting the flag under mu means a thread about to wait cannot miss
    // it.
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->changed.notify_all();
  }
  // Accepting ends before the open connections are shut down, so that new ones do not keep
  // arriving behind that sweep.
  server_->stop();
  // Workers waiting on idle kept-alive connections would otherwise wait out
  // the keep-alive timeout before join() could return.
  shutdownServedConnections(port_);
  thread_.join();
}

std::string Emulator::url() const {
  return std::string(options_.tlsCertFile.empty() ? "http" : "https") +
         "://127.0.0.1:" + std::to_string(port_);
}

// Only the parse is done here; Store checks the name and replaces an existing connection of the
// same name. On failure the reason is written to error unless it is null.
bool Emulator::AddConnection(std::string_view connectionJson, std::string* error) {
  json resource = json::parse(connectionJson, nullptr, false);
  if (resource.is_discarded()) {
    if (error != nullptr) *error = "the connection is not valid JSON";
    return false;
  }
  return state_->Store(std::move(resource), error);
}

void Emulator::AddLinkableRepositories(std::string_view connectionName,
                                       std::vector<Repository> repositories) {
  std::lock_guard lock(state_->mu);
  // Creates the list when it is new and appends otherwise. The name is neither checked nor matched
  // against the stored connections.
  auto& list = state_->repositories[std::string(connectionName)];
  list.insert(list.end(), std::make_move_iterator(repositories.begin()),
              std::make_move_iterator(repositories.end()));
}

void Emulator::GenerateLinkableRepositories(std::string_view connectionName, int count,
                                            std::string_view namePattern,
                                            std::string_view uriPattern) {
  std::lock_guard lock(state_->mu);
  auto& list = state_->repositories[std::string(connectionName)];
  for (int i = 0; i < count; ++i) {
    // Numbering follows the list's current length: with two repositories already there, the first
    // generated one is number 3 and "repo-{n}" becomes "repo-3".
    const std::string n = std::to_string(list.size() + 1);
    auto fill = [&](std::string_view pattern) {
      return replaceAll(replaceAll(std::string(pattern), "{connection}", connectionName), "{n}", n);
    };
    list.push_back({fill(namePattern), fill(uriPattern)});
  }
}

void Emulator::SetPageSizes(PageSizes sizes) {
  std::lock_guard lock(state_->mu);
  state_->pageSizes = sizes;
}

// The seed is applied section by section as it is read, so a failure leaves the sections and
// entries before it in place. Page sizes come first, then connections, then repositories.
bool Emulator::LoadSeed(std::string_view seedJson, std::string* error) {
  auto fail = [&](std::string why) {
    if (error != nullptr) *error = std::move(why);
    return false;
  };
  json seed = json::parse(seedJson, nullptr, false);
  if (!seed.is_object()) return fail("the seed is not a JSON object");
  if (auto bad = checkUnknown(seed, {"connections", "linkableRepositories", "pageSizes"}, "seed"))
    return fail(*bad);

  if (auto sizes = seed.find("pageSizes"); sizes != seed.end()) {
    if (!sizes->is_object()) return fail("pageSizes is not an object");
    if (auto bad = checkUnknown(*sizes, {"connections", "repositories", "maximum"}, "pageSizes"))
      return fail(*bad);
    // Starts from the defaults of PageSizes and not from the sizes in force, so keys left out of
    // the seed go back to their defaults. The result is set only once all keys have passed.
    PageSizes p;
    for (auto [key, field] :
         {std::pair{"connections", &p.connections}, std::pair{"repositories", &p.repositories},
          std::pair{"maximum", &p.maximum}}) {
      auto it = sizes->find(key);
      if (it == sizes->end()) continue;
      if (!it->is_number_integer() || it->get<int>() <= 0) {
        return fail(std::string("pageSizes.") + key + " is not a positive integer");
      }
      *field = it->get<int>();
    }
    SetPageSizes(p);
  }

  if (auto list = seed.find("connections"); list != seed.end()) {
    if (!list->is_array()) return fail("connections is not an array");
    for (std::size_t i = 0; i < list->size(); ++i) {
      std::string why;
      // The index is put before Store's own message, so the third bad entry reads "connections[2]:
      // ...".
      if (!state_->Store((*list)[i], &why))
        return fail("connections[" + std::to_string(i) + "]: " + why);
    }
  }

  if (auto list = seed.find("linkableRepositories"); list != seed.end()) {
    if (!list->is_array()) return fail("linkableRepositories is not an array");
    for (std::size_t i = 0; i < list->size(); ++i) {
      const json& entry = (*list)[i];
      const std::string where = "linkableRepositories[" + std::to_string(i) + "]";
      if (!entry.is_object()) return fail(where + " is not an object");
      if (auto bad = checkUnknown(entry, {"connection", "repositories", "generate"}, where))
        return fail(*bad);
      // The name only has to be well formed; the connection itself need not be stored.
      auto conn = entry.find("connection");
      if (conn == entry.end() || !conn->is_string() ||
          !parseConnectionName(conn->get<std::string>())) {
        return fail(where + ".connection is not projects/P/locations/L/connections/ID");
      }
      const std::string connection = conn->get<std::string>();
      // An entry may have both listed and generated repositories. The listed ones are added first,
      // so the generated numbers continue after them.
      if (auto repos = entry.find("repositories"); repos != entry.end()) {
        if (!repos->is_array()) return fail(where + ".repositories is not an array");
        std::vector<Repository> items;
        for (const json& r : *repos) {
          // The checks serve only as yes or no here and their messages are dropped, which is why
          // the place name is empty.
          if (!r.is_object() || checkUnknown(r, {"name", "remoteUri"}, "") ||
              checkKind(r, "name", json::value_t::string, "") ||
              checkKind(r, "remoteUri", json::value_t::string, "")) {
            return fail(where + ".repositories holds something other than {name, remoteUri}");
          }
          items.push_back({r.value("name", ""), r.value("remoteUri", "")});
        }
        AddLinkableRepositories(connection, std::move(items));
      }
      if (auto gen = entry.find("generate"); gen != entry.end()) {
        // is_object comes first because the key lookups after it need an object, and contains
        // comes before the constant subscript. A count of 0 is accepted and adds nothing.
        if (!gen->is_object() || checkUnknown(*gen, {"count", "name", "remoteUri"}, "") ||
            !gen->contains("count") || !(*gen)["count"].is_number_integer() ||
            (*gen)["count"].get<int>() < 0 || checkKind(*gen, "name", json::value_t::string, "") ||
            checkKind(*gen, "remoteUri", json::value_t::string, "")) {
          return fail(where + ".generate is not {count, name, remoteUri}");
        }
        // Patterns left out of the seed fall back to these; a count of 2 on an empty list then
        // gives repo-1 and repo-2.
        GenerateLinkableRepositories(
            connection, (*gen)["count"].get<int>(),
            gen->value("name", "{connection}/repositories/repo-{n}"),
            gen->value("remoteUri", "https://github.com/demo-org/repo-{n}.git"));
      }
    }
  }
  return true;
}

// A seed for LoadSeed that exercises paging: the maximum of 5 overrides the defaults of 50, so the
// 7 generated repositories come as pages of 5 and 2, while the three connections fit on one page.
std::string Emulator::DemoSeed() {
  return R"({
  "pageSizes": {"connections": 50, "repositories": 50, "maximum": 5},
  "connections": [
    {
      "name": "projects/demo-project/locations/global/connections/github-main",
      "createTime": "2024-05-02T09:30:00Z",
      "updateTime": "2024-05-02T09:41:12Z",
      "githubConfig": {"appInstallationId": "41516171"},
      "installationState": {"stage": "COMPLETE"},
      "etag": "etag-demo-1"
    },
    {
      "name": "projects/demo-project/locations/global/connections/github-pending",
      "createTime": "2024-05-03T14:02:00Z",
      "updateTime": "2024-05-03T14:02:00Z",
      "githubConfig": {},
      "installationState": {
        "stage": "PENDING_INSTALL_APP",
        "message": "Please install the Cloud Build GitHub app on your account or organization.",
        "actionUri": "https://github.com/apps/cloud-build-emulator/installations/new"
      },
      "etag": "etag-demo-2"
    },
    {
      "name": "projects/demo-project/locations/global/connections/gitlab-main",
      "createTime": "2024-05-06T08:15:00Z",
      "updateTime": "2024-05-06T08:15:00Z",
      "gitlabConfig": {
        "hostUri": "https://gitlab.example.com",
        "webhookSecretSecretVersion": "projects/demo-project/secrets/gitlab-webhook/versions/1",
        "readAuthorizerCredential": {
          "username": "oauth2",
          "userTokenSecretVersion": "projects/demo-project/secrets/gitlab-read-token/versions/3"
        },
        "authorizerCredential": {
          "username": "oauth2",
          "userTokenSecretVersion": "projects/demo-project/secrets/gitlab-api-token/versions/2"
        }
      },
      "annotations": {"team": "platform", "cost-center": "cc-1234"},
      "installationState": {"stage": "COMPLETE"},
      "etag": "etag-demo-3"
    }
  ],
  "linkableRepositories": [
    {
      "connection": "projects/demo-project/locations/global/connections/github-main",
      "repositories": [
        {"name": "projects/demo-project/locations/global/connections/github-main/repositories/demo-org-web",
         "remoteUri": "https://github.com/demo-org/web.git"},
        {"name": "projects/demo-project/locations/global/connections/github-main/repositories/demo-org-api",
         "remoteUri": "https://github.com/demo-org/api.git"}
      ]
    },
    {
      "connection": "projects/demo-project/locations/global/connections/gitlab-main",
      "generate": {
        "count": 7,
        "name": "{connection}/repositories/demo-group-service-{n}",
        "remoteUri": "https://gitlab.example.com/demo-group/service-{n}.git"
      }
    }
  ]
}
)";
}

// Returns the resource as JSON text made under the lock, so it stays usable after the connection
// changes or goes.
std::optional<std::string> Emulator::ConnectionJson(std::string_view name) const {
  std::lock_guard lock(state_->mu);
  for (const auto& c : state_->connections) {
    if (c.name.Full() == name) return dump(c.resource);
  }
  return std::nullopt;
}

// The names come in creation order, the same order in which the list call pages through them.
std::vector<std::string> Emulator::ConnectionNames() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> names;
  for (const auto& c : state_->connections) names.push_back(c.name.Full());
  return names;
}

void Emulator::RequireBearerToken(std::string token) {
  std::lock_guard lock(state_->mu);
  // An empty token turns the check off again.
  state_->requiredToken = std::move(token);
}

void Emulator::SetIssuedToken(std::string accessToken, int expiresInSeconds) {
  std::lock_guard lock(state_->mu);
  // Used by both the token endpoint and the metadata path from the next answer on. It does not
  // change which token the API calls demand.
  state_->issuedToken = std::move(accessToken);
  state_->issuedExpiresIn = expiresInSeconds;
}

void Emulator::AcceptServiceAccount(ServiceAccountKey key) {
  std::lock_guard lock(state_->mu);
  // One service account is kept at a time, so a second call replaces the first; the authorized
  // user below works the same way.
  state_->serviceAccount = std::move(key);
}

void Emulator::AcceptAuthorizedUser(AuthorizedUser user) {
  std::lock_guard lock(state_->mu);
  state_->authorizedUser = std::move(user);
}

std::vector<TokenGrant> Emulator::tokenGrants() const {
  std::lock_guard lock(state_->mu);
  // The copy is made under the lock, so the caller can read it while further requests add records.
  return state_->grants;
}

void Emulator::AddFault(Fault fault) {
  std::lock_guard lock(state_->mu);
  // Added at the end, so when several faults match a request, the oldest one is taken.
  state_->faults.push_back(std::move(fault));
}

void Emulator::ClearFaults() {
  std::lock_guard lock(state_->mu);
  // A request already being held has taken its fault and keeps waiting; ReleaseHeld is what lets
  // it go.
  state_->faults.clear();
}

void Emulator::SetEndlessRepositoryPages(bool endless) {
  std::lock_guard lock(state_->mu);
  state_->endlessPages = endless;
}

void Emulator::ReleaseHeld() {
  std::lock_guard lock(state_->mu);
  // Frees all requests that are waiting now. One that is held later has seen the new number and
  // needs another call.
  ++state_->releases;
  state_->changed.notify_all();
}

bool Emulator::WaitForHeld(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mu);
  // The total includes holds already released, so waiting for a second held request means a count
  // of 2. The result is false when the time runs out first.
  return state_->changed.wait_for(lock, bound, [&] { return state_->heldTotal >= count; });
}

std::vector<RecordedRequest> Emulator::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->recorded;
}

bool Emulator::WaitForRequests(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mu);
  // Counts what is recorded at present, so after ClearRequests it starts from zero again, unlike
  // the total of holds.
  return state_->changed.wait_for(lock, bound, [&] { return state_->recorded.size() >= count; });
}

void Emulator::ClearRequests() {
  std::lock_guard lock(state_->mu);
  // Only the requests are forgotten; token grants, faults and the count of holds stay.
  state_->recorded.clear();
}

}  // namespace emulator
