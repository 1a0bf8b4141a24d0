/*
 * Explains a refused JSON text by lexing it again from its first byte. FindSyntaxFault skips
 * whitespace and hands each token start to lexToken, which picks a lexer by first character; the
 * Lexed that comes back holds either the offset past the token or a fault. A malformed token is
 * reported as soon as it is met, otherwise the blame falls on the first token whose end reaches
 * the parser's stop position. No grammar is checked here, so the choice of an "unexpected" token
 * rests entirely on that position.
 */
#include "config/syntax_error.h"

#include "config/utf8_repair.h"
#include "platform/percent.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace config::internal {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A token's end, or the fault inside it.
struct Lexed {
  // Meaningful as a token end only while `fault` is empty; faultAt sets it to the fault's own
  // offset.
  std::size_t end = 0;
  std::optional<SyntaxFault> fault;
};

Lexed faultAt(std::size_t offset, std::string detail) {
  return {offset, SyntaxFault{offset, std::move(detail)}};
}

std::string controlCharacter(unsigned char c) {
  // Indexed by the byte itself, so callers must pass a value below 0x20, as lexString does. Byte
  // 0x1F gives code 001F and name US.
  static constexpr const char* kNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                             "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                             "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                             "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  const std::string code = {'0', '0', platform::HexDigit(c >> 4, platform::HexCase::kUpper),
                            platform::HexDigit(c, platform::HexCase::kUpper)};
  std::string detail = "invalid string: control character U+" + code + " (" + kNames[c] +
                       ") must be escaped to \\u" + code;
  switch (c) {
    case '\b':
      return detail + " or \\b";
    case '\t':
      return detail + " or \\t";
    case '\n':
      return detail + " or \\n";
    case '\f':
      return detail + " or \\f";
    case '\r':
      return detail + " or \\r";
    default:
      return detail;
  }
}

// Where the four hex digits of a \u escape at `at` stop being hex digits.
std::size_t firstNonHex(std::string_view text, std::size_t at) {
  std::size_t k = at;
  while (k < at + 4 && k < text.size() && platform::HexValue(text[k]) >= 0) ++k;
  return k;
}

Lexed lexString(std::string_view text, std::size_t start) {
  constexpr std::string_view kBadEscape = "invalid string: '\\u' must be followed by 4 hex digits";
  constexpr std::string_view kLoneHigh =
      "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
  constexpr std::string_view kLoneLow =
      "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF";
  // `start` is the opening quote; stepping over it keeps it from being taken for the closing one.
  std::size_t i = start + 1;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return {i + 1, std::nullopt};
    if (c < 0x20) return faultAt(i, controlCharacter(c));
    if (c >= 0x80) {
      // The repair pass leaves no ill-formed UTF-8 inside strings.
      const std::size_t len = platform::Utf8At(text, i);
      if (len == 0) return faultAt(i, "invalid string: ill-formed UTF-8 byte");
      i += len;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    // A backslash as the last byte leaves the loop, so it is reported as a missing closing quote,
    // not as a bad escape.
    if (i + 1 >= text.size()) break;
    switch (text[i + 1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        i += 2;
        continue;
      case 'u':
        // Leaves only the switch and goes on to the hex digits, whereas the `continue` above
        // resumes the loop.
        break;
      default:
        return faultAt(i + 1, "invalid string: forbidden character after backslash");
    }
    const long code = platform::Hex4(text, i + 2);
    if (code < 0) return faultAt(firstNonHex(text, i + 2), std::string(kBadEscape));
    i += 6;
    if (code >= 0xDC00 && code <= 0xDFFF) return faultAt(i - 1, std::string(kLoneLow));
    // Other code points are complete after one escape; only a high surrogate goes on to demand a
    // second.
    if (code < 0xD800 || code > 0xDBFF) continue;
    if (i >= text.size() || text[i] != '\\') return faultAt(i, std::string(kLoneHigh));
    if (i + 1 >= text.size() || text[i + 1] != 'u') return faultAt(i + 1, std::string(kLoneHigh));
    const long low = platform::Hex4(text, i + 2);
    if (low < 0) return faultAt(firstNonHex(text, i + 2), std::string(kBadEscape));
    i += 6;
    if (low < 0xDC00 || low > 0xDFFF) return faultAt(i - 1, std::string(kLoneHigh));
  }
  return faultAt(text.size(), "invalid string: missing closing quote");
}

Lexed lexNumber(std::string_view text, std::size_t start) {
  auto digitAt = [&](std::size_t at) { return at < text.size() && isDigit(text[at]); };
  std::size_t i = start;
  if (text[i] == '-') {
    ++i;
    if (!digitAt(i)) return faultAt(i, "invalid number; expected digit after '-'");
  }
  // A leading zero ends the integer part, so 012 lexes as the number 0 followed by a separate
  // token 12.
  if (text[i] == '0') {
    ++i;
  } else {
    while (digitAt(i)) ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digitAt(i)) return faultAt(i, "invalid number; expected digit after '.'");
    while (digitAt(i)) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      ++i;
      if (!digitAt(i)) return faultAt(i, "invalid number; expected digit after exponent sign");
    } else if (!digitAt(i)) {
      return faultAt(i, "invalid number; expected '+', '-', or digit after exponent");
    }
    while (digitAt(i)) ++i;
  }
  return {i, std::nullopt};
}

