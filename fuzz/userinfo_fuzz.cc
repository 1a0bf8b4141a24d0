// URLs whose user info holds any bytes, through the two paths that take a URL
// from the environment: a proxy variable, and the Cloud Build endpoint
// override. Each request goes to a closed port on 127.0.0.1, so nothing
// leaves the machine and every run ends in an error message; no message may
// hold a run of 4 bytes of the user name or the password, as written or
// percent-decoded.
//
// A message holds text of its own (a variable's name, a host, curl's words),
// which a user name may share by chance. So each run is made twice, the
// second time with every letter and digit of the user info swapped for
// another of its kind, which parses alike: a run of the user info found in
// the first message is a leak only if the second does not hold it too.
//
// Input: byte 0 picks the path and the URL's shape, byte 1 the user name's
// length; the user name and the password follow. NUL bytes are dropped (no
// variable can hold one).
#include "cloudbuild/connection.h"
#include "fuzz/fuzz_check.h"
#include "platform/percent.h"
#include "platform/redact.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string closedPort;  // set once: a port on 127.0.0.1 that nothing listens on

std::string findClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
  if (fd >= 0) ::close(fd);
  // Port 0 is never listened on either.
  return std::to_string(bound ? ntohs(addr.sin_port) : 0);
}

// The same byte's twin: a letter or digit moves on by one within its kind
// (hex letters among themselves, so that escapes stay escapes; "0" stays, so
// that "%00" stays a NUL); every other byte stays.
char twinOf(char ch) {
  auto within = [ch](char first, char last) {
    return static_cast<char>(first + (ch - first + 1) % (last - first + 1));
  };
  if (ch >= 'a' && ch <= 'f') return within('a', 'f');
  if (ch >= 'g' && ch <= 'z') return within('g', 'z');
  if (ch >= 'A' && ch <= 'F') return within('A', 'F');
  if (ch >= 'G' && ch <= 'Z') return within('G', 'Z');
  if (ch >= '1' && ch <= '9') return within('1', '9');
  return ch;
}

std::string twinOf(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char ch) { return twinOf(ch); });
  return out;
}

// True when `text` starts with "scheme://".
bool spellsScheme(std::string_view text) {
  const std::size_t end = text.find("://");
  if (end == std::string_view::npos || end == 0) return false;
  auto isAlpha = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); };
  if (!isAlpha(text[0])) return false;
  return std::all_of(
      text.begin() + 1, text.begin() + static_cast<std::ptrdiff_t>(end), [&](char ch) {
        return isAlpha(ch) || (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.';
      });
}

struct Shape {
  bool endpoint;         // else a proxy variable
  const char* scheme;    // what comes before the user info
  const char* variable;  // the proxy variable
  bool password;         // "user:password@", else "user@"
};

Shape shapeOf(std::uint8_t byte) {
  static const char* const kProxySchemes[] = {"http://", "", "socks5h://", "https://"};
  static const char* const kEndpointSchemes[] = {"https://", "http://", "HTTPS://", "https://"};
  static const char* const kVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  const bool endpoint = (byte & 1) != 0;
  const int scheme = (byte >> 1) & 3;
  return Shape{endpoint, endpoint ? kEndpointSchemes[scheme] : kProxySchemes[scheme],
               kVariables[(byte >> 3) & 3], (byte & 0x20) == 0};
}

// The message the run ends in; every path ends in an error.
std::string run(const Shape& shape, const std::string& user, const std::string& password) {
  platform::ForgetSecretsForTesting();  // else the list grows with every run
  const std::string userInfo = shape.password ? user + ":" + password : user;
  const std::string at = "@127.0.0.1:" + closedPort;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
  if (shape.endpoint) {
    ::setenv("CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD",
             (shape.scheme + userInfo + at + "/").c_str(), 1);
  } else {
    // https, so the request goes through the proxy even to loopback.
    ::setenv("CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD",
             ("https://127.0.0.1:" + closedPort + "/").c_str(), 1);
    ::setenv(shape.variable, (shape.scheme + userInfo + at).c_str(), 1);
  }
  auto client = cloudbuild::NewClientWithToken("fuzz-token-0123456789");
  if (!client) return client.error().message();
  auto connection = client->GetConnection("p", "global", "c");
  return connection ? std::string() : connection.error().message();
}

// A run of `length` bytes of `secret` that `message` holds and `twinMessage`
// does not; "" for none.
std::string leakedRun(std::string_view message, std::string_view twinMessage,
                      std::string_view secret) {
  constexpr std::size_t kLength = 4;
  for (std::size_t i = 0; i + kLength <= secret.size(); ++i) {
    const std::string_view piece = secret.substr(i, kLength);
    if (message.find(piece) != std::string_view::npos &&
        twinMessage.find(piece) == std::string_view::npos) {
      return std::string(piece);
    }
  }
  return "";
}

void checkNoLeak(const std::string& message, const std::string& twinMessage,
                 const std::string& secret) {
  for (const std::string& form : {secret, platform::PercentDecode(secret, false)}) {
    const std::string piece = leakedRun(message, twinMessage, form);
    FUZZ_CHECK(piece.empty(), "\"" + piece + "\" of \"" + form + "\" in: " + message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  closedPort = findClosedPort();
  for (const char* name : {"http_proxy", "no_proxy", "NO_PROXY", "GOOGLE_CLOUD_UNIVERSE_DOMAIN",
                           "SSL_CERT_FILE", "SSL_CERT_DIR", "CLOUDSDK_CORE_CUSTOM_CA_CERTS_FILE"}) {
    ::unsetenv(name);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Shape shape = shapeOf(data[0]);
  std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  bytes.erase(std::remove(bytes.begin(), bytes.end(), '\0'), bytes.end());
  const std::size_t userLength = std::min<std::size_t>(data[1], bytes.size());
  const std::string user = bytes.substr(0, userLength);
  const std::string password = shape.password ? bytes.substr(userLength) : "";
  // Without a scheme of its own, a proxy's user info must not spell one:
  // "http://x@host" is a URL with a scheme, whoever typed it.
  if (*shape.scheme == '\0' && spellsScheme(shape.password ? user + ":" + password : user)) {
    return 0;
  }

  const std::string message = run(shape, user, password);
  const std::string twinMessage = run(shape, twinOf(user), twinOf(password));
  checkNoLeak(message, twinMessage, user);
  checkNoLeak(message, twinMessage, password);
  return 0;
}
