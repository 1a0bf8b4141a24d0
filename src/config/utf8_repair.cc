#include "config/utf8_repair.h"

#include <algorithm>
#include <iterator>

namespace config::internal {
namespace {

bool isHex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return false;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

unsigned hex4(std::string_view s, std::size_t i) {
  unsigned v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    const unsigned d =
        c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

std::size_t ValidUtf8Length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100;
  };
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  const unsigned b0 = at(0);
  if (b0 < 0x80) return 1;
  if (in(b0, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  unsigned lo = 0x80, hi = 0xBF;
  std::size_t len = 0;
  if (b0 == 0xE0) {
    lo = 0xA0, len = 3;
  } else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) {
    len = 3;
  } else if (b0 == 0xED) {
    hi = 0x9F, len = 3;
  } else if (b0 == 0xF0) {
    lo = 0x90, len = 4;
  } else if (in(b0, 0xF1, 0xF3)) {
    len = 4;
  } else if (b0 == 0xF4) {
    hi = 0x8F, len = 4;
  } else {
    return 0;
  }
  if (!in(at(1), lo, hi)) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (!in(at(k), 0x80, 0xBF)) return 0;
  }
  return len;
}

std::size_t RepairedText::OriginalOffset(std::size_t offset) const {
  auto after =
      std::upper_bound(replacements.begin(), replacements.end(), offset,
                       [](std::size_t off, const Replacement& r) { return off < r.repaired; });
  if (after == replacements.begin()) return offset;
  const Replacement& r = *std::prev(after);
  const std::size_t end = r.repaired + kReplacement.size();
  return offset < end ? r.original : r.original + 1 + (offset - end);
}

RepairedText RepairText(std::string_view s) {
  RepairedText r;
  r.text.reserve(s.size());
  bool inString = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (!inString) {
      // The parser takes a NUL byte for the end of the input and would accept
      // "{}\0junk"; a byte it rejects keeps the fault at the same offset.
      r.text += c == '\0' ? '\x01' : c;
      inString = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      r.text += c;
      inString = false;
      ++i;
    } else if (c == '\\') {
      if (i + 1 < s.size() && s[i + 1] == 'u' && isHex4(s, i + 2)) {
        const unsigned code = hex4(s, i + 2);
        const bool high = code >= 0xD800 && code <= 0xDBFF;
        const bool low = code >= 0xDC00 && code <= 0xDFFF;
        if (high && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' && isHex4(s, i + 8) &&
            hex4(s, i + 8) >= 0xDC00 && hex4(s, i + 8) <= 0xDFFF) {
          r.text.append(s.substr(i, 12));
          i += 12;
        } else if (high || low) {
          r.text += "\\ufffd";  // same length, so offsets stay put
          i += 6;
        } else {
          r.text.append(s.substr(i, 6));
          i += 6;
        }
      } else if (i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
        r.text.append(s.substr(i, 2));
        i += 2;
      } else {
        r.text += c;  // a bad escape; the parser reports it
        ++i;
      }
    } else if (static_cast<unsigned char>(c) < 0x80) {
      r.text += c;
      ++i;
    } else if (std::size_t len = ValidUtf8Length(s, i); len != 0) {
      r.text.append(s.substr(i, len));
      i += len;
    } else {
      r.replacements.push_back({r.text.size(), i});
      r.text += kReplacement;
      ++i;
    }
  }
  return r;
}

}  // namespace config::internal
