// A subject token served over HTTP by a local identity endpoint, fetched
// with the headers the file names.
#include "platform/url.h"

#include "auth/external_account.h"
#include "platform/redact.h"
#include "platform/status_error.h"

#include <algorithm>
#include <cctype>

namespace auth::internal {
namespace {

class UrlSubject final : public SubjectTokenSource {
 public:
  UrlSubject(std::string url, std::vector<std::string> headers, SubjectFormat format)
      : url_(std::move(url)), headers_(std::move(headers)), format_(std::move(format)) {}

  platform::Result<std::string> Subject(platform::HttpClient& http,
                                        const platform::Context& ctx) override {
    // Named as the HTTP client names it: without its user info.
    const std::string prefix = "subject token request to " +
                               platform::TakeUserInfo(url_, platform::UrlKind::kResource).url +
                               " failed";
    platform::HttpRequest request;
    request.url = url_;
    request.headers = headers_;
    auto response = http.Send(request, ctx);
    if (!response) return platform::Error::Wrap(prefix, std::move(response).error());
    if (response->status < 200 || response->status > 299) {
      return platform::Error::Wrap(prefix, platform::StatusError(*response));
    }
    auto subject = ExtractSubject(response->body, format_);
    if (!subject) return platform::Error::Wrap(prefix, std::move(subject).error());
    return subject;
  }

 private:
  std::string url_;
  std::vector<std::string> headers_;
  SubjectFormat format_;
};

// A header name is an RFC 9110 token; a value may not end the line early.
bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

platform::Result<std::unique_ptr<SubjectTokenSource>> NewUrlSubject(const CredentialFile& source) {
  if (auto present = source.Required("url"); !present) return std::move(present).error();
  auto url = source.SecureUrl("url", "");
  if (!url) return std::move(url).error();
  auto headers = source.StringMap("headers");
  if (!headers) return std::move(headers).error();
  std::vector<std::string> lines;
  for (const auto& [name, value] : *headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
      return source.Problem(source.Field("headers") + " holds a name that is no header name");
    }
    if (value.find_first_of("\r\n", 0) != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return source.Problem(source.Field("headers") + " member \"" + name +
                            "\" holds a line break");
    }
    // An API key or a token, as often as not.
    platform::RememberSecret(value);
    lines.push_back(name + ": " + value);
  }
  auto format = ReadSubjectFormat(source);
  if (!format) return std::move(format).error();
  return std::make_unique<UrlSubject>(std::move(*url), std::move(lines), std::move(*format));
}

}  // namespace auth::internal
