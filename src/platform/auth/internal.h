// Pieces shared by the credential types: reading the fields of a credentials
// file, a token source that caches what a token endpoint hands out, and the
// requests several types make (token endpoints, IAM impersonation, subject
// tokens for workload identity federation).
// A credential type is one TokenSource class, a factory below and one row in
// the type table of auth.cc.
#pragma once

#include "platform/auth/credentials.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::internal {

using SystemNow = std::function<std::chrono::system_clock::time_point()>;

inline constexpr const char* kDefaultTokenUri = "https://oauth2.googleapis.com/token";
inline constexpr const char* kDefaultUniverse = "googleapis.com";

// The fields of one credentials file of a known type, or of an object nested
// in it. Every error names the type, the file and the field (nested fields
// with their path, "credential_source.url"), and never quotes a value: any
// field may be a secret.
class CredentialFile {
 public:
  CredentialFile(const nlohmann::json& fields, std::string_view type, std::string_view origin,
                 const CredentialOptions& options, std::string prefix = "")
      : fields_(fields),
        type_(type),
        origin_(origin),
        options_(options),
        prefix_(std::move(prefix)) {}

  // A string field that must be present and not empty.
  Result<std::string> Required(std::string_view name) const;
  // A string field that may be absent or empty, then `fallback`.
  Result<std::string> Optional(std::string_view name, std::string_view fallback) const;
  // A URL from `name` (default `fallback`) that is sent secrets or hands them
  // out: https, or http on a loopback host.
  Result<std::string> SecureUrl(std::string_view name, std::string_view fallback) const;
  // A whole number, or nullopt when absent.
  Result<std::optional<long long>> Integer(std::string_view name) const;
  // An array of strings; empty when absent.
  Result<std::vector<std::string>> StringList(std::string_view name) const;
  // An object whose members are all strings; empty when absent.
  Result<std::vector<std::pair<std::string, std::string>>> StringMap(std::string_view name) const;
  // A nested object, or nullopt when absent.
  Result<std::optional<CredentialFile>> Object(std::string_view name) const;
  bool Has(std::string_view name) const { return fields_.contains(name); }
  // The universe domain the credentials belong to: "universe_domain", else
  // googleapis.com.
  Result<std::string> Universe() const;

  // "<type> credentials in <origin>: <problem>"
  Error Problem(std::string_view problem) const;
  // The field's full name, quoted for a message: "\"credential_source.url\"".
  std::string Field(std::string_view name) const;

  const nlohmann::json& fields() const { return fields_; }
  const std::string& origin() const { return origin_; }
  const CredentialOptions& options() const { return options_; }

 private:
  const nlohmann::json* find(std::string_view name) const;

  const nlohmann::json& fields_;
  std::string type_;
  std::string origin_;
  const CredentialOptions& options_;
  std::string prefix_;  // "credential_source." inside that object
};

// The token source for a parsed credentials object, by its "type". `origin`
// names where it came from in errors.
Result<std::unique_ptr<TokenSource>> TokenSourceFromFields(const nlohmann::json& fields,
                                                           std::string_view origin,
                                                           const CredentialOptions& options);

struct FetchedToken {
  AccessToken token;
  std::optional<std::chrono::seconds> expiresIn;  // none: good for the rest of the run
};

// Fetches a token when it has none or the one it has is about to expire.
class CachingTokenSource : public TokenSource {
 public:
  // A token is replaced this long before it expires, so that it does not
  // lapse between being handed out and reaching the service.
  static constexpr std::chrono::seconds kRefreshMargin{60};

  explicit CachingTokenSource(SystemNow now) : now_(std::move(now)) {}
  Result<AccessToken> Token(HttpClient& http, const Context& ctx) final;

 protected:
  // One request (or chain of requests) for a new token.
  virtual Result<FetchedToken> Fetch(HttpClient& http, const Context& ctx) = 0;
  std::chrono::system_clock::time_point Now() const { return now_(); }
  const SystemNow& clock() const { return now_; }

 private:
  SystemNow now_;
  std::optional<AccessToken> cached_;
  std::optional<std::chrono::system_clock::time_point> expiry_;
};

struct TokenRequest {
  HttpRequest http;
  // What the request carries that must never show in an error, even when a
  // server echoes the request back in its answer.
  std::vector<std::string> secrets;
  // Appended to the error when the endpoint answers with OAuth's "invalid_grant".
  std::string invalidGrantHint;
};

