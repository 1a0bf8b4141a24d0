// Credentials: where bearer tokens come from. The service client sees only a
// TokenSource; everything about files, key signing and token endpoints stays here.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"

namespace platform {

// An access token that cannot be printed: no stream operator, no conversion.
class AccessToken {
 public:
  explicit AccessToken(std::string value) : value_(std::move(value)) {}
  std::string AuthorizationHeader() const { return "Authorization: Bearer " + value_; }

 private:
  std::string value_;
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A token valid for the next request: cached, or fetched through `http`.
  virtual Result<AccessToken> Token(HttpClient& http, const Context& ctx) = 0;
};

struct Credentials {
  std::unique_ptr<TokenSource> tokens;
  std::string quotaProject;                    // x-goog-user-project when not empty
  std::string universeDomain = "googleapis.com";
};

inline constexpr const char* kCloudPlatformScope =
    "https://www.googleapis.com/auth/cloud-platform";

// Yields `token` on every request; never refreshed or checked.
std::unique_ptr<TokenSource> NewFixedTokenSource(std::string token);

// Application Default Credentials, in Google's lookup order. Reads the
// environment and files now and fails when nothing usable is found; sends
// no request (tokens are fetched when first needed).
Result<Credentials> FindDefaultCredentials();

// Credentials from the text of a credentials file; `origin` names the file in errors.
Result<Credentials> CredentialsFromJson(std::string_view json, std::string_view origin);

}  // namespace platform
