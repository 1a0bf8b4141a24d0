#include "platform/utf8.h"

#include "platform/percent.h"
#include "platform/unicode_tables.h"

#include <algorithm>
#include <iterator>

namespace platform {

std::size_t Utf8At(std::string_view text, std::size_t at, char32_t& cp) {
  const auto byte = [&](std::size_t k) -> unsigned {
    return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0x100;
  };
  const unsigned lead = byte(0);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  // The range of the first continuation byte is what rules out overlong
  // forms, surrogates and values above U+10FFFF.
  unsigned low = 0x80, high = 0xBF;
  std::size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3, low = 0xA0;
  } else if (lead == 0xED) {
    length = 3, high = 0x9F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    length = 3;
  } else if (lead == 0xF0) {
    length = 4, low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    length = 4;
  } else if (lead == 0xF4) {
    length = 4, high = 0x8F;
  } else {
    return 0;
  }
  if (byte(1) < low || byte(1) > high) return 0;
  char32_t value = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(k) & 0x3F);
  }
  cp = value;
  return length;
}

std::size_t Utf8At(std::string_view text, std::size_t at) {
  char32_t cp = 0;
  return Utf8At(text, at, cp);
}

std::string_view CharPrefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Back to the start of the sequence the cut falls in, if it falls in one.
  for (std::size_t start = limit; start > 0 && limit - start <= 3; --start) {
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) {
      const std::size_t length = Utf8At(text, start);
      return text.substr(0, length > 1 && start + length > limit ? start : limit);
    }
  }
  return text.substr(0, limit);
}

bool IsControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool HoldsControl(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    char32_t cp = 0;
    const std::size_t length = Utf8At(text, at, cp);
    if (length != 0 && IsControl(cp)) return true;
    at += length == 0 ? 1 : length;
  }
  return false;
}

bool IsBidiOrIgnorable(char32_t cp) {
  const auto& table = unicode::kBidiOrIgnorable;
  // The first range that does not end before cp.
  const auto* range = std::lower_bound(
      std::begin(table), std::end(table), cp,
      [](const unicode::CodePointRange& r, char32_t value) { return r.last < value; });
  return range != std::end(table) && range->first <= cp;
}

long Hex4(std::string_view text, std::size_t at) {
  if (at > text.size() || text.size() - at < 4) return -1;
  long value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = HexValue(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace platform
