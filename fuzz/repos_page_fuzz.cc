// The linkable-repository page decoder: whatever the page holds, it either
// fails with one line and leaves the list as it was, or appends exactly the
// records it reports.
#include "cloudbuild/connection_internal.h"
#include "fuzz/fuzz_check.h"
#include "platform/log.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  // A list that already holds a record from an earlier page.
  std::vector<cloudbuild::Repository> list = {{"earlier", "u"}};
  auto page = cloudbuild::internal::decodeRepositoryPage(body, 200, list);
  if (!page) {
    FUZZ_CHECK(list.size() == 1, body);
    const std::string line = platform::FormatLogLine(
        std::tm{}, "Failed to list linkable repositories: " + page.error().message());
    FUZZ_CHECK(line.find('\n') == line.size() - 1, line);
    FUZZ_CHECK(line.find('\x1b') == std::string::npos, line);
    return 0;
  }
  FUZZ_CHECK(list.size() == 1 + page->received.value_or(0), body);
  FUZZ_CHECK(list[0].name == "earlier" && list[0].remoteUri == "u", body);
  return 0;
}
