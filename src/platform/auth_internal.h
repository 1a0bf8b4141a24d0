// Pieces shared by the credential types: reading the fields of a credentials
// file, and a token source that caches what a token endpoint hands out.
// A credential type is one TokenSource class, a factory below and one row in
// the type table of auth.cc.
#pragma once

#include "platform/auth.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::internal {

using SystemNow = std::function<std::chrono::system_clock::time_point()>;

inline constexpr const char* kDefaultTokenUri = "https://oauth2.googleapis.com/token";

// The fields of one credentials file of a known type. Every error names the
// type and the file, and never quotes a value: any field may be a secret.
class CredentialFile {
 public:
  CredentialFile(const nlohmann::json& fields, std::string_view type, std::string_view origin,
                 const CredentialOptions& options)
      : fields_(fields), type_(type), origin_(origin), options_(options) {}

  // A string field that must be present and not empty.
  Result<std::string> Required(std::string_view name) const;
  // A string field that may be absent or empty, then `fallback`.
  Result<std::string> Optional(std::string_view name, std::string_view fallback) const;
  // A token endpoint from `name` (default `fallback`) that may carry secrets:
  // https, or http on a loopback host.
  Result<std::string> TokenUri(std::string_view name, std::string_view fallback) const;
  // "<type> credentials in <origin>: <problem>"
  Error Problem(std::string_view problem) const;

  const CredentialOptions& options() const { return options_; }

 private:
  const nlohmann::json& fields_;
  std::string type_;
  std::string origin_;
  const CredentialOptions& options_;
};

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
  Result<AccessToken> Token(HttpClient& http, const Context& ctx) final;

 protected:
  // One request for a new token.
  virtual Result<FetchedToken> Fetch(HttpClient& http, const Context& ctx) = 0;
  std::chrono::system_clock::time_point Now() const { return now_(); }

 private:
  SystemNow now_;
  std::optional<AccessToken> cached_;
  std::optional<std::chrono::system_clock::time_point> expiry_;
};

struct TokenRequest {
  HttpRequest http;
  // What the request carries that must never show in an error, even when a
  // server echoes the request back in its answer.
  std::vector<std::string> secrets;
  // Appended to the error when the endpoint answers with OAuth's "invalid_grant".
  std::string invalidGrantHint;
};

// Sends `request` and reads an OAuth 2.0 token answer. Errors start with
// "token request to <url> failed: ".
Result<FetchedToken> RequestToken(HttpClient& http, const Context& ctx,
                                  const TokenRequest& request);

// Factories of the credential types.
Result<std::unique_ptr<TokenSource>> NewServiceAccountSource(const CredentialFile& file);
Result<std::unique_ptr<TokenSource>> NewAuthorizedUserSource(const CredentialFile& file);
// `host` is "name" or "name:port", reached over plain http and never through a proxy.
std::unique_ptr<TokenSource> NewMetadataServerSource(std::string host, SystemNow now);

}  // namespace platform::internal
