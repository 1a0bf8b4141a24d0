// Service account impersonation: a token of one identity traded at the IAM
// Service Account Credentials API for a short-lived token of a service
// account. External accounts use the call too; impersonated_service_account
// files consist of nothing else.
#include "auth/sources.h"
#include "auth/token_answer.h"
#include "platform/json.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace auth::internal {
namespace {

using nlohmann::json;
using std::chrono::system_clock;

// Turns a configured URL into a checked Impersonation and spends another source's token on it. The
// factory wraps a nested token source in an Impersonated, whose Fetch first asks that source for a
// token and then hands it to GenerateAccessToken, which posts the request and gives the body to
// parseAnswer. The expiry arrives as an absolute time and leaves as seconds remaining, so the
// clock value passed along decides the lifetime reported.
constexpr std::string_view kAccountsSegment = "/serviceAccounts/";
constexpr std::string_view kMethodSuffix = ":generateAccessToken";

// An RFC 3339 time as the API writes it: "2024-05-01T12:00:00Z", perhaps
// with fractional seconds or a numeric offset.
std::optional<system_clock::time_point> parseTimestamp(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, consumed = 0;
  // %n is not among the 6 conversions counted; it records how many characters were read. Requiring
  // 19, the length of 2024-05-01T12:00:00, rejects shortened fields: 2024-5-01T12:00:00 stops at
  // 18. It also keeps the substr(19) below in range.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &consumed) != 6 ||
      consumed != 19) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(text).substr(19);
  if (rest.starts_with('.')) {
    // A fraction is skipped, not kept: in ".123Z" the first non-digit is at index 4, which leaves
    // "Z". Index 1 means no digit follows the point. If digits run to the end, nothing is left and
    // the missing zone is rejected below.
    std::size_t digits = rest.find_first_not_of("0123456789", 1);
    if (digits == 1) return std::nullopt;
    rest.remove_prefix(digits == std::string_view::npos ? rest.size() : digits);
  }
  long offsetSeconds = 0;
  if (rest == "Z" || rest == "z") {
    // UTC
  } else if (int oh = 0, om = 0, n = 0;
             rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') &&
             std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d%n", &oh, &om, &n) == 2 &&
             n == 5) {
    // The offset is how far the written time is ahead of UTC, so it is subtracted at the end:
    // 12:00:00+02:00 gives 7200 and becomes 10:00:00 UTC, while -05:30 gives -19800 and moves the
    // time later.
    offsetSeconds = (rest[0] == '+' ? 1 : -1) * (oh * 3600L + om * 60L);
  } else {
    return std::nullopt;
  }
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // timegm takes the fields as UTC; mktime would apply the machine's own time zone and shift the
  // expiry by it.
  std::time_t utc = timegm(&fields);
  if (utc == static_cast<std::time_t>(-1)) return std::nullopt;
  return system_clock::from_time_t(utc - offsetSeconds);
}

// {"accessToken": "...", "expireTime": "..."}. The body is never quoted: it
// holds the token.
platform::Result<FetchedToken> parseAnswer(const std::string& bodyText,
                                           system_clock::time_point now) {
  auto answer = ReadTokenAnswer(bodyText, "accessToken");
  if (!answer) return std::move(answer).error();
  const json& body = answer->body;
  auto expireTime = body.find("expireTime");
  std::optional<system_clock::time_point> expiry;
  if (expireTime != body.end() && expireTime->is_string()) {
    expiry = parseTimestamp(expireTime->get<std::string>());
  }
  // An absent, non-string or unparsable expireTime ends here alike: the token is refused rather
  // than given a guessed lifetime.
  if (!expiry) return platform::Error("the answer's expireTime is not an RFC 3339 time");
  auto left = std::chrono::duration_cast<std::chrono::seconds>(*expiry - now);
  // An expiry already past is clamped, so one 10 seconds ago yields 0 and not -10.
  return FetchedToken{std::move(answer->token), std::max(left, std::chrono::seconds(0))};
}

class Impersonated final : public CachingTokenSource {
 public:
  Impersonated(std::unique_ptr<TokenSource> source, Impersonation impersonation, SystemNow now)
      : CachingTokenSource(std::move(now)),
        source_(std::move(source)),
        impersonation_(std::move(impersonation)) {}

