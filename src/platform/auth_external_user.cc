// External account authorized users (workforce identity federation logins):
// a refresh token traded at the Security Token Service, the OAuth client
// authenticating with HTTP Basic (RFC 6749 sections 2.3.1 and 6).
#include "platform/auth_internal.h"

namespace platform::internal {
namespace {

// The inherited Token() decides when a new token is due and calls Fetch() only then. The four
// strings are set at construction and only read afterwards, so each fetch sends the same request.
class ExternalAccountUser final : public CachingTokenSource {
 public:
  ExternalAccountUser(std::string clientId, std::string clientSecret, std::string refreshToken,
                      std::string tokenUrl, SystemNow now)
      : CachingTokenSource(std::move(now)),
        clientId_(std::move(clientId)),
        clientSecret_(std::move(clientSecret)),
        refreshToken_(std::move(refreshToken)),
        tokenUrl_(std::move(tokenUrl)) {}

 protected:
  Result<FetchedToken> Fetch(HttpClient& http, const Context& ctx) override {
    TokenRequest request;
    request.http.method = "POST";
    request.http.url = tokenUrl_;
    request.http.contentType = "application/x-www-form-urlencoded";
    // The client identifies itself in this header alone, so the form body carries just the grant
    // type and the refresh token.
    request.http.headers = {BasicAuthorization(clientId_, clientSecret_)};
    request.http.body =
        FormEncode({{"grant_type", "refresh_token"}, {"refresh_token", refreshToken_}});
    // The encoded pair is listed beside the raw secret because base64 hides it from a text match:
    // id and pw become aWQ6cHc=, in which pw does not appear.
    request.secrets = {clientSecret_, refreshToken_, Base64(clientId_ + ":" + clientSecret_)};
    request.invalidGrantHint = "the login has expired or been revoked, log in again";
    return RequestToken(http, ctx, request);
  }

 private:
  std::string clientId_;
  std::string clientSecret_;
  std::string refreshToken_;
  std::string tokenUrl_;
};

}  // namespace

// Fields are checked in order and the first problem is returned. No request is sent here.
Result<std::unique_ptr<TokenSource>> NewExternalAccountUserSource(const CredentialFile& file) {
  auto clientId = file.Required("client_id");
  if (!clientId) return std::move(clientId).error();
  auto clientSecret = file.Required("client_secret");
  if (!clientSecret) return std::move(clientSecret).error();
  auto refreshToken = file.Required("refresh_token");
  if (!refreshToken) return std::move(refreshToken).error();
  // This type has no default endpoint. Required() turns an absent or empty token_url into an error
  // first, so the fallback given to SecureUrl() is not used.
  if (auto present = file.Required("token_url"); !present) return std::move(present).error();
  auto tokenUrl = file.SecureUrl("token_url", "");
  if (!tokenUrl) return std::move(tokenUrl).error();
  return std::make_unique<ExternalAccountUser>(std::move(*clientId), std::move(*clientSecret),
                                               std::move(*refreshToken), std::move(*tokenUrl),
                                               file.options().now);
}

}  // namespace platform::internal
