/*
 * Writes bytes as hex, trims and compares text without regard to ASCII case, and words byte
 * counts, with no state kept between calls. The trims return views into the caller's buffer, which
 * must outlive them; the other text results are new strings.
 */
#include "platform/text.h"

#include <algorithm>

namespace platform {
namespace {

// Tests the range itself instead of calling tolower, which depends on the locale and is undefined
// for negative char values.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

char HexDigit(unsigned value, HexCase letters) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  return (letters == HexCase::kUpper ? kUpper : kLower)[value & 0xF];
}

void AppendHex(std::string& out, std::string_view bytes, HexCase letters) {
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // High half first, so 0x1b gives "1b"; HexDigit masks off the upper bits.
    out += HexDigit(byte >> 4, letters);
    out += HexDigit(byte, letters);
  }
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  AppendHex(out, bytes);
  return out;
}

std::string_view Trim(std::string_view text, std::string_view blanks) {
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return TrimEnd(text.substr(first), blanks);
}

std::string_view TrimEnd(std::string_view text, std::string_view blanks) {
  const std::size_t last = text.find_last_not_of(blanks);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many bytes of `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lowerAscii);
  return out;
}

std::string ByteSize(std::size_t bytes) {
  // Only exact multiples change unit: 1536 stays "1536 bytes", and the lower bound keeps 0 from
  // becoming "0 MiB".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace platform
