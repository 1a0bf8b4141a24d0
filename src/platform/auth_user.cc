// Authorized user credentials: the refresh token of a person's login,
// exchanged at the token endpoint for an access token (RFC 6749 section 6).
#include "platform/auth_internal.h"

namespace platform::internal {
namespace {

// Supplies the refresh-token exchange to the caching base class. Fetch never writes the four
// strings, so every exchange sends the same refresh token.
class AuthorizedUser final : public CachingTokenSource {
 public:
  AuthorizedUser(std::string clientId, std::string clientSecret, std::string refreshToken,
                 std::string tokenUri, SystemNow now)
      : CachingTokenSource(std::move(now)),
        clientId_(std::move(clientId)),
        clientSecret_(std::move(clientSecret)),
        refreshToken_(std::move(refreshToken)),
        tokenUri_(std::move(tokenUri)) {}

 protected:
  Result<FetchedToken> Fetch(HttpClient& http, const Context& ctx) override {
    TokenRequest request;
    request.http.method = "POST";
    request.http.url = tokenUri_;
    request.http.contentType = "application/x-www-form-urlencoded";
    // The client authenticates with form fields in the body, not with an Authorization header.
    request.http.body = FormEncode({{"grant_type", "refresh_token"},
                                    {"client_id", clientId_},
                                    {"client_secret", clientSecret_},
                                    {"refresh_token", refreshToken_}});
    // Names the two body fields that are credentials; a further secret added to the body belongs
    // here too.
    request.secrets = {clientSecret_, refreshToken_};
    // The usual cause: the login was revoked, or lapsed under a session policy.
    request.invalidGrantHint = "the login has expired or been revoked, log in again";
    return RequestToken(http, ctx, request);
  }

 private:
  std::string clientId_;
  std::string clientSecret_;
  std::string refreshToken_;
  std::string tokenUri_;
};

}  // namespace

// Checks the fields in order and returns at the first failure: if client_secret and refresh_token
// are both refused, only client_secret is reported.
Result<std::unique_ptr<TokenSource>> NewAuthorizedUserSource(const CredentialFile& file) {
  auto clientId = file.Required("client_id");
  // The two Result types hold different values, so just the Error is moved out and converted
  // implicitly.
  if (!clientId) return std::move(clientId).error();
  auto clientSecret = file.Required("client_secret");
  if (!clientSecret) return std::move(clientSecret).error();
  auto refreshToken = file.Required("refresh_token");
  if (!refreshToken) return std::move(refreshToken).error();
  // Unlike the three fields above, this one has a default to pass, yet the lookup can still fail.
  auto tokenUri = file.SecureUrl("token_uri", kDefaultTokenUri);
  if (!tokenUri) return std::move(tokenUri).error();
  // Empties the four locals, so nothing may read them afterwards.
  return std::make_unique<AuthorizedUser>(std::move(*clientId), std::move(*clientSecret),
                                          std::move(*refreshToken), std::move(*tokenUri),
                                          file.options().now);
}

}  // namespace platform::internal
