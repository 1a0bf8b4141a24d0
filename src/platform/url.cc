#include "platform/url.h"

#include "platform/redact.h"
#include "platform/text.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>

namespace platform {
namespace {

struct CurlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(char* s) const { curl_free(s); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlFree>;
using CurlString = std::unique_ptr<char, CurlFree>;

}  // namespace

Result<UrlParts> ParseUrl(const std::string& url) {
  CurlUrl parsed(curl_url());
  if (!parsed) return Error("out of memory");
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Error(curl_url_strerror(rc));
  }
  auto part = [&](CURLUPart which) {
    char* value = nullptr;
    CurlString owned(curl_url_get(parsed.get(), which, &value, 0) == CURLUE_OK ? value : nullptr);
    return owned ? std::string(owned.get()) : std::string();
  };
  return UrlParts{part(CURLUPART_SCHEME), part(CURLUPART_HOST), part(CURLUPART_PORT),
                  part(CURLUPART_PATH), part(CURLUPART_QUERY)};
}

bool IsLoopbackHost(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return false;
  if (EqualsIgnoreCase(host, "localhost")) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    in6_addr addr6{};
    return inet_pton(AF_INET6, inner.c_str(), &addr6) == 1 && IN6_IS_ADDR_LOOPBACK(&addr6);
  }
  std::string text(host);
  // inet_pton takes plain dotted quads only: no octal, hex or short forms
  // that a resolver might read differently, and no trailing name parts.
  in_addr addr4{};
  if (inet_pton(AF_INET, text.c_str(), &addr4) == 1) return (ntohl(addr4.s_addr) >> 24) == 127;
  in6_addr addr6{};
  return inet_pton(AF_INET6, text.c_str(), &addr6) == 1 && IN6_IS_ADDR_LOOPBACK(&addr6);
}

Result<void> CheckSecureUrl(std::string_view url, std::string_view what) {
  const std::string text(url);
  // Only URLs from files and the environment come here: what they carry
  // stays out of every message from now on, this refusal included.
  RememberUrlSecrets(text);
  const std::string shown = OneLine(Redact(text), std::string::npos);
  const std::string refusal =
      std::string(what) + " must use https (or http on a loopback host): " + shown;
  if (text.find('\0') != std::string::npos) return Error(refusal);
  auto parts = ParseUrl(text);
  if (!parts) {
    return Error(std::string(what) + " is not a valid URL (" + parts.error().message() +
                 "): " + shown);
  }
  if (parts->host.empty()) return Error(refusal);
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http" && IsLoopbackHost(parts->host)) return {};
  return Error(refusal);
}

}  // namespace platform
