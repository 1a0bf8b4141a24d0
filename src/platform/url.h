// Which URLs the program may send a credential to, and the parts of a URL as
// the transport reads them.
#pragma once

#include "platform/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A URL split by the parser requests go through, so a check made on its parts
// holds for what is sent. Parts the URL lacks are empty.
struct UrlParts {
  std::string scheme;  // lower-cased
  std::string host;    // an IPv6 address in brackets
  std::string port;
  std::string path;
  std::string query;  // without its "?"
};

// What a URL is for, which says where its user info ends.
enum class UrlKind {
  // A request's URL: at the last "@" before the first "/", "?" or "#" after
  // "scheme://", as RFC 3986 and curl read it ("/sa@p:generateAccessToken" is
  // a path).
  kResource,
  // A base URL that request paths are appended to (an API endpoint): at the
  // last "@" of all, as a proxy's. CheckSecureUrl refuses one that a request
  // would read otherwise (an "@" after a "/", "?" or "#"), which is where a
  // password written with one of those bare would put it.
  kBase,
  // A proxy: at the last "@" of all, since a proxy URL has no path, so a
  // password may hold any byte. "scheme://" may be missing, as curl allows.
  kProxy,
};

// A URL's text with "userinfo@" taken out, so that no parser, message or
// library downstream ever holds it, and the user info's two parts as written
// (percent-encoded or not: PercentDecode gives what they mean).
struct UrlUserInfo {
  std::string url;                      // the text without "userinfo@"
  std::optional<std::string> user;      // nullopt: no user info
  std::optional<std::string> password;  // nullopt: no ":" in the user info
};
UrlUserInfo TakeUserInfo(std::string_view url, UrlKind kind);

// The parts of `url`, or the parser's reason for refusing it ("Bad scheme").
// A proxy's URL is read as curl reads one: any scheme, and "http://" when it
// has none. The user info is read too: take it out first (TakeUserInfo).
Result<UrlParts> ParseUrl(const std::string& url, UrlKind kind = UrlKind::kResource);

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(std::string_view host);

// Accepts https URLs, and http ones only on a loopback host, so that a token
// never travels in the clear. `what` names the URL in the error, which shows
// the URL only without its user info, and not at all when it cannot be
// parsed. The URL's user info and query values are remembered as secrets.
Result<void> CheckSecureUrl(std::string_view url, std::string_view what,
                            UrlKind kind = UrlKind::kResource);

}  // namespace platform
