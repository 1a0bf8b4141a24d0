// The reading of a connection reply and of a page of the connection list
// (the first input byte picks which), and of a write's reply as an
// operation; every error must make one log line.
#include "cloudbuild/connection_internal.h"
#include "fuzz/fuzz_check.h"
#include "platform/log.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Whatever a reply holds, the fatal line it ends in is one line.
void checkOneLine(const std::string& message) {
  const std::string line =
      platform::FormatLogLine(std::tm{}, "Failed to get connection: " + message);
  FUZZ_CHECK(line.find('\n') == line.size() - 1, line);
  FUZZ_CHECK(line.find('\r') == std::string::npos, line);
  FUZZ_CHECK(line.find('\x1b') == std::string::npos, line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool list = data[0] % 2 == 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Read as a write's reply, an operation that failed makes one line too.
  if (auto failed = cloudbuild::internal::failedOperation(text)) checkOneLine(failed->message());
  // As a reply is read: bounded first, then parsed.
  auto parsed = cloudbuild::internal::parseReply(text, 200);
  if (!parsed) {
    checkOneLine(parsed.error().message());
    return 0;
  }
  const nlohmann::json& doc = *parsed;
  if (list) {
    std::vector<cloudbuild::Connection> all;
    auto next = cloudbuild::internal::decodeConnectionsPage(doc, all);
    if (!next) checkOneLine(next.error().message());
    return 0;
  }
  auto conn = cloudbuild::internal::decodeConnection(doc, "connection");
  if (!conn) {
    checkOneLine(conn.error().message());
    return 0;
  }
  // A decoded record holds what the reply said, nothing invented.
  FUZZ_CHECK(conn->name.empty() || doc.contains("name"), text);
  return 0;
}
