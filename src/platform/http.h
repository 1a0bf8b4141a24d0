// HTTP over libcurl: one easy handle per HttpClient, reused so every request
// of a run shares one kept-alive connection per host.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace platform {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent with contentType
  std::string contentType = "application/json";
  bool useProxy = true;  // false: straight to the host whatever the proxy variables say
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;
using HeaderList = std::unique_ptr<curl_slist, CurlFree>;

// Replies larger than this are refused rather than held in memory.
inline constexpr std::size_t kMaxReplyBytes = 64u << 20;

class HttpClient {
 public:
  static Result<HttpClient> Create();

  HttpClient(HttpClient&&) noexcept = default;
  HttpClient& operator=(HttpClient&&) noexcept = default;

  // Sends one request, waiting at most until ctx's deadline. Any HTTP status
  // comes back as a response; only transport failures (and a passed deadline:
  // kDeadlineExceeded) are errors. Flushes stdout before waiting.
  Result<HttpResponse> Send(const HttpRequest& request, const Context& ctx);

 private:
  explicit HttpClient(CurlPtr handle) : handle_(std::move(handle)) {}
  CurlPtr handle_;
};

// The error for a reply outside 2xx: the status and the service's message
// from a Google error body ({"error": {"code", "status", "message"}}), or a
// short printable excerpt of any other body.
Error StatusError(const HttpResponse& response);

// One URL path segment: RFC 3986 unreserved bytes stay, every other byte
// becomes %XX, and a segment of exactly "." or ".." has its dots encoded.
std::string EncodePathSegment(std::string_view segment);

// application/x-www-form-urlencoded, for query strings and form bodies.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(std::string_view host);

// Accepts https URLs, and http ones only on a loopback host, so that a token
// never travels in the clear. `what` names the URL in the error.
Result<void> CheckSecureUrl(std::string_view url, std::string_view what);

}  // namespace platform
