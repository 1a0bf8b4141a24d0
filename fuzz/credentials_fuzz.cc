// The credential-file readers that need no network: a credentials file of
// any type, and a subject token read from a file or a URL's answer. Nothing
// is fetched and no command runs; errors must make one log line.
#include "auth/credentials.h"
#include "auth/external_account.h"
#include "fuzz/fuzz_check.h"
#include "platform/log.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace {

void checkOneLine(const std::string& message) {
  const std::string line = platform::FormatLogLine(std::tm{}, message);
  FUZZ_CHECK(line.find('\n') == line.size() - 1, line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auth::CredentialOptions options;
      options.now = [] {
        return std::chrono::system_clock::time_point(std::chrono::hours(480000));
      };
      options.productNamePath = "/nonexistent";
      auto credentials = auth::CredentialsFromJson(text, "fuzz.json", options);
      if (!credentials) checkOneLine(credentials.error().message());
      break;
    }
    default: {
      auth::internal::SubjectFormat format;
      if (data[0] % 3 == 2) format.jsonField = "access_token";
      auto subject = auth::internal::ExtractSubject(text, format);
      if (!subject) {
        checkOneLine(subject.error().message());
        break;
      }
      FUZZ_CHECK(!subject->empty(), text);
      FUZZ_CHECK(subject->front() != ' ' && subject->back() != ' ', *subject);
      break;
    }
  }
  return 0;
}
