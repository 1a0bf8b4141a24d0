// AWS as the identity provider: a GetCallerIdentity request signed with the
// workload's AWS keys is the subject token; Google's Security Token Service
// replays it to learn who the caller is. Region and keys come from the
// standard AWS environment variables. The EC2 instance metadata service
// (region_url, url, imdsv2_session_token_url) is not consulted.
#include "auth/external_account.h"
#include "auth/subject/sigv4.h"
#include "platform/env.h"
#include "platform/json.h"
#include "platform/percent.h"
#include "platform/redact.h"
#include "platform/url.h"

#include <algorithm>
#include <cstdlib>

namespace auth::internal {
namespace {

using nlohmann::json;

// Builds a signed AWS request and serialises it as the subject token, without sending anything
// itself. The factory checks the configuration and keeps the URL with its region placeholder;
// Subject then reads the environment, fills in the region, signs and encodes, on each call.
// Changed variables therefore take effect at the next call, and missing ones are reported there
// rather than at construction.
constexpr std::string_view kRegionPlaceholder = "{region}";

std::string withRegion(std::string url, std::string_view region) {
  for (std::size_t at = url.find(kRegionPlaceholder); at != std::string::npos;
       at = url.find(kRegionPlaceholder, at + region.size())) {
    url.replace(at, kRegionPlaceholder.size(), region);
  }
  return url;
}

class AwsSubject final : public SubjectTokenSource {
 public:
  AwsSubject(std::string verificationUrl, std::string audience, SystemNow now)
      : verificationUrl_(std::move(verificationUrl)),
        audience_(std::move(audience)),
        now_(std::move(now)) {}

  platform::Result<std::string> Subject(platform::HttpClient&, const platform::Context&) override {
    // An empty AWS_REGION counts as unset. The variable's name is kept, not just its value, so the
    // error below can say which one is malformed.
    const char* regionVariable =
        platform::Env("AWS_REGION").empty() ? "AWS_DEFAULT_REGION" : "AWS_REGION";
    const std::string region = platform::Env(regionVariable);
    if (region.empty()) {
      return platform::Error(
          "AWS credentials need AWS_REGION or AWS_DEFAULT_REGION set (the instance metadata "
          "service is not consulted)");
    }
    // It becomes part of a host name.
    if (!std::all_of(region.begin(), region.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        })) {
      return platform::Error(std::string(regionVariable) + " is not an AWS region name");
    }
    AwsKeys keys{platform::Env("AWS_ACCESS_KEY_ID"), platform::Env("AWS_SECRET_ACCESS_KEY"),
                 platform::Env("AWS_SESSION_TOKEN")};
    // Both are registered before any later step can fail with them in its message.
    platform::RememberSecret(keys.secretAccessKey);
    platform::RememberSecret(keys.sessionToken);
    if (keys.accessKeyId.empty() || keys.secretAccessKey.empty()) {
      return platform::Error(
          "AWS credentials need AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY set (the instance "
          "metadata service is not consulted)");
    }
    // The audience header is in place before signing, so that the signature can cover it and tie
    // the request to this audience.
    SigV4Request request{"POST",
                         withRegion(verificationUrl_, region),
                         {{"x-goog-cloud-target-resource", audience_}},
                         ""};
    if (auto signedOk = SignSigV4(request, keys, region, "sts", now_()); !signedOk) {
      return platform::Error::Wrap("signing the AWS request", std::move(signedOk).error());
    }
    // Must follow signing, which delivers its result through the request itself. Each header
    // becomes an object with "key" and "value" members, not a member named after the header.
    json headers = json::array();
    for (const auto& [name, value] : request.headers) {
      headers.push_back({{"key", name}, {"value", value}});
    }
    // The body stays empty like the one signed above: a SigV4 signature covers a hash of the body,
    // so any other text would not match it.
    const json token = {
        {"url", request.url}, {"method", request.method}, {"headers", headers}, {"body", ""}};
    // URL-encoded JSON; the form encoding of the exchange request wraps it again.
    return platform::EncodePathSegment(platform::DumpLossy(token));
  }

 private:
  std::string verificationUrl_;
  std::string audience_;
  SystemNow now_;
};

}  // namespace

platform::Result<std::unique_ptr<SubjectTokenSource>> NewAwsSubject(
    const CredentialFile& source, const ExternalAccountInfo& info) {
  auto environment = source.Required("environment_id");
  if (!environment) return std::move(environment).error();
  if (*environment != "aws1") {
    // "aws2" gets the message about a newer integration, while "azure1" falls through to the
    // unknown environment one.
    if (environment->starts_with("aws")) {
      return source.Problem(source.Field("environment_id") +
                            " asks for a newer AWS integration than aws1, the one supported");
    }
    return source.Problem(source.Field("environment_id") + " names no known environment");
  }
  auto url = source.Required("regional_cred_verification_url");
  if (!url) return std::move(url).error();
  // The check runs on a copy with the word "region" filled in, so braces in the host do not get in
  // its way. The URL stored below still holds the placeholder.
  if (auto secure = platform::CheckSecureUrl(withRegion(*url, "region"),
                                             source.Field("regional_cred_verification_url"));
      !secure) {
    return source.Problem(secure.error().message());
  }
  return std::make_unique<AwsSubject>(std::move(*url), info.audience, info.now);
}

}  // namespace auth::internal
