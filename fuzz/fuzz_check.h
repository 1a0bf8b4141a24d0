// Checks the targets make beyond "no crash": a failed one prints what it
// saw and aborts, which libFuzzer and the replay runner both report.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

// What a failed check saw, then abort. A function rather than the macro's own
// code, so `shown` may be a temporary that lives for the whole call.
[[noreturn]] inline void FuzzCheckFailed(const char* condition, std::string_view shown) {
  std::fprintf(stderr, "check failed: %s\n  %.*s\n", condition, static_cast<int>(shown.size()),
               shown.data());
  std::abort();
}

#define FUZZ_CHECK(condition, shown)                        \
  do {                                                      \
    if (!(condition)) FuzzCheckFailed(#condition, (shown)); \
  } while (false)
