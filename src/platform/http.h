// HTTP over libcurl: one easy handle per HttpClient, reused so every request
// of a run shares one kept-alive connection per host.
#pragma once

#include "platform/context.h"
#include "platform/error.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct HttpRequest {
  // Every member has an initializer, so designated initializers may name any subset.
  std::string method = "GET";             // GET, POST, DELETE or PATCH
  std::string url = {};                   // never carries a secret: it appears in errors
  std::vector<std::string> headers = {};  // "Name: value"; never copied into an error
  std::optional<std::string> body = {};   // sent with contentType
  std::string contentType = "application/json";
  // false: straight to the host whatever the proxy variables say. Plain http
  // to a loopback host always goes straight (platform/proxy.h).
  bool useProxy = true;
};

struct HttpResponse {
  long status = 0;
  std::string body = {};
};

// Replies larger than this are refused rather than held in memory.
inline constexpr std::size_t kMaxReplyBytes = 64u << 20;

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

  // Tests lower the reply limit to exercise it without holding kMaxReplyBytes.
  void SetMaxReplyBytesForTesting(std::size_t limit) { maxReplyBytes_ = limit; }

 private:
  struct Handle;  // curl's easy handle: libcurl stays behind this module
  explicit HttpClient(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
  std::size_t maxReplyBytes_ = kMaxReplyBytes;
};

}  // namespace platform
