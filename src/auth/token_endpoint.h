// Asking a token endpoint for an access token, and a token source that
// caches what it hands out until shortly before it expires.
#pragma once

#include "auth/credentials.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace auth::internal {

using SystemNow = std::function<std::chrono::system_clock::time_point()>;

inline constexpr const char* kDefaultTokenUri = "https://oauth2.googleapis.com/token";

struct FetchedToken {
  AccessToken token;
  std::optional<std::chrono::seconds> expiresIn;  // none: good for the rest of the run
};

// Fetches a token when it has none or the one it has is about to expire.
class CachingTokenSource : public TokenSource {
 public:
  // A token is replaced this long before it expires, so that it does not
  // lapse between being handed out and reaching the service.
  static constexpr std::chrono::seconds kRefreshMargin{60};

  explicit CachingTokenSource(SystemNow now) : now_(std::move(now)) {}
  platform::Result<AccessToken> Token(platform::HttpClient& http,
                                      const platform::Context& ctx) final;

 protected:
  // One request (or chain of requests) for a new token.
  virtual platform::Result<FetchedToken> Fetch(platform::HttpClient& http,
                                               const platform::Context& ctx) = 0;
  std::chrono::system_clock::time_point Now() const { return now_(); }

 private:
  SystemNow now_;
  std::optional<AccessToken> cached_;
  std::optional<std::chrono::system_clock::time_point> expiry_;
};

// Whatever secret a request carries was remembered (platform/redact.h) when
// it was built, so that no error shows it, even when a server echoes the
// request back in its answer.
struct TokenRequest {
  platform::HttpRequest http;
  // Appended to the error when the endpoint answers with OAuth's "invalid_grant".
  std::string invalidGrantHint;
};

// A token answer or a subject token is a few KB at most; past this it is
// refused unparsed.
inline constexpr std::size_t kMaxTokenAnswerBytes = 1u << 20;

// "token request to <url> failed: <cause>"
platform::Error TokenRequestFailed(std::string_view url, platform::Error cause);
// Sends `request` and returns its 2xx answer; a refusal becomes an error
// with every secret scrubbed from the server's words.
platform::Result<platform::HttpResponse> SendTokenRequest(platform::HttpClient& http,
                                                          const platform::Context& ctx,
                                                          const TokenRequest& request);
// SendTokenRequest, then reads an OAuth 2.0 token answer. Errors start with
// "token request to <url> failed: ".
platform::Result<FetchedToken> RequestToken(platform::HttpClient& http,
                                            const platform::Context& ctx,
                                            const TokenRequest& request);

// "Authorization: Basic ..." for OAuth client authentication; the pair and
// its encoding are remembered as secrets.
std::string BasicAuthorization(std::string_view clientId, std::string_view clientSecret);

// The Basic credentials of `user` and `password` as a header carries them
// (base64 of "user:password"). Both spellings of the pair are remembered as
// secrets: they are as secret as the password in them.
std::string RememberBasicCredentials(std::string_view user, std::string_view password);

}  // namespace auth::internal
