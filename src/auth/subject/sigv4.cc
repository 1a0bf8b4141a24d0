// AWS Signature Version 4, as far as a signed GetCallerIdentity request
// needs it: every header signed, the body hashed, the path taken as written
// and the query put in canonical order.
#include "auth/subject/sigv4.h"

#include "auth/crypto.h"
#include "platform/percent.h"
#include "platform/redact.h"
#include "platform/text.h"
#include "platform/url.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <map>

namespace auth::internal {
namespace {

// A failed step is an error of its own: an empty digest would pass on into
// a wrong signature, which the service answers with an opaque 403.
platform::Result<std::string> sha256(std::string_view data, std::string_view step) {
  // Sized for the largest digest the library can produce; `size` comes back as 32 for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Empties this thread's OpenSSL error queue, so that an entry left by an earlier call can't be
  // taken for the cause of this step's failure.
  ERR_clear_error();
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1 ||
      size == 0) {
    return OpenSslError(step);
  }
  // Raw bytes, not hex. The length is passed because a digest may hold zero bytes, which would cut
  // a C string short.
  return std::string(reinterpret_cast<char*>(digest), size);
}

platform::Result<std::string> hmacSha256(std::string_view key, std::string_view data,
                                         std::string_view step) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  ERR_clear_error();
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
           &size) == nullptr ||
      size == 0) {
    return OpenSslError(step);
  }
  // Left raw because the key derivation feeds each result back in as the next key; only the final
  // signature is turned into hex.
  return std::string(reinterpret_cast<char*>(mac), size);
}

// name=value pairs re-encoded and sorted by name, then value.
std::string canonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Stray separators add nothing: "a=1&&b=2" yields two pairs.
    if (pair.empty()) continue;
    // Only the first '=' splits, so later ones belong to the value. A name without '=' gets an
    // empty value and is still written with its '=': "b=2&a" becomes "a=&b=2".
    std::size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Decoding first keeps an existing escape from being escaped again, which would turn "%20"
    // into "%2520".
    pairs.emplace_back(platform::PercentEncode(platform::PercentDecode(name, false), false),
                       platform::PercentEncode(platform::PercentDecode(value, false), false));
  }
  // Sorts the encoded forms, since the canonical order is defined on those; sorting before
  // encoding could give another order.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += name + "=" + value;
  }
  return out;
}

// Leading and trailing spaces dropped, inner runs of spaces made one.
std::string canonicalValue(std::string_view value) {
  std::string out;
  bool space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // A space is only noted here and written once another character follows, so a trailing run
      // vanishes; with nothing written yet, a leading run isn't noted at all. "  a \t b " becomes
      // "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

// Call this once per request, after its method, URL, headers and body are final: a later change to
// a signed part invalidates the signature. An error return may leave the added headers in place.
platform::Result<void> SignSigV4(SigV4Request& request, const AwsKeys& keys,
                                 std::string_view region, std::string_view service,
                                 std::chrono::system_clock::time_point now) {
  auto url = platform::ParseUrl(request.url);
  if (!url) return platform::Error("not a valid URL: " + request.url);
  std::string host = url->host;
  if (!url->port.empty()) host += ":" + url->port;
  std::string path = url->path;
  if (path.empty()) path = "/";

  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string amzDate = stamp;
  // Day and timestamp come from one clock reading, so they agree even around midnight:
  // "20240102T030405Z" gives "20240102".
  const std::string day = amzDate.substr(0, 8);

  // `name` must be passed in lower case, as only the header's side is folded.
  auto has = [&](std::string_view name) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const auto& header) { return platform::ToLower(header.first) == name; });
  };
  if (!has("host")) request.headers.emplace_back("host", host);
  if (!has("x-amz-date")) request.headers.emplace_back("x-amz-date", amzDate);
  if (!keys.sessionToken.empty() && !has("x-amz-security-token")) {
    request.headers.emplace_back("x-amz-security-token", keys.sessionToken);
  }

  std::map<std::string, std::string> canonical;  // sorted by lower-case name
  for (const auto& [name, value] : request.headers) {
    // Headers whose names differ only in case share one entry, their values joined in request
    // order: "X-A: 1" and "x-a: 2" become "x-a:1,2".
    std::string& merged = canonical[platform::ToLower(name)];
    if (!merged.empty()) merged += ',';
    merged += canonicalValue(value);
  }
  std::string headerBlock, signedHeaders;
  // One pass builds both strings, so the signed list names exactly the headers in the block, in
  // the same order.
  for (const auto& [name, value] : canonical) {
    headerBlock += name + ":" + value + "\n";
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += name;
  }
  auto bodyHash = sha256(request.body, "hashing the request body");
  if (!bodyHash) return std::move(bodyHash).error();
  // The header block already ends in a newline; the one added after it makes the blank line the
  // format requires before the signed names.
  const std::string canonicalRequest = request.method + "\n" + path + "\n" +
                                       canonicalQuery(url->query) + "\n" + headerBlock + "\n" +
                                       signedHeaders + "\n" + platform::Hex(*bodyHash);
  const std::string scope =
      day + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  auto requestHash = sha256(canonicalRequest, "hashing the canonical request");
  if (!requestHash) return std::move(requestHash).error();
  const std::string stringToSign =
      "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + platform::Hex(*requestHash);

  // The signing key is derived through the scope, one HMAC per part.
  std::string key = "AWS4" + keys.secretAccessKey;
  // The order must match the scope string, because the service repeats the same chain to check the
  // signature.
  for (std::string_view part :
       {std::string_view(day), region, service, std::string_view("aws4_request")}) {
    auto next = hmacSha256(key, part, "deriving the signing key");
    if (!next) return std::move(next).error();
    key = std::move(*next);
  }
  auto mac = hmacSha256(key, stringToSign, "signing the request");
  if (!mac) return std::move(mac).error();
  const std::string signature = platform::Hex(*mac);
  // It signs for the keys, for a while, what the request says.
  platform::RememberSecret(signature);
  // Appended last, so that this header isn't part of what it signs.
  request.headers.emplace_back("Authorization",
                               "AWS4-HMAC-SHA256 Credential=" + keys.accessKeyId + "/" + scope +
                                   ", SignedHeaders=" + signedHeaders + ", Signature=" + signature);
  return {};
}

}  // namespace auth::internal
