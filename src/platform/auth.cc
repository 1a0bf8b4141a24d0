/*
 * Wraps a ready-made token string in a TokenSource that builds a new AccessToken from its stored
 * copy on each call, using neither the HTTP client nor the context, so Token() itself cannot fail.
 */
#include "platform/auth.h"
// Placeholder; replaced by the credential lookup.
namespace platform {
namespace {
class Fixed : public TokenSource {
 public:
  explicit Fixed(std::string t) : token_(std::move(t)) {}
  Result<AccessToken> Token(HttpClient&, const Context&) override { return AccessToken(token_); }
 private:
  std::string token_;
};
}  // namespace
std::unique_ptr<TokenSource> NewFixedTokenSource(std::string token) { return std::make_unique<Fixed>(std::move(token)); }
Result<Credentials> FindDefaultCredentials() { return Error("not implemented"); }
Result<Credentials> CredentialsFromJson(std::string_view, std::string_view) { return Error("not implemented"); }
}  // namespace platform