 protected:
  platform::Result<FetchedToken> Fetch(platform::HttpClient& http,
                                       const platform::Context& ctx) override {
    auto source = source_->Token(http, ctx);
    if (!source) return platform::Error::Wrap("source credentials", std::move(source).error());
    // Now() is read once the source token has arrived. Read before that, it would overstate the
    // remaining lifetime by however long the source took.
    return GenerateAccessToken(http, ctx, impersonation_, *source, Now());
  }

 private:
  std::unique_ptr<TokenSource> source_;
  Impersonation impersonation_;
};

}  // namespace

platform::Result<Impersonation> ReadImpersonation(const CredentialFile& file,
                                                  std::string_view name) {
  // Presence is checked separately because SecureUrl takes a fallback, and this field has no
  // default to offer.
  if (auto present = file.Required(name); !present) return std::move(present).error();
  auto url = file.SecureUrl(name, "");
  if (!url) return std::move(url).error();
  // .../serviceAccounts/EMAIL:generateAccessToken, nothing after it.
  std::size_t at = url->rfind(kAccountsSegment);
  std::size_t accountStart = at == std::string::npos ? 0 : at + kAccountsSegment.size();
  // The size test refuses an empty account name and keeps the subtraction below from wrapping
  // around. Searching from accountStart leaves slashes earlier in the URL alone but refuses a
  // further path, query or fragment in the name.
  if (at == std::string::npos || !url->ends_with(kMethodSuffix) ||
      url->size() <= accountStart + kMethodSuffix.size() ||
      url->find_first_of("/?#", accountStart) != std::string::npos) {
    return file.Problem(file.Field(name) +
                        " does not name a service account's generateAccessToken method");
  }
  Impersonation impersonation;
  // Takes what lies between the segment and the suffix:
  // ".../serviceAccounts/a@b:generateAccessToken" gives "a@b". This has to come before the URL is
  // moved from.
  impersonation.account =
      url->substr(accountStart, url->size() - accountStart - kMethodSuffix.size());
  impersonation.url = std::move(*url);
  return impersonation;
}

platform::Result<FetchedToken> GenerateAccessToken(platform::HttpClient& http,
                                                   const platform::Context& ctx,
                                                   const Impersonation& impersonation,
                                                   const AccessToken& source,
                                                   system_clock::time_point now) {
  // The lifetime is sent as a string of seconds with a unit, "3600s" for the default.
  json body = {{"scope", json::array({kCloudPlatformScope})},
               {"lifetime", std::to_string(impersonation.lifetime.count()) + "s"}};
  if (!impersonation.delegates.empty()) body["delegates"] = impersonation.delegates;
  TokenRequest request;
  request.http.method = "POST";
  request.http.url = impersonation.url;
  request.http.headers = {source.AuthorizationHeader()};
  request.http.body = platform::DumpLossy(body);
  auto response = SendTokenRequest(http, ctx, request);
  if (!response) return std::move(response).error();
  // Only a failure to read the answer is wrapped with the URL here; an error from SendTokenRequest
  // is passed on as it came.
  auto token = parseAnswer(response->body, now);
  if (!token) return TokenRequestFailed(impersonation.url, std::move(token).error());
  return token;
}

platform::Result<std::unique_ptr<TokenSource>> NewImpersonatedSource(const CredentialFile& file) {
  auto impersonation = ReadImpersonation(file, "service_account_impersonation_url");
  if (!impersonation) return std::move(impersonation).error();
  auto delegates = file.StringList("delegates");
  if (!delegates) return std::move(delegates).error();
  // The API wants resource names; files often list bare e-mail addresses.
  for (std::string& delegate : *delegates) {
    // "a@b" becomes "projects/-/serviceAccounts/a@b"; an entry that already starts with
    // "projects/" is left as written.
    if (!delegate.starts_with("projects/")) delegate = "projects/-/serviceAccounts/" + delegate;
  }
  impersonation->delegates = std::move(*delegates);
  auto sourceObject = file.Object("source_credentials");
  if (!sourceObject) return std::move(sourceObject).error();
  if (!*sourceObject) return file.Problem("no " + file.Field("source_credentials") + " field");
  // The nested object goes through the same choice by type as a whole file does, with the same
  // options. Its origin names both the field and the outer file, so an error inside it can be
  // traced.
  auto source = TokenSourceFromFields((*sourceObject)->fields(),
                                      "source_credentials of " + file.origin(), file.options());
  if (!source) return std::move(source).error();
  return std::make_unique<Impersonated>(std::move(*source), std::move(*impersonation),
                                        file.options().now);
}

}  // namespace auth::internal
