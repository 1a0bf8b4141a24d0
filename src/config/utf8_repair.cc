/*
 * Copies a text in one pass, swapping what the parser would refuse inside strings, and maps
 * offsets in the copy back to the source. Only a bad byte changes the length, from one byte to
 * three, so only those swaps are logged. The log is sorted because the output only grows, and
 * OriginalOffset's binary search depends on that.
 */
#include "config/utf8_repair.h"

#include "platform/utf8.h"

#include <algorithm>
#include <iterator>

namespace config::internal {
std::size_t RepairedText::OriginalOffset(std::size_t offset) const {
  auto after =
      std::upper_bound(replacements.begin(), replacements.end(), offset,
                       [](std::size_t off, const Replacement& r) { return off < r.repaired; });
  if (after == replacements.begin()) return offset;
  const Replacement& r = *std::prev(after);
  const std::size_t end = r.repaired + kReplacement.size();
  // With byte 5 replaced, offsets 5 to 7 all map to 5, and offset 9 maps to 5 + 1 + (9 - 8) = 7.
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
      if (const long code = i + 1 < s.size() && s[i + 1] == 'u' ? platform::Hex4(s, i + 2) : -1;
          code >= 0) {
        const bool high = code >= 0xD800 && code <= 0xDBFF;
        const bool low = code >= 0xDC00 && code <= 0xDFFF;
        const long next =
            i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' ? platform::Hex4(s, i + 8) : -1;
        if (high && next >= 0xDC00 && next <= 0xDFFF) {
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
        // Both bytes go together, so an escaped quote does not end the string and an escaped
        // backslash does not start another escape.
        r.text.append(s.substr(i, 2));
        i += 2;
      } else {
        r.text += c;  // a bad escape; the parser reports it
        ++i;
      }
    } else if (static_cast<unsigned char>(c) < 0x80) {
      r.text += c;
      ++i;
    } else if (std::size_t len = platform::Utf8At(s, i); len != 0) {
      r.text.append(s.substr(i, len));
      i += len;
    } else {
      // Logged before the append, while the output size is still the offset where the replacement
      // begins.
      r.replacements.push_back({r.text.size(), i});
      r.text += kReplacement;
      ++i;
    }
  }
  return r;
}

}  // namespace config::internal
