// The credential types. Each is one TokenSource class, a factory below and one
// row in the type table of credentials.cc.
#pragma once

#include "auth/credential_file.h"
#include "auth/credentials.h"
#include "auth/token_endpoint.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace auth::internal {

// The token source for a parsed credentials object, by its "type". `origin`
// names where it came from in errors.
platform::Result<std::unique_ptr<TokenSource>> TokenSourceFromFields(
    const nlohmann::json& fields, std::string_view origin, const CredentialOptions& options);

// A generateAccessToken call of the IAM Service Account Credentials API.
struct Impersonation {
  std::string url;      // https://iamcredentials.../serviceAccounts/EMAIL:generateAccessToken
  std::string account;  // EMAIL, as the URL names it
  std::vector<std::string> delegates;  // projects/-/serviceAccounts/...
  std::chrono::seconds lifetime{3600};
};
// The impersonation URL in field `name`, checked to be secure and to name a
// service account's generateAccessToken method.
platform::Result<Impersonation> ReadImpersonation(const CredentialFile& file,
                                                  std::string_view name);
// Trades `source` for a token of the impersonated account, scoped to the
// cloud platform.
platform::Result<FetchedToken> GenerateAccessToken(platform::HttpClient& http,
                                                   const platform::Context& ctx,
                                                   const Impersonation& impersonation,
                                                   const AccessToken& source,
                                                   std::chrono::system_clock::time_point now);

// Factories of the credential types.
platform::Result<std::unique_ptr<TokenSource>> NewServiceAccountSource(const CredentialFile& file);
platform::Result<std::unique_ptr<TokenSource>> NewAuthorizedUserSource(const CredentialFile& file);
platform::Result<std::unique_ptr<TokenSource>> NewExternalAccountSource(const CredentialFile& file);
platform::Result<std::unique_ptr<TokenSource>> NewExternalAccountUserSource(
    const CredentialFile& file);
platform::Result<std::unique_ptr<TokenSource>> NewImpersonatedSource(const CredentialFile& file);
// `host` is "name" or "name:port", reached over plain http and never through a proxy.
std::unique_ptr<TokenSource> NewMetadataServerSource(std::string_view host, SystemNow now);

}  // namespace auth::internal
