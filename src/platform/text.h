// Small text helpers, each spelled once: hex digits, trims, ASCII case and
// the wording of byte sizes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

enum class HexCase { kLower, kUpper };

// The hex digit of `value`'s low four bits.
char HexDigit(unsigned value, HexCase letters = HexCase::kLower);
// Two hex digits per byte of `bytes`, appended to `out`.
void AppendHex(std::string& out, std::string_view bytes, HexCase letters = HexCase::kLower);
// Two lower-case hex digits per byte.
std::string Hex(std::string_view bytes);

// The blanks the C locale's isspace names.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// `text` without leading and trailing bytes of `blanks`.
std::string_view Trim(std::string_view text, std::string_view blanks = kAsciiSpace);
// `text` without trailing bytes of `blanks`.
std::string_view TrimEnd(std::string_view text, std::string_view blanks = kAsciiSpace);

// ASCII letters compared without case; other bytes as they are.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);
// `text` with ASCII capitals made small.
std::string ToLower(std::string_view text);

// "4 MiB", "64 KiB" or "100 bytes": a limit stated in the unit it was
// chosen in.
std::string ByteSize(std::size_t bytes);

}  // namespace platform
