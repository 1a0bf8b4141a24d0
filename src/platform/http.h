// HTTP over libcurl: one easy handle per HttpClient, reused so every request
// of a run shares one kept-alive connection per host.
#pragma once

#include "platform/context.h"
#include "platform/error.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct HttpRequest {
  // Every member has an initializer, so designated initializers may name any subset.
  std::string method = "GET";             // GET, POST, DELETE or PATCH
  std::string url = {};                   // never carries a secret: it appears in errors
  std::vector<std::string> headers = {};  // "Name: value"; never copied into an error
  std::optional<std::string> body = {};   // sent with contentType
  std::string contentType = "application/json";
  bool useProxy = true;  // false: straight to the host whatever the proxy variables say
};

struct HttpResponse {
  long status = 0;
  std::string body = {};
};

// Replies larger than this are refused rather than held in memory.
inline constexpr std::size_t kMaxReplyBytes = 64u << 20;
// A reply's body has at least this much spare capacity, so that a reader can
// pad the text in place without copying it.
inline constexpr std::size_t kReplySpareBytes = 64;

class HttpClient {
 public:
  // The first call also runs curl_global_init, so tests and tools need no
  // set-up of their own; main may have run it already, which is harmless.
  static Result<HttpClient> Create();

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends one request, waiting at most until ctx's deadline. Any HTTP status
  // comes back as a response (redirects are not followed); only transport
  // failures are errors: "<METHOD> <url>: <curl's reason>", or exactly
  // kDeadlineExceeded once the deadline has passed (then, if it had passed
  // already, nothing is sent). Flushes stdout before waiting.
  Result<HttpResponse> Send(const HttpRequest& request, const Context& ctx);

  // Tests lower the reply limit to exercise it without holding 64 MiB.
  void SetMaxReplyBytesForTesting(std::size_t limit) { maxReplyBytes_ = limit; }

 private:
  struct Handle;  // curl's easy handle: libcurl stays behind this module
  explicit HttpClient(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
  std::size_t maxReplyBytes_ = kMaxReplyBytes;
};

// The error for a reply outside 2xx, one line: "HTTP 404 (NOT_FOUND): <the
// service's message>" for a Google error body, "HTTP 400: invalid_grant:
// <description>" for an OAuth one, else "HTTP 502: <printable excerpt>".
Error StatusError(const HttpResponse& response);

// One URL path segment: RFC 3986 unreserved bytes stay, every other byte
// becomes %XX, and a segment of exactly "." or ".." has its dots encoded.
std::string EncodePathSegment(std::string_view segment);

// application/x-www-form-urlencoded, for query strings and form bodies.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

// A URL split by the parser requests go through, so a check made on its parts
// holds for what is sent. Parts the URL lacks are empty.
struct UrlParts {
  std::string scheme;  // lower-cased
  std::string host;    // an IPv6 address in brackets
  std::string port;
  std::string path;
  std::string query;  // without its "?"
};
// The parts of `url`, or the parser's reason for refusing it ("Bad scheme").
Result<UrlParts> ParseUrl(const std::string& url);

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(std::string_view host);

// Accepts https URLs, and http ones only on a loopback host, so that a token
// never travels in the clear. `what` names the URL in the error.
Result<void> CheckSecureUrl(std::string_view url, std::string_view what);

// Where TLS peers are verified from. nullopt keeps curl's built-in default
// (the bundle file and /etc/ssl/certs); an empty string means none.
struct CaLocations {
  std::optional<std::string> file;  // CURLOPT_CAINFO
  std::optional<std::string> dir;   // CURLOPT_CAPATH
  bool operator==(const CaLocations&) const = default;
};

// SSL_CERT_FILE and SSL_CERT_DIR (null or empty: unset) each replace their own
// default, as in OpenSSL. The defaults are the hashed directory alone, which
// loads only the certificates a handshake asks for, instead of parsing the
// whole bundle file; if the directory has no hashed links, curl's defaults.
// systemDirHashed is called only when a default is needed.
CaLocations ChooseCaLocations(const char* certFile, const char* certDir,
                              const std::string& systemDir,
                              const std::function<bool()>& systemDirHashed);

// The CA bundle file to trust: SSL_CERT_FILE, OpenSSL's own variable and
// the narrower choice, else CLOUDSDK_CORE_CUSTOM_CA_CERTS_FILE (the setting
// gcloud users make behind a TLS-inspecting proxy); null when neither is set.
const char* CaBundleVariable();

// The proxy a request to `url` goes through, as curl picks it from the
// environment, and the variable it came from; nullopt for none.
struct ProxyChoice {
  std::string url;
  std::string variable;
};
std::optional<ProxyChoice> ProxyFor(const std::string& url, bool useProxy);
// True when the no_proxy list names `host` (or "*"): a name matches itself
// and its subdomains, with or without a leading dot.
bool NoProxyMatches(std::string_view list, std::string_view host);

// True when dir holds at least one hashed certificate link ("*.0").
bool HasHashedCerts(const std::string& dir);

}  // namespace platform