// "token request to <url> failed: <cause>"
Error TokenRequestFailed(std::string_view url, Error cause);
// Sends `request` and returns its 2xx answer; a refusal becomes an error
// with every secret scrubbed from the server's words.
Result<HttpResponse> SendTokenRequest(HttpClient& http, const Context& ctx,
                                      const TokenRequest& request);
// SendTokenRequest, then reads an OAuth 2.0 token answer. Errors start with
// "token request to <url> failed: ".
Result<FetchedToken> RequestToken(HttpClient& http, const Context& ctx,
                                  const TokenRequest& request);

std::string Base64(std::string_view data);     // RFC 4648 section 4, padded
std::string Base64Url(std::string_view data);  // RFC 4648 section 5, unpadded
// What a token's Authorization header carries after "Bearer ", for requests
// that pass one token on to get another.
std::string BearerValue(const AccessToken& token);
// "Authorization: Basic ..." for OAuth client authentication.
std::string BasicAuthorization(std::string_view clientId, std::string_view clientSecret);

// A generateAccessToken call of the IAM Service Account Credentials API.
struct Impersonation {
  std::string url;      // https://iamcredentials.../serviceAccounts/EMAIL:generateAccessToken
  std::string account;  // EMAIL, as the URL names it
  std::vector<std::string> delegates;  // projects/-/serviceAccounts/...
  std::chrono::seconds lifetime{3600};
};
// The impersonation URL in field `name`, checked to be secure and to name a
// service account's generateAccessToken method.
Result<Impersonation> ReadImpersonation(const CredentialFile& file, std::string_view name);
// Trades `source` for a token of the impersonated account, scoped to the
// cloud platform.
Result<FetchedToken> GenerateAccessToken(HttpClient& http, const Context& ctx,
                                         const Impersonation& impersonation,
                                         const AccessToken& source,
                                         std::chrono::system_clock::time_point now);

// Where an external account's subject token comes from (credential_source).
class SubjectTokenSource {
 public:
  virtual ~SubjectTokenSource() = default;
  // A fresh subject token; its errors say where it was looked for.
  virtual Result<std::string> Subject(HttpClient& http, const Context& ctx) = 0;
};

// credential_source.format: the whole text, or one member of a JSON object.
struct SubjectFormat {
  std::string jsonField;  // empty: plain text
};
Result<SubjectFormat> ReadSubjectFormat(const CredentialFile& source);
// The subject token in `text`, surrounding whitespace dropped.
Result<std::string> ExtractSubject(std::string_view text, const SubjectFormat& format);

// What an external account tells its subject source about itself.
struct ExternalAccountInfo {
  std::string audience;
  std::string subjectTokenType;
  std::string impersonatedAccount;  // empty without impersonation
  SystemNow now;
};

// Factories of subject sources; `source` is the credential_source object.
Result<std::unique_ptr<SubjectTokenSource>> NewFileSubject(const CredentialFile& source);
Result<std::unique_ptr<SubjectTokenSource>> NewUrlSubject(const CredentialFile& source);
Result<std::unique_ptr<SubjectTokenSource>> NewExecutableSubject(const CredentialFile& source,
                                                                 const ExternalAccountInfo& info);
Result<std::unique_ptr<SubjectTokenSource>> NewAwsSubject(const CredentialFile& source,
                                                          const ExternalAccountInfo& info);

// AWS Signature Version 4.
struct AwsKeys {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  // temporary keys only
};
struct SigV4Request {
  std::string method;
  std::string url;  // its path is signed as written; its query is put in canonical order
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
// Signs `request` in place: adds the host, x-amz-date and (for temporary
// keys) x-amz-security-token headers, signs every header, and appends the
// Authorization header.
Result<void> SignSigV4(SigV4Request& request, const AwsKeys& keys, std::string_view region,
                       std::string_view service, std::chrono::system_clock::time_point now);

// Factories of the credential types.
Result<std::unique_ptr<TokenSource>> NewServiceAccountSource(const CredentialFile& file);
Result<std::unique_ptr<TokenSource>> NewAuthorizedUserSource(const CredentialFile& file);
Result<std::unique_ptr<TokenSource>> NewExternalAccountSource(const CredentialFile& file);
Result<std::unique_ptr<TokenSource>> NewExternalAccountUserSource(const CredentialFile& file);
Result<std::unique_ptr<TokenSource>> NewImpersonatedSource(const CredentialFile& file);
// `host` is "name" or "name:port", reached over plain http and never through a proxy.
std::unique_ptr<TokenSource> NewMetadataServerSource(std::string host, SystemNow now);

}  // namespace platform::internal
