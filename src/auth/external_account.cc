// External accounts (workload identity federation): a token from another
// identity provider, read from credential_source, traded at Google's Security
// Token Service (RFC 8693), then optionally for a service account's token.
#include "auth/external_account.h"

#include "auth/sources.h"
#include "platform/json.h"
#include "platform/percent.h"
#include "platform/redact.h"
#include "platform/text.h"

namespace auth::internal {
namespace {

using nlohmann::json;

// The lifetimes generateAccessToken accepts for a federated caller.
constexpr long long kMinLifetime = 600;
constexpr long long kMaxLifetime = 43200;

// //iam.googleapis.com/locations/L/workforcePools/P/providers/R: workforce
// pools belong to an organisation, so their tokens need a project named.
bool isWorkforceAudience(std::string_view audience) {
  if (!audience.starts_with("//iam.")) return false;
  // The search starts after the two leading slashes, so it finds the end of the host. In
  // "//iam.googleapis.com/locations/global/workforcePools/p/providers/r" that is index 20, and the
  // rest splits into six segments.
  std::size_t path = audience.find('/', 2);
  if (path == std::string_view::npos) return false;
  std::string_view rest = audience.substr(path + 1);
  std::vector<std::string_view> segments;
  // Two slashes in a row give an empty segment, which the test below refuses where a name is due.
  // A single trailing slash adds no segment.
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  // The size is tested first because the indexes below rely on it. Segments after the sixth are
  // ignored.
  return segments.size() >= 6 && segments[0] == "locations" && !segments[1].empty() &&
         segments[2] == "workforcePools" && !segments[3].empty() && segments[4] == "providers" &&
         !segments[5].empty();
}

// What Exchange needs for its request. NewExternalAccountSource fills it and checks how the fields
// fit together, so Exchange does not check them again.
struct StsSettings {
  std::string tokenUrl;
  std::string audience;
  std::string subjectTokenType;
  std::string clientId;
  std::string clientSecret;
  std::string userProject;  // workforce pools without a client only
};

// Each Fetch runs the whole chain again: it asks the subject source for a token, exchanges that
// for a federated token and, when impersonation is set, trades the federated token for the service
// account's. A failure at one step ends the chain.
class ExternalAccount final : public CachingTokenSource {
 public:
  ExternalAccount(StsSettings sts, std::unique_ptr<SubjectTokenSource> subject,
                  std::optional<Impersonation> impersonation, SystemNow now)
      : CachingTokenSource(std::move(now)),
        sts_(std::move(sts)),
        subject_(std::move(subject)),
        impersonation_(std::move(impersonation)) {}

 protected:
  platform::Result<FetchedToken> Fetch(platform::HttpClient& http,
                                       const platform::Context& ctx) override {
    auto subject = subject_->Subject(http, ctx);
    if (!subject)
      return platform::Error::Wrap("getting the subject token", std::move(subject).error());
    // Whatever its source, it vouches for the workload.
    platform::RememberSecret(*subject);
    // The subject is remembered before this call, so an error built from the server's answer comes
    // after it is known as a secret.
    auto federated = Exchange(http, ctx, *subject);
    // Without impersonation the federated token is the final one; a failed exchange is returned
    // the same way.
    if (!federated || !impersonation_) return federated;
    return GenerateAccessToken(http, ctx, *impersonation_, federated->token, Now());
  }

