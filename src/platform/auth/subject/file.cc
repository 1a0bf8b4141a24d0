// A subject token kept in a file that something else refreshes (a mounted
// Kubernetes service account token, a CI job's OIDC token).
#include "platform/file.h"

#include "platform/auth/external_account.h"

namespace platform::internal {
namespace {

class FileSubject final : public SubjectTokenSource {
 public:
  FileSubject(std::string path, SubjectFormat format)
      : path_(std::move(path)), format_(std::move(format)) {}

  Result<std::string> Subject(HttpClient&, const Context&) override {
    auto text = ReadFile(path_, kMaxCredentialFileBytes);
    if (!text) return std::move(text).error();
    auto subject = ExtractSubject(*text, format_);
    if (!subject) return Error::Wrap(path_, std::move(subject).error());
    return subject;
  }

 private:
  std::string path_;
  SubjectFormat format_;
};

}  // namespace

Result<std::unique_ptr<SubjectTokenSource>> NewFileSubject(const CredentialFile& source) {
  auto path = source.Required("file");
  if (!path) return std::move(path).error();
  auto format = ReadSubjectFormat(source);
  if (!format) return std::move(format).error();
  return std::make_unique<FileSubject>(std::move(*path), std::move(*format));
}

}  // namespace platform::internal
