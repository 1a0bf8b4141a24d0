// Logins that hold a refresh token, exchanged at a token endpoint for an
// access token (RFC 6749 section 6): a person's user login, and a workforce
// identity federation login whose OAuth client authenticates with HTTP Basic
// (RFC 6749 section 2.3.1).
#include "auth/sources.h"
#include "platform/percent.h"

namespace auth::internal {
namespace {

// Says where the client id and secret travel: as form fields beside the refresh token, or in an
// Authorization header with the body free of them.
enum class ClientAuth { kInBody, kBasic };

// Holds what one refresh needs. The base class decides when Fetch runs, so the request is built
// afresh for each renewal and nothing of it is kept in between.
class RefreshTokenLogin final : public CachingTokenSource {
 public:
  RefreshTokenLogin(ClientAuth clientAuth, std::string clientId, std::string clientSecret,
                    std::string refreshToken, std::string tokenUrl, SystemNow now)
      : CachingTokenSource(std::move(now)),
        clientAuth_(clientAuth),
        clientId_(std::move(clientId)),
        clientSecret_(std::move(clientSecret)),
        refreshToken_(std::move(refreshToken)),
        tokenUrl_(std::move(tokenUrl)) {}

 protected:
  platform::Result<FetchedToken> Fetch(platform::HttpClient& http,
                                       const platform::Context& ctx) override {
    TokenRequest request;
    request.http.method = "POST";
    request.http.url = tokenUrl_;
    request.http.contentType = "application/x-www-form-urlencoded";
    if (clientAuth_ == ClientAuth::kBasic) {
      request.http.headers = {BasicAuthorization(clientId_, clientSecret_)};
      // Form encoding keeps a "&", "=" or "+" inside the token from being read as form syntax.
      request.http.body =
          platform::FormEncode({{"grant_type", "refresh_token"}, {"refresh_token", refreshToken_}});
    } else {
      request.http.body = platform::FormEncode({{"grant_type", "refresh_token"},
                                                {"client_id", clientId_},
                                                {"client_secret", clientSecret_},
                                                {"refresh_token", refreshToken_}});
    }
    // The usual cause: the login was revoked, or lapsed under a session policy.
    request.invalidGrantHint = "the login has expired or been revoked, log in again";
    // The hint reaches the user only if the endpoint refuses the request with the code
    // "invalid_grant". Other failures, such as a lost connection, are reported without advice to
    // log in again.
    return RequestToken(http, ctx, request);
  }

 private:
  ClientAuth clientAuth_;
  std::string clientId_;
  std::string clientSecret_;
  std::string refreshToken_;
  std::string tokenUrl_;
};

// `tokenUrlDefault` empty: the file must name the endpoint itself.
platform::Result<std::unique_ptr<TokenSource>> newLogin(const CredentialFile& file,
                                                        ClientAuth clientAuth,
                                                        const char* tokenUrlField,
                                                        const char* tokenUrlDefault) {
  // The fields are checked one after another and the first one that fails is the one reported, so
  // a file with several gaps shows them one at a time.
  auto clientId = file.Required("client_id");
  if (!clientId) return std::move(clientId).error();
  auto clientSecret = file.Required("client_secret");
  if (!clientSecret) return std::move(clientSecret).error();
  auto refreshToken = file.Required("refresh_token");
  if (!refreshToken) return std::move(refreshToken).error();
  if (*tokenUrlDefault == '\0') {
    // Asked first so that a field the file lacks is reported as missing. The value itself is read
    // by SecureUrl below.
    if (auto present = file.Required(tokenUrlField); !present) return std::move(present).error();
  }
  auto tokenUrl = file.SecureUrl(tokenUrlField, tokenUrlDefault);
  if (!tokenUrl) return std::move(tokenUrl).error();
  // The clock from the file's options is the one the base class measures expiry with, so it must
  // be set by the time a token is asked for.
  return std::make_unique<RefreshTokenLogin>(clientAuth, std::move(*clientId),
                                             std::move(*clientSecret), std::move(*refreshToken),
                                             std::move(*tokenUrl), file.options().now);
}

}  // namespace

// Sends the client's id and secret in the body. A file without "token_uri" falls back to the
// default endpoint.
platform::Result<std::unique_ptr<TokenSource>> NewAuthorizedUserSource(const CredentialFile& file) {
  return newLogin(file, ClientAuth::kInBody, "token_uri", kDefaultTokenUri);
}

// Differs from the authorized user login in two ways: the client authenticates with HTTP Basic,
// and the endpoint is read from "token_url", not "token_uri".
platform::Result<std::unique_ptr<TokenSource>> NewExternalAccountUserSource(
    const CredentialFile& file) {
  return newLogin(file, ClientAuth::kBasic, "token_url", "");
}

}  // namespace auth::internal
