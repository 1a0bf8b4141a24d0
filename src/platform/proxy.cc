/*
 * Picks a request's proxy from the environment, which is read anew on each call. ProxyFor first
 * rules out direct requests and hosts on the no_proxy list, then leaves the choice to
 * ProxyVariableFor, which takes the first variable with a value. An unreadable address still
 * yields a choice, with the reason in invalid, so callers must look there before using it.
 */
#include "platform/proxy.h"

#include "platform/percent.h"
#include "platform/redact.h"
#include "platform/text.h"
#include "platform/url.h"

#include <cstdlib>

namespace platform {
namespace {

// Enough of a proxy's address to recognise it in one log line.
constexpr std::size_t kAddressBytes = 200;

}  // namespace

bool MustGoDirect(const std::string& url) {
  // Most requests are https: no parse for them.
  if (!StartsWithIgnoreCase(url, "http:")) return false;
  auto parts = ParseUrl(url);
  return parts && parts->scheme == "http" && IsLoopbackHost(parts->host);
}

namespace {

std::optional<ProxyChoice> proxyVariable(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so the search moves on to the next name.
  if (value == nullptr || *value == '\0') return std::nullopt;
  UrlUserInfo split = TakeUserInfo(value, UrlKind::kProxy);
  ProxyChoice choice{std::move(split.url), name, std::nullopt, std::nullopt, std::nullopt};
  // Decoded only after the split: a "%40" or "%3A" in a password would otherwise turn into a
  // separator. A "+" stays a plus.
  if (split.user) choice.user = PercentDecode(*split.user, false);
  if (split.password) choice.password = PercentDecode(*split.password, false);
  if (auto parts = ParseUrl(choice.url, UrlKind::kProxy); !parts) {
    choice.invalid = parts.error().message();
  } else if (parts->host.empty()) {
    choice.invalid = "no host";
  }
  return choice;
}

}  // namespace

// curl's choice: the scheme's own variable (only the lower-case http_proxy
// for http, as CGI sets HTTP_PROXY from a request header), then all_proxy.
std::optional<ProxyChoice> ProxyVariableFor(const std::string& url) {
  std::optional<ProxyChoice> chosen;
  if (StartsWithIgnoreCase(url, "https:")) {
    chosen = proxyVariable("https_proxy");
    if (!chosen) chosen = proxyVariable("HTTPS_PROXY");
  } else if (StartsWithIgnoreCase(url, "http:")) {
    chosen = proxyVariable("http_proxy");
  }
  if (!chosen) chosen = proxyVariable("all_proxy");
  if (!chosen) chosen = proxyVariable("ALL_PROXY");
  return chosen;
}

std::optional<ProxyChoice> ProxyFor(const std::string& url, bool useProxy) {
  if (!useProxy || MustGoDirect(url)) return std::nullopt;
  auto parts = ParseUrl(url);
  if (!parts) return std::nullopt;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* list = std::getenv(name); list != nullptr && *list != '\0') {
      if (NoProxyMatches(list, parts->host)) return std::nullopt;
      // The first list with a value is the only one consulted; NO_PROXY counts only when no_proxy
      // is unset or empty.
      break;
    }
  }
  return ProxyVariableFor(url);
}

bool NoProxyMatches(std::string_view list, std::string_view host) {
  // An IPv6 host loses its brackets here, so the entry "::1" matches "[::1]".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    entry = Trim(entry, " \t");
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    // Skipping longer entries also keeps the subtraction below from wrapping around.
    if (entry.empty() || entry.size() > host.size()) continue;
    const std::string_view tail = host.substr(host.size() - entry.size());
    if (!EqualsIgnoreCase(tail, entry)) continue;
    // A suffix must start at a label: "example.com" matches "api.example.com", where host[3] is a
    // dot, but not "myexample.com", where host[1] is "y". Testing equal sizes first avoids an
    // index before the start.
    if (tail.size() == host.size() || host[host.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

std::string ProxyHint(const ProxyChoice& proxy, std::string_view what) {
  auto parts = ParseUrl(proxy.url, UrlKind::kProxy);
  std::string where = parts && !parts->host.empty() ? parts->host : "(unparsable address)";
  if (parts && !parts->port.empty()) where += ":" + parts->port;
  return " (the proxy " + OneLine(where, kAddressBytes) + " from " + proxy.variable + " " +
         std::string(what) + ")";
}

void RememberProxySecrets() {
  // Covers HTTP_PROXY too, though ProxyVariableFor never reads it: its value may still hold a
  // password.
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (const char* value = std::getenv(name)) RememberUrlSecrets(value, UrlKind::kProxy);
  }
}

}  // namespace platform