Lexed lexLiteral(std::string_view text, std::size_t start, std::string_view literal) {
  for (std::size_t k = 0; k < literal.size(); ++k) {
    // Faults at the first differing byte, or at the text's end if it is cut short: "trux" at 0
    // gives offset 3. What follows a complete literal is left to the next token.
    if (start + k >= text.size() || text[start + k] != literal[k]) {
      return faultAt(start + k, "invalid literal");
    }
  }
  return {start + literal.size(), std::nullopt};
}

Lexed lexToken(std::string_view text, std::size_t start) {
  const char c = text[start];
  switch (c) {
    case '{':
    case '}':
    case '[':
    case ']':
    case ':':
    case ',':
      return {start + 1, std::nullopt};
    case '"':
      return lexString(text, start);
    case 't':
      return lexLiteral(text, start, "true");
    case 'f':
      return lexLiteral(text, start, "false");
    case 'n':
      return lexLiteral(text, start, "null");
    default:
      if (c == '-' || isDigit(c)) return lexNumber(text, start);
      return faultAt(start, "invalid literal");
  }
}

std::string describeToken(std::string_view token) {
  const char c = token.front();
  if (c == '"') return "string";
  if (c == '-' || isDigit(c)) return "number";
  // Must come after the number test, since a single digit is also one byte long; what remains is
  // punctuation.
  if (token.size() == 1) return "'" + std::string(token) + "'";
  return std::string(token);  // true, false or null
}

}  // namespace

std::optional<SyntaxFault> FindSyntaxFault(std::string_view text, std::size_t position,
                                           bool numberOutOfRange) {
  // Checked before any lexing, so a string left open at the end also yields nullopt when the
  // parser tried to read on.
  if (position > text.size()) return std::nullopt;
  // The parser stops at the first malformed token, or right after the first
  // well-formed one the grammar does not allow there.
  std::size_t at = 0;
  while (true) {
    while (at < text.size() && isWhitespace(text[at])) ++at;
    if (at >= text.size()) return std::nullopt;
    Lexed token = lexToken(text, at);
    if (token.fault) return std::move(token.fault);
    // In "[1 2]" with position 4, the tokens end at 1, 2 and 4, so the second number is blamed at
    // offset 3. Using >= also catches a position that falls inside a token.
    if (token.end >= position) {
      return SyntaxFault{at, numberOutOfRange
                                 ? "number out of range"
                                 : "unexpected " + describeToken(text.substr(at, token.end - at))};
    }
    // A token without a fault is at least one byte long, so the loop always advances.
    at = token.end;
  }
}

}  // namespace config::internal
