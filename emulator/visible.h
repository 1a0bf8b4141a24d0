// How the emulator's programs show text that came from outside (a server's
// reply, a name given to them): by the client's rule, so that no text can
// drive the terminal or display as something it is not. C0 controls other
// than tab, DEL, C1 controls, U+2028, U+2029, every Bidi_Control and
// Default_Ignorable_Code_Point character, and bytes that are not UTF-8 are
// written as escapes ("\n", "\r", "\x1b", "\u009b", "\u202e", "\U000e0001",
// "\xff"); any other text comes back byte for byte. Header-only, so the
// emulator shares the rule's table without linking the client.
#pragma once

#include "src/platform/unicode_tables.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace emulator {

namespace visible_detail {

// The length of the UTF-8 character at `at` (its value in `cp`), or 0 when
// the bytes there are not one: overlong forms, surrogates and values past
// U+10FFFF are not.
inline std::size_t Utf8At(std::string_view text, std::size_t at, char32_t& cp) {
  const auto byte = [&](std::size_t k) -> unsigned {
    return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0x100;
  };
  const unsigned lead = byte(0);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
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

inline bool ShownEscaped(char32_t cp) {
  if ((cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)
    return true;
  if (cp < 0xAD) return false;
  const auto& table = platform::unicode::kBidiOrIgnorable;
  const auto* range = std::lower_bound(
      std::begin(table), std::end(table), cp,
      [](const platform::unicode::CodePointRange& r, char32_t value) { return r.last < value; });
  return range != std::end(table) && range->first <= cp;
}

inline void AppendHex(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

}  // namespace visible_detail

inline std::string Visible(std::string_view text) {
  using visible_detail::AppendHex;
  std::string out;
  std::size_t plain = 0;  // where the run not yet copied starts
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t length = visible_detail::Utf8At(text, i, cp);
    if (length != 0 && !visible_detail::ShownEscaped(cp)) {
      i += length;
      continue;
    }
    out.append(text.substr(plain, i - plain));
    if (length == 0) {
      AppendHex(out, "\\x", byte, 2);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x80) {
      AppendHex(out, "\\x", cp, 2);
    } else if (cp <= 0xFFFF) {
      AppendHex(out, "\\u", cp, 4);
    } else {
      AppendHex(out, "\\U", cp, 8);
    }
    i += length == 0 ? 1 : length;
    plain = i;
  }
  out.append(text.substr(plain));
  return out;
}

}  // namespace emulator
