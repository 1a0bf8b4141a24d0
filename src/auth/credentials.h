// Credentials: where bearer tokens come from. The service client sees only a
// TokenSource; everything about files, key signing and token endpoints stays here.
#pragma once

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/redact.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace auth {

// An access token that cannot be printed: no stream operator, no conversion.
class AccessToken {
 public:
  // Every token is remembered, whatever its source, so that no message
  // built from outside text can show it.
  explicit AccessToken(std::string value) : value_(std::move(value)) {
    platform::RememberSecret(value_);
  }
  std::string AuthorizationHeader() const { return "Authorization: Bearer " + value_; }

 private:
  std::string value_;
};

// Not thread-safe: one caller at a time, as the rest of the program is.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A token valid for the next request: cached, or fetched through `http`.
  virtual platform::Result<AccessToken> Token(platform::HttpClient& http,
                                              const platform::Context& ctx) = 0;
};

struct Credentials {
  std::unique_ptr<TokenSource> tokens;
  // x-goog-user-project when not empty: GOOGLE_CLOUD_QUOTA_PROJECT, else the
  // file's quota_project_id.
  std::string quotaProject;
  // GOOGLE_CLOUD_UNIVERSE_DOMAIN, else the file's universe_domain; the two
  // must agree.
  std::string universeDomain = "googleapis.com";
};

// The largest credential file read: a credentials file, a subject token
// file or a command's output file. Far above the largest of them, a service
// account key, and still small enough that /dev/zero or a wrong path is not
// read whole.
inline constexpr std::size_t kMaxCredentialFileBytes = 1u << 20;

inline constexpr const char* kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";

// What the lookup reads besides the environment; production defaults, tests
// substitute a fixed clock and their own files.
struct CredentialOptions {
  // Stamps signed assertions and decides when a cached token is too old.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // Starts with "Google" on a Google Compute Engine VM.
  std::string productNamePath = "/sys/class/dmi/id/product_name";
};

// Yields `token` on every request; never refreshed or checked.
std::unique_ptr<TokenSource> NewFixedTokenSource(std::string token);

// Credentials of one fixed token. The token says nothing of its universe, so
// GOOGLE_CLOUD_UNIVERSE_DOMAIN alone chooses it (googleapis.com when unset).
platform::Result<Credentials> FixedTokenCredentials(std::string token);

// Application Default Credentials, in Google's lookup order. Reads the
// environment and files now and fails when nothing usable is found; sends
// no request and runs no command (tokens are fetched when first needed).
// Files may hold service_account, authorized_user, external_account,
// external_account_authorized_user or impersonated_service_account
// credentials.
platform::Result<Credentials> FindDefaultCredentials(const CredentialOptions& options = {});

// Credentials from the text of a credentials file; `origin` names the file in errors.
platform::Result<Credentials> CredentialsFromJson(std::string_view text, std::string_view origin,
                                                  const CredentialOptions& options = {});

}  // namespace auth
