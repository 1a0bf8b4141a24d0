/*
 * Gets access tokens from an HTTP endpoint and keeps the latest one for reuse.
 * CachingTokenSource::Token returns the cached token while it is fresh and otherwise calls the
 * subclass's Fetch, which can build a request and pass it to RequestToken. That sends it through
 * SendTokenRequest and reads the 2xx answer with ReadTokenAnswer, then checks the token type and
 * lifetime. Failures travel as Result values. Secrets must be remembered while a request is built,
 * because a refusal puts the server's own words into the error.
 */
#include "auth/token_endpoint.h"

#include "auth/crypto.h"
#include "auth/token_answer.h"
#include "platform/json.h"
#include "platform/redact.h"
#include "platform/status_error.h"
#include "platform/text.h"
#include "platform/url.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace auth::internal {
namespace {

using nlohmann::json;

// OAuth endpoints name what went wrong in a string "error" member
// ({"error": "invalid_grant", "error_description": "..."}).
std::string oauthErrorCode(const std::string& bodyText) {
  // An empty result means "no usable code", whatever the reason, and the caller then simply leaves
  // its hint out.
  if (!platform::CheckJsonBounds(bodyText)) return "";
  json body = json::parse(bodyText, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return "";
  auto error = body.find("error");
  return error != body.end() && error->is_string() ? error->get<std::string>() : "";
}

// The token from an OAuth 2.0 answer.
platform::Result<FetchedToken> parseTokenAnswer(const std::string& bodyText) {
  auto answer = ReadTokenAnswer(bodyText, "access_token");
  if (!answer) return std::move(answer).error();
  const json& body = answer->body;
  auto tokenType = body.find("token_type");
  // A missing token_type is accepted. One that is not a string is read as "", which fails the
  // comparison and is refused like any other wrong type.
  if (tokenType != body.end()) {
    const std::string type = tokenType->is_string() ? tokenType->get<std::string>() : "";
    if (!platform::EqualsIgnoreCase(type, "bearer"))
      return platform::Error("the answer's token_type is not Bearer");
  }
  std::optional<std::chrono::seconds> expiresIn;
  auto expires = body.find("expires_in");
  if (expires != body.end()) {
    // A value that is not a number becomes -1, so the one range check below refuses it too: the
    // string "3600" is an error, while the number 3599.9 is cut to 3599. The upper limit also
    // keeps the cast to an integer defined and the later addition to the clock from overflowing.
    double seconds = expires->is_number() ? expires->get<double>() : -1;
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e9) {
      return platform::Error("the answer's expires_in is not a number of seconds");
    }
    expiresIn = std::chrono::seconds(static_cast<long long>(seconds));
  }
  return FetchedToken{std::move(answer->token), expiresIn};
}

}  // namespace

platform::Result<AccessToken> CachingTokenSource::Token(platform::HttpClient& http,
                                                        const platform::Context& ctx) {
  auto now = now_();
  // A token fetched at second 0 with a lifetime of 3600 is served until second 3540. One that
  // lives 60 seconds or less is fetched anew on each call, and one without an expiry is served for
  // as long as this object lives.
  if (cached_ && (!expiry_ || now < *expiry_ - kRefreshMargin)) return *cached_;
  auto fetched = Fetch(http, ctx);
  // A failed fetch leaves cached_ and expiry_ as they were, so the next call tries again.
  if (!fetched) return std::move(fetched).error();
  // Counted from before the request, so a slow answer errs on the early side.
  expiry_.reset();
  // The reset above matters when the new token names no lifetime: it would otherwise inherit the
  // expiry of the token it replaces.
  if (fetched->expiresIn) expiry_ = now + *fetched->expiresIn;
  cached_ = std::move(fetched->token);
  return *cached_;
}

platform::Result<TokenAnswer> ReadTokenAnswer(const std::string& bodyText,
                                              std::string_view tokenMember) {
  // A token answer is a few hundred bytes. A reply far larger, or shaped to
  // inflate as a parsed tree, is refused before it costs memory.
  if (bodyText.size() > kMaxTokenAnswerBytes)
    return platform::Error("the answer is larger than " + platform::ByteSize(kMaxTokenAnswerBytes));
  if (auto bounded = platform::CheckJsonBounds(bodyText); !bounded)
    return std::move(bounded).error();
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // ends in the error below.
  json body = json::parse(bodyText, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return platform::Error("the answer is not a JSON object");
  const std::string member(tokenMember);
  auto found = body.find(member);
  if (found == body.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
    return platform::Error("the answer has no " + member);
  }
  const std::string& value = found->get_ref<const std::string&>();
  // It goes into a header line: a space or control byte there would end it early.
  if (std::any_of(value.begin(), value.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    // The message names the member but leaves out its value, which is secret.
    return platform::Error("the answer's " + member + " holds spaces or control characters");
  }
  // `value` refers into `body`, so the token has to be built before the next line moves the body
  // away.
  AccessToken token(value);
  return TokenAnswer{std::move(body), std::move(token)};
}

platform::Error TokenRequestFailed(std::string_view url, platform::Error cause) {
  // Named as the HTTP client names it: without its user info.
  return platform::Error::Wrap("token request to " +
                                   platform::TakeUserInfo(url, platform::UrlKind::kResource).url +
                                   " failed",
                               std::move(cause));
}

platform::Result<platform::HttpResponse> SendTokenRequest(platform::HttpClient& http,
                                                          const platform::Context& ctx,
                                                          const TokenRequest& request) {
  auto response = http.Send(request.http, ctx);
  if (!response) return TokenRequestFailed(request.http.url, std::move(response).error());
  if (response->status < 200 || response->status > 299) {
    // Every secret sent was remembered as it was built, so an echo of one is hidden.
    std::string text = platform::StatusError(*response).message();
    // The hint is looked up only when there is one to add, so other callers don't pay for a second
    // parse of the body.
    if (!request.invalidGrantHint.empty() && oauthErrorCode(response->body) == "invalid_grant") {
      text += "; " + request.invalidGrantHint;
    }
    return TokenRequestFailed(request.http.url, platform::Error(std::move(text)));
  }
  return response;
}

platform::Result<FetchedToken> RequestToken(platform::HttpClient& http,
                                            const platform::Context& ctx,
                                            const TokenRequest& request) {
  auto response = SendTokenRequest(http, ctx, request);
  if (!response) return std::move(response).error();
  auto token = parseTokenAnswer(response->body);
  // Errors from SendTokenRequest already carry the "token request to" prefix and pass through
  // above unchanged. Only a parse error still needs it.
  if (!token) return TokenRequestFailed(request.http.url, std::move(token).error());
  return token;
}

std::string RememberBasicCredentials(std::string_view user, std::string_view password) {
  const std::string pair = std::string(user) + ":" + std::string(password);
  std::string encoded = Base64(pair);
  // Both forms are registered before either leaves this function. For user "ab" and password "c"
  // they are "ab:c" and "YWI6Yw==".
  platform::RememberSecret(pair);
  platform::RememberSecret(encoded);
  return encoded;
}

std::string BasicAuthorization(std::string_view clientId, std::string_view clientSecret) {
  return "Authorization: Basic " + RememberBasicCredentials(clientId, clientSecret);
}

}  // namespace auth::internal
