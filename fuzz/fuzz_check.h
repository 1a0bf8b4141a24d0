// Checks the targets make beyond "no crash": a failed one prints what it
// saw and aborts, which libFuzzer and the replay runner both report.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(condition, shown)                                      \
  do {                                                                    \
    if (!(condition)) {                                                   \
      const std::string fuzzShown(shown);                                 \
      std::fprintf(stderr, "check failed: %s\n  %.*s\n", #condition,      \
                   static_cast<int>(fuzzShown.size()), fuzzShown.data()); \
      std::abort();                                                       \
    }                                                                     \
  } while (false)
