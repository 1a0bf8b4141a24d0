#include "platform/url.h"

#include "platform/redact.h"
#include "platform/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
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

// Where "scheme://" ends, or 0 when the text does not start with one (a
// proxy's may not, and a ":" or "://" in a password is no scheme).
std::size_t afterScheme(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0])))
    return 0;
  for (std::size_t i = 1; i < colon; ++i) {
    const auto ch = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(ch) && ch != '+' && ch != '-' && ch != '.') return 0;
  }
  return colon + 3;
}

// Whether the authority of a request's URL reads two ways: the user info
// would hold a password that begins with "/", "?" or "#", where a request
// ends the authority ("http://svc:#pw@127.0.0.1/" goes to the host "svc",
// its password then read as a fragment). The user name before it holds none
// of them, so "https://host/v1/sa@p:call" (an "@" in the path) reads one way.
bool ambiguousUserInfo(std::string_view url) {
  const UrlUserInfo lastAt = TakeUserInfo(url, UrlKind::kBase);
  constexpr std::string_view kEnds = "/?#";
  return lastAt.user && lastAt.password && !lastAt.password->empty() &&
         lastAt.user->find_first_of(kEnds) == std::string::npos &&
         kEnds.find(lastAt.password->front()) != std::string_view::npos;
}

}  // namespace

UrlUserInfo TakeUserInfo(std::string_view url, UrlKind kind) {
  const std::size_t start = afterScheme(url);
  const std::size_t end = kind == UrlKind::kResource
                              ? std::min(url.find_first_of("/?#", start), url.size())
                              : url.size();
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return {std::string(url), std::nullopt, std::nullopt};
  const std::string_view info = url.substr(start, at);
  const std::size_t colon = info.find(':');
  UrlUserInfo out;
  out.url.reserve(url.size() - at - 1);
  out.url.append(url.substr(0, start)).append(url.substr(start + at + 1));
  out.user = std::string(info.substr(0, colon));
  if (colon != std::string_view::npos) out.password = std::string(info.substr(colon + 1));
  return out;
}

Result<UrlParts> ParseUrl(const std::string& url, UrlKind kind) {
  CurlUrl parsed(curl_url());
  if (!parsed) return Error("out of memory");
  // curl's own reading of a proxy's URL.
  const unsigned int flags =
      kind == UrlKind::kProxy ? CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME : 0;
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), flags);
      rc != CURLUE_OK) {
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

Result<void> CheckSecureUrl(std::string_view url, std::string_view what, UrlKind kind) {
  // Only URLs from files and the environment come here: what they carry
  // stays out of every message from now on, this refusal included.
  RememberUrlSecrets(url, kind);
  // As a request reads it: the checks hold for what is sent.
  const UrlUserInfo request = TakeUserInfo(url, UrlKind::kResource);
  // A URL that cannot be read is named, never shown: where its user info
  // ends is the very thing in doubt.
  auto invalid = [what](std::string_view reason) {
    return Error(std::string(what) + " is not a valid URL (" + std::string(reason) + ")");
  };
  if (url.find('\0') != std::string_view::npos) return invalid("it holds a NUL byte");
  if (kind == UrlKind::kBase && TakeUserInfo(url, UrlKind::kBase).url != request.url) {
    return invalid(
        "an \"@\" after its host: in a user name or password write \"/\", \"?\", \"#\" as "
        "%2F, %3F, %23");
  }
  if (kind == UrlKind::kResource && ambiguousUserInfo(url)) {
    // What it may carry, read the other way, stays out of every message too.
    RememberUrlSecrets(url, UrlKind::kBase);
    return invalid(
        "a password that begins with \"/\", \"?\" or \"#\" ends its host: write them as "
        "%2F, %3F, %23");
  }
  auto parts = ParseUrl(request.url);
  if (!parts) return invalid(parts.error().message());
  if (!parts->host.empty()) {
    if (parts->scheme == "https") return {};
    if (parts->scheme == "http" && IsLoopbackHost(parts->host)) return {};
  }
  return Error(std::string(what) + " must use https (or http on a loopback host): " +
               OneLine(Redact(request.url), std::string::npos));
}

}  // namespace platform
