// Which URLs the program may send a credential to, and the parts of a URL as
// the transport reads them.
#pragma once

#include "platform/error.h"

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
// The parts of `url`, or the parser's reason for refusing it ("Bad scheme").
Result<UrlParts> ParseUrl(const std::string& url);

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(std::string_view host);

// Accepts https URLs, and http ones only on a loopback host, so that a token
// never travels in the clear. `what` names the URL in the error.
Result<void> CheckSecureUrl(std::string_view url, std::string_view what);

}  // namespace platform
