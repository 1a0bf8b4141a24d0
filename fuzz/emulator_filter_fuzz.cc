// The emulator's ListRepositories filter: any text either parses within its
// bounds or is refused with INVALID_ARGUMENT; a parsed filter evaluates
// without recursion; and the linear glob match agrees with the textbook
// definition wherever the textbook one is cheap enough to run.
#include "emulator/emulator_internal.h"
#include "fuzz/fuzz_check.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

// "*" matches any text: the quadratic table, for short inputs only.
bool referenceGlob(std::string_view pattern, std::string_view text) {
  std::vector<std::vector<char>> match(pattern.size() + 1, std::vector<char>(text.size() + 1, 0));
  match[0][0] = 1;
  for (std::size_t p = 1; p <= pattern.size(); ++p) {
    match[p][0] = pattern[p - 1] == '*' && match[p - 1][0];
    for (std::size_t t = 1; t <= text.size(); ++t) {
      match[p][t] = pattern[p - 1] == '*' ? (match[p - 1][t] || match[p][t - 1])
                                          : (pattern[p - 1] == text[t - 1] && match[p - 1][t - 1]);
    }
  }
  return match[pattern.size()][text.size()] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace emulator::internal;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Before the first NUL: the filter; after it: a remote URI to match.
  const std::size_t nul = input.find('\0');
  const std::string_view filter = input.substr(0, nul);
  const std::string_view uri = nul == std::string_view::npos ? "" : input.substr(nul + 1);

  auto parsed = parseRepositoryFilter(filter);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().status == 400, parsed.error().body);
    FUZZ_CHECK(parsed.error().body.find("INVALID_ARGUMENT") != std::string::npos,
               parsed.error().body);
  } else {
    FUZZ_CHECK(filter.size() <= kMaxFilterBytes, filter);
    FUZZ_CHECK(parsed->patterns.size() <= kMaxComparisons, filter);
    (void)parsed->Matches(uri);
    (void)parsed->Matches("https://github.com/demo-org/web.git");
  }

  // The glob on its own: the filter text as the pattern.
  const bool fast = globMatch(filter, uri);
  if (filter.size() <= 256 && uri.size() <= 256) {
    FUZZ_CHECK(fast == referenceGlob(filter, uri), std::string(filter) + " ~ " + std::string(uri));
  }
  return 0;
}