 private:
  platform::Result<FetchedToken> Exchange(platform::HttpClient& http, const platform::Context& ctx,
                                          const std::string& subject) {
    std::vector<std::pair<std::string, std::string>> form = {
        {"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
        {"requested_token_type", "urn:ietf:params:oauth:token-type:access_token"},
        {"audience", sts_.audience},
        {"subject_token_type", sts_.subjectTokenType},
        {"subject_token", subject},
        {"scope", kCloudPlatformScope},
    };
    TokenRequest request;
    request.http.method = "POST";
    request.http.url = sts_.tokenUrl;
    request.http.contentType = "application/x-www-form-urlencoded";
    // A client identifies itself with the Basic header, and the user project is then not sent. An
    // ID with an empty secret still takes this branch.
    if (!sts_.clientId.empty()) {
      request.http.headers.push_back(BasicAuthorization(sts_.clientId, sts_.clientSecret));
    } else if (!sts_.userProject.empty()) {
      form.emplace_back("options", json{{"userProject", sts_.userProject}}.dump());
    }
    // The form is encoded only now, because the branch above may have added "options" to it.
    request.http.body = platform::FormEncode(form);
    return RequestToken(http, ctx, request);
  }

  StsSettings sts_;
  std::unique_ptr<SubjectTokenSource> subject_;
  std::optional<Impersonation> impersonation_;
};

// The impersonation an external account asks for, if any. Its options are
// checked even without it: a file that sets them expects them to count.
platform::Result<std::optional<Impersonation>> readImpersonation(const CredentialFile& file) {
  // One hour, kept when the file gives no lifetime.
  std::chrono::seconds lifetime{3600};
  auto options = file.Object("service_account_impersonation");
  if (!options) return std::move(options).error();
  if (*options) {
    auto seconds = (*options)->Integer("token_lifetime_seconds");
    if (!seconds) return std::move(seconds).error();
    // The outer optional says whether the field was present, so it is tested before the number is
    // read. Both limits are allowed: 600 and 43200 pass, 599 and 43201 do not.
    if (*seconds && (**seconds < kMinLifetime || **seconds > kMaxLifetime)) {
      return file.Problem((*options)->Field("token_lifetime_seconds") + " must be from " +
                          std::to_string(kMinLifetime) + " to " + std::to_string(kMaxLifetime));
    }
    if (*seconds) lifetime = std::chrono::seconds(**seconds);
  }
  auto url = file.Optional("service_account_impersonation_url", "");
  if (!url) return std::move(url).error();
  // An absent and an empty URL both mean no impersonation; the lifetime checked above is then
  // dropped.
  if (url->empty()) return std::optional<Impersonation>();
  auto impersonation = ReadImpersonation(file, "service_account_impersonation_url");
  if (!impersonation) return std::move(impersonation).error();
  // Set after ReadImpersonation, so the lifetime from this file replaces whatever that call left
  // there.
  impersonation->lifetime = lifetime;
  return std::optional<Impersonation>(std::move(*impersonation));
}

// credential_source: AWS when it names an environment, else a command, a
// file or a URL, in that order.
platform::Result<std::unique_ptr<SubjectTokenSource>> subjectSource(
    const CredentialFile& file, const ExternalAccountInfo& info) {
  auto source = file.Object("credential_source");
  if (!source) return std::move(source).error();
  if (!*source) return file.Problem("no " + file.Field("credential_source") + " field");
  // This reader lives in the local `source` and is gone on return, so a subject source must not
  // keep a reference to it.
  const CredentialFile& fields = **source;
  // Has tests presence alone, so the first name found decides even if its value turns out
  // unusable; later names are not tried. With both "file" and "url" set, the file is used.
  if (fields.Has("environment_id")) return NewAwsSubject(fields, info);
  if (fields.Has("executable")) return NewExecutableSubject(fields, info);
  if (fields.Has("file")) return NewFileSubject(fields);
  if (fields.Has("url")) return NewUrlSubject(fields);
  return file.Problem(file.Field("credential_source") +
                      " names no environment_id, executable, file or url");
}

}  // namespace

// The result carries the choice in jsonField alone: empty means plain text, otherwise it names the
// member that holds the token. A missing "format" object or a missing "type" means text.
platform::Result<SubjectFormat> ReadSubjectFormat(const CredentialFile& source) {
  auto format = source.Object("format");
  if (!format) return std::move(format).error();
  SubjectFormat out;
  if (!*format) return out;
  auto type = (*format)->Optional("type", "text");
  if (!type) return std::move(type).error();
  if (*type == "text") return out;
  if (*type != "json")
    return source.Problem((*format)->Field("type") + " is neither text nor json");
  // Required refuses an empty name, which ExtractSubject would otherwise take for the text format.
  auto field = (*format)->Required("subject_token_field_name");
  if (!field) return std::move(field).error();
  out.jsonField = std::move(*field);
  return out;
}

platform::Result<std::string> ExtractSubject(std::string_view text, const SubjectFormat& format) {
  if (format.jsonField.empty()) {
    // Surrounding whitespace, such as a file's final newline, is not part of the token.
    std::string_view subject = platform::Trim(text);
    if (subject.empty()) return platform::Error("the subject token is empty");
    return std::string(subject);
  }
  // Never quoted in an error: the text is a token or holds one. A URL source
  // may answer up to the reply cap; a subject token is a few KB.
  if (text.size() > kMaxTokenAnswerBytes) {
    return platform::Error("the subject token source is larger than " +
                           platform::ByteSize(kMaxTokenAnswerBytes));
  }
  if (auto bounded = platform::CheckJsonBounds(text); !bounded) return std::move(bounded).error();
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, text that is not JSON parses to a discarded value, which is not an object
  // either, so this one test covers both cases.
  if (!doc.is_object()) return platform::Error("the subject token source is not a JSON object");
  auto member = doc.find(format.jsonField);
  // The order matters: the iterator is dereferenced only when the member exists, and get_ref is
  // called only on a string. A string of whitespace alone counts as missing.
  if (member == doc.end() || !member->is_string() ||
      platform::Trim(member->get_ref<const std::string&>()).empty()) {
    return platform::Error("the subject token source has no string \"" + format.jsonField + "\"");
  }
  return std::string(platform::Trim(member->get_ref<const std::string&>()));
}

// Reads and checks the settings first and builds the source last, so the first bad field ends the
// work with its own error and no half-built source exists.
platform::Result<std::unique_ptr<TokenSource>> NewExternalAccountSource(
    const CredentialFile& file) {
  StsSettings sts;
  auto audience = file.Required("audience");
  if (!audience) return std::move(audience).error();
  sts.audience = std::move(*audience);
  auto tokenType = file.Required("subject_token_type");
  if (!tokenType) return std::move(tokenType).error();
  sts.subjectTokenType = std::move(*tokenType);
  auto universe = file.Universe();
  if (!universe) return std::move(universe).error();
  auto tokenUrl = file.SecureUrl("token_url", "https://sts." + *universe + "/v1/token");
  if (!tokenUrl) return std::move(tokenUrl).error();
  sts.tokenUrl = std::move(*tokenUrl);
  auto clientId = file.Optional("client_id", "");
  if (!clientId) return std::move(clientId).error();
  auto clientSecret = file.Optional("client_secret", "");
  if (!clientSecret) return std::move(clientSecret).error();
  // Exchange sends the secret only together with an ID, so a secret alone would have no effect.
  if (clientId->empty() && !clientSecret->empty()) {
    return file.Problem(file.Field("client_secret") + " is set without " + file.Field("client_id"));
  }
  sts.clientId = std::move(*clientId);
  sts.clientSecret = std::move(*clientSecret);
  auto userProject = file.Optional("workforce_pool_user_project", "");
  if (!userProject) return std::move(userProject).error();
  // The audience was moved into sts above, so it is tested there and not through the local result.
  if (!userProject->empty() && !isWorkforceAudience(sts.audience)) {
    return file.Problem(file.Field("workforce_pool_user_project") +
                        " is set, but \"audience\" names no workforce pool provider");
  }
  sts.userProject = std::move(*userProject);

  auto impersonation = readImpersonation(file);
  if (!impersonation) return std::move(impersonation).error();
  // Built while sts and impersonation still hold their values, since the return below moves them
  // away. The account is empty when there is no impersonation.
  ExternalAccountInfo info{sts.audience, sts.subjectTokenType,
                           *impersonation ? (*impersonation)->account : "", file.options().now};
  auto subject = subjectSource(file, info);
  if (!subject) return std::move(subject).error();
  return std::make_unique<ExternalAccount>(std::move(sts), std::move(*subject),
                                           std::move(*impersonation), file.options().now);
}

}  // namespace auth::internal
