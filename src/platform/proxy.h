// Which proxy a request goes through, as curl picks it from the environment,
// and the one exception the program makes: plain http to loopback goes direct.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A plain-http loopback URL (a local emulator, a local token endpoint) never
// goes through a proxy: the proxy would read the bearer token in clear, and
// a proxy on another host would reach its own loopback, not ours.
bool MustGoDirect(const std::string& url);

// The proxy a request to `url` goes through, and the variable it came from;
// nullopt for none. With useProxy false, or for a URL that must go direct,
// none.
struct ProxyChoice {
  std::string url;
  std::string variable;
};
std::optional<ProxyChoice> ProxyFor(const std::string& url, bool useProxy);

// True when the no_proxy list names `host` (or "*"): a name matches itself
// and its subdomains, with or without a leading dot.
bool NoProxyMatches(std::string_view list, std::string_view host);

// " (the proxy HOST:PORT from VARIABLE <what>)" for an error message: never
// the proxy's user or password.
std::string ProxyHint(const ProxyChoice& proxy, std::string_view what);

// curl reads the proxy variables itself, and its messages may quote one
// whole: their passwords are kept out of every message.
void RememberProxySecrets();

}  // namespace platform
