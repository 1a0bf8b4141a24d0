// The linkable-repository page decoder: whatever the page holds, it either
// fails with one line and leaves the list as it was, or appends exactly the
// records it reports.
#include "cloudbuild/connection_internal.h"
#include "fuzz/fuzz_check.h"
#include "platform/log.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  // A list that already holds a record from an earlier page.
  cloudbuild::RepositoryListing list;
  list.repositories = {{"earlier", "u"}};
  auto page = cloudbuild::decodeRepositoryPage(body, 200, list);
  if (!page) {
    FUZZ_CHECK(list.repositories.size() == 1 && list.pages.empty(), body);
    const std::string line = platform::FormatLogLine(
        std::tm{}, "Failed to list linkable repositories: " + page.error().message());
    FUZZ_CHECK(line.find('\n') == line.size() - 1, line);
    FUZZ_CHECK(line.find('\x1b') == std::string::npos, line);
    return 0;
  }
  FUZZ_CHECK(list.repositories.size() == 1 + page->received.value_or(0), body);
  FUZZ_CHECK(list.repositories[0].name == "earlier", body);
  // Every record lies in the page the listing kept.
  for (std::size_t i = 1; i < list.repositories.size(); ++i) {
    const std::string& text = list.pages.back();
    for (std::string_view field : {list.repositories[i].name, list.repositories[i].remoteUri}) {
      FUZZ_CHECK(field.empty() || (field.data() >= text.data() &&
                                   field.data() + field.size() <= text.data() + text.size()),
                 body);
    }
  }
  return 0;
}
