// Command-line flags: one table drives both parsing and the usage listing.
// The parser writes its own messages and returns an exit status; it never exits.
#pragma once

#include <cstdio>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace platform {

struct FlagSpec {
  std::string_view name;
  std::string_view defaultValue;
  std::string_view help;
};

class FlagValues {
 public:
  // Value of a defined flag: the last one given, else its default.
  const std::string& Get(std::string_view name) const;
  // argv index of the value of the last occurrence of `name` (so main can
  // blank a secret in place), or -1 when absent or given in "-flag=value" form
  // (then the index of that argument, with `inlineOffset` set to the value's start).
  struct Position { int argIndex = -1; std::size_t offset = 0; };
  Position PositionOf(std::string_view name) const;

 private:
  friend std::expected<FlagValues, int> ParseFlags(std::span<const FlagSpec>, int, char* const*,
                                                  std::FILE*);
  std::map<std::string, std::string, std::less<>> values_;
  std::map<std::string, Position, std::less<>> positions_;
};

// Parses argv[1..argc). Returns the values, or the exit status for main:
// 0 after a help request (usage written to `err`), 2 after a bad command line
// (message and usage written to `err`). The usage names argv[0] as typed.
std::expected<FlagValues, int> ParseFlags(std::span<const FlagSpec> specs, int argc,
                                          char* const* argv, std::FILE* err);

// The usage listing: "Usage of <prog>:" then two lines per flag, sorted by name.
std::string FlagUsage(std::span<const FlagSpec> specs, std::string_view program);

}  // namespace platform
