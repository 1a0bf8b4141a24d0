// Which proxy a request goes through, as curl would pick it from the
// environment, and the one exception the program makes: plain http to
// loopback goes direct. curl is handed the choice, never the variables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A plain-http loopback URL (a local emulator, a local token endpoint) never
// goes through a proxy: the proxy would read the bearer token in clear, and
// a proxy on another host would reach its own loopback, not ours.
bool MustGoDirect(const std::string& url);

// A proxy variable's value, its user info taken out (url.h, UrlKind::kProxy:
// up to the last "@", so a password may hold any byte) to be handed to curl
// apart from the URL: no message of curl's can quote it.
struct ProxyChoice {
  std::string url;                      // without its user info: what curl is given
  std::string variable;                 // where it came from
  std::optional<std::string> user;      // percent-decoded
  std::optional<std::string> password;  // percent-decoded
  // Why the URL cannot be read, if it cannot; the error names the variable
  // and this reason, never the URL's text.
  std::optional<std::string> invalid;
};

// The proxy variable curl would read for `url` (https_proxy, HTTPS_PROXY,
// http_proxy for http only, all_proxy, ALL_PROXY), before no_proxy is
// applied; nullopt for none.
std::optional<ProxyChoice> ProxyVariableFor(const std::string& url);

// The proxy a request to `url` goes through: ProxyVariableFor unless no_proxy
// names the host. With useProxy false, or for a URL that must go direct,
// none.
std::optional<ProxyChoice> ProxyFor(const std::string& url, bool useProxy);

// True when the no_proxy list names `host` (or "*"): a name matches itself
// and its subdomains, with or without a leading dot.
bool NoProxyMatches(std::string_view list, std::string_view host);

// " (the proxy HOST:PORT from VARIABLE <what>)" for an error message: never
// the proxy's user or password.
std::string ProxyHint(const ProxyChoice& proxy, std::string_view what);

// The proxy variables' user names and passwords, kept out of every message.
void RememberProxySecrets();

}  // namespace platform
