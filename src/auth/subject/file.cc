// A subject token kept in a file that something else refreshes (a mounted
// Kubernetes service account token, a CI job's OIDC token).
#include "platform/file.h"

#include "auth/external_account.h"

namespace auth::internal {
namespace {

class FileSubject final : public SubjectTokenSource {
 public:
  FileSubject(std::string path, SubjectFormat format)
      : path_(std::move(path)), format_(std::move(format)) {}

  platform::Result<std::string> Subject(platform::HttpClient&, const platform::Context&) override {
    auto text = platform::ReadFile(path_, kMaxCredentialFileBytes);
    if (!text) return std::move(text).error();
    auto subject = ExtractSubject(*text, format_);
    if (!subject) return platform::Error::Wrap(path_, std::move(subject).error());
    return subject;
  }

 private:
  std::string path_;
  SubjectFormat format_;
};

}  // namespace

platform::Result<std::unique_ptr<SubjectTokenSource>> NewFileSubject(const CredentialFile& source) {
  auto path = source.Required("file");
  if (!path) return std::move(path).error();
  auto format = ReadSubjectFormat(source);
  if (!format) return std::move(format).error();
  return std::make_unique<FileSubject>(std::move(*path), std::move(*format));
}

}  // namespace auth::internal
