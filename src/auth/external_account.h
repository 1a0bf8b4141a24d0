// External accounts (workload identity federation): where the subject token
// traded at the Security Token Service comes from. Each kind of
// credential_source is one SubjectTokenSource in subject/.
#pragma once

#include "auth/credential_file.h"
#include "auth/token_endpoint.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"

#include <memory>
#include <string>
#include <string_view>

namespace auth::internal {

// Where an external account's subject token comes from (credential_source).
class SubjectTokenSource {
 public:
  virtual ~SubjectTokenSource() = default;
  // A fresh subject token; its errors say where it was looked for.
  virtual platform::Result<std::string> Subject(platform::HttpClient& http,
                                                const platform::Context& ctx) = 0;
};

// credential_source.format: the whole text, or one member of a JSON object.
struct SubjectFormat {
  std::string jsonField;  // empty: plain text
};
platform::Result<SubjectFormat> ReadSubjectFormat(const CredentialFile& source);
// The subject token in `text`, surrounding whitespace dropped.
platform::Result<std::string> ExtractSubject(std::string_view text, const SubjectFormat& format);

// What an external account tells its subject source about itself.
struct ExternalAccountInfo {
  std::string audience;
  std::string subjectTokenType;
  std::string impersonatedAccount;  // empty without impersonation
  SystemNow now;
};

// Factories of subject sources; `source` is the credential_source object.
platform::Result<std::unique_ptr<SubjectTokenSource>> NewFileSubject(const CredentialFile& source);
platform::Result<std::unique_ptr<SubjectTokenSource>> NewUrlSubject(const CredentialFile& source);
platform::Result<std::unique_ptr<SubjectTokenSource>> NewExecutableSubject(
    const CredentialFile& source, const ExternalAccountInfo& info);
platform::Result<std::unique_ptr<SubjectTokenSource>> NewAwsSubject(
    const CredentialFile& source, const ExternalAccountInfo& info);

}  // namespace auth::internal
