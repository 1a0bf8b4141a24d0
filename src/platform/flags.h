// Command-line flags: one table drives both parsing and the usage listing.
// Every flag takes a string value. The parser writes its own messages and
// returns an exit status; it never exits.
#pragma once

#include "platform/error.h"

#include <cstddef>
#include <cstdio>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct FlagSpec {
  std::string_view name;
  std::string_view defaultValue;
  std::string_view help;
};

class FlagValues {
 public:
  // Where a value sits in argv: argv[argIndex] + offset. The offset is 0 for
  // "-flag value" and just past the '=' for "-flag=value".
  struct Position {
    int argIndex = -1;
    std::size_t offset = 0;
  };

  // Value of a defined flag: the last one given, else its default. Empty for
  // a name the table does not define.
  const std::string& Get(std::string_view name) const;

  // Where the last value given for `name` lives; argIndex -1 when not given.
  Position PositionOf(std::string_view name) const;

 private:
  friend std::expected<FlagValues, int> ParseFlags(std::span<const FlagSpec>, int, char* const*,
                                                   std::FILE*);
  friend void BlankFlagValue(const FlagValues&, std::string_view, int, char**);
  friend void BlankIgnoredArguments(const FlagValues&, int, char**);

  std::map<std::string, std::string, std::less<>> values_;
  // Every occurrence, in command-line order.
  std::map<std::string, std::vector<Position>, std::less<>> positions_;
  // argv[firstIgnored_..argc) came after the flags ended and were not read.
  int firstIgnored_ = -1;
};

// Parses argv[1..argc). Returns the values, or the exit status for main:
// 0 after a help request (usage written to `err`), 2 after a bad command line
// (message and usage written to `err`). The usage names argv[0] as typed,
// made visible. A refusal quotes an argument only up to its first "=": any
// value, a token's among them, stays out ("---tokn=x" is quoted "---tokn=").
std::expected<FlagValues, int> ParseFlags(std::span<const FlagSpec> specs, int argc,
                                          char* const* argv, std::FILE* err);

// Overwrites with NUL bytes, in argv itself, every value given for `name`, so
// a secret no longer shows in ps or /proc/PID/cmdline. `values` must come
// from ParseFlags on this same argv; Get still answers, from its own copy.
void BlankFlagValue(const FlagValues& values, std::string_view name, int argc, char** argv);

// Overwrites with NUL bytes the arguments that came after the flags ended:
// they are not read, and a misplaced secret lands there ("-token= ya29...").
void BlankIgnoredArguments(const FlagValues& values, int argc, char** argv);

// The usage listing: "Usage of <program>:" then two lines per flag, sorted by name.
std::string FlagUsage(std::span<const FlagSpec> specs, std::string_view program);

}  // namespace platform
