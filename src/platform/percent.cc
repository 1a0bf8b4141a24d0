/*
 * Spells text byte by byte for paths, queries and form bodies, and reads such spelling back.
 * EncodePathSegment and FormEncode both go through PercentEncode and differ in how a space comes
 * out, while PercentDecode takes its digits from HexValue. No input is refused: a malformed escape
 * passes through as it stands.
 */
#include "platform/percent.h"

#include "platform/text.h"

namespace platform {

namespace {

bool isUnreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

}  // namespace

std::string PercentEncode(std::string_view text, bool spaceAsPlus) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto byte = static_cast<unsigned char>(ch);
    if (isUnreserved(byte)) {
      out += ch;
    } else if (byte == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      AppendHex(out, std::string_view(&ch, 1), HexCase::kUpper);
    }
  }
  return out;
}

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: for "%4" the test 2 < 2 fails and the "%" is kept.
    // "%41" gives 4 * 16 + 1 = 65, an "A".
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      // Decoded output is not read again, so "%2541" becomes "%41", not "A".
      i += 2;
    } else {
      out += text[i] == '+' && plusAsSpace ? ' ' : text[i];
    }
  }
  return out;
}

std::string EncodePathSegment(std::string_view segment) {
  // Kept whole, dots would make the path walk up or stay in place.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  return PercentEncode(segment, false);
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Each field adds at least its "=", so out is empty only before the first one, even when names
    // and values are empty.
    if (!out.empty()) out += '&';
    out += PercentEncode(name, true);
    out += '=';
    out += PercentEncode(value, true);
  }
  return out;
}

}  // namespace platform
