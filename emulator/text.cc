// Text helpers shared by the emulator's servers: splitting, percent- and
// form-decoding, timestamps and page tokens.
#include "emulator/emulator_internal.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <strings.h>

namespace emulator {

using internal::json;

namespace internal {

namespace {

// Gives -1 for a character that is not a hex digit, a value no digit has, so percentDecode can
// test for a negative result.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The lengths are compared first because a view carries no terminator: the comparison then stays
// inside both, and "ab" does not pass for "abc".
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// The parts are views into the caller's buffer, so that buffer must outlive them. Empty parts are
// kept and there is at least one: "a//b" gives "a", "" and "b", and an empty text gives one empty
// part. The path parsers rely on this when they count parts and then look for empty ones.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Decodes in one pass, so what an escape yields is not decoded again: "%2541" becomes "%41", not
// "A". A malformed escape refuses the whole text rather than passing through.
std::optional<std::string> percentDecode(std::string_view text, Plus plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "a%41" passes, since i is 1 and index 3 exists,
      // while "a%4" is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own increment steps over the percent sign.
      i += 2;
    } else if (c == '+' && plus == Plus::kSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Splits before it decodes, so an escaped "&" or "=" stays part of a key or value. Order and
// duplicates are kept, and one malformed pair refuses the whole form. "a=1&&b" gives a with "1"
// and b with an empty value.
std::optional<FormFields> parseForm(std::string_view text) {
  FormFields fields;
  if (text.empty()) return fields;
  for (std::string_view pair : split(text, '&')) {
    if (pair.empty()) continue;
    // The first "=" divides the pair, so "k=a=b" has the value "a=b". Without one, the whole pair
    // is the key.
    auto eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), Plus::kSpace);
    auto value =
        percentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), Plus::kSpace);
    if (!key || !value) return std::nullopt;
    fields.emplace_back(std::move(*key), std::move(*value));
  }
  return fields;
}

// The first of several fields with the same name wins. The pointer leads into `fields` and is good
// only while that container lives unchanged.
const std::string* formField(const FormFields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // Resumes after the inserted text, so a `to` that contains `from` is not replaced again.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string rfc3339Now() { return rfc3339(std::chrono::system_clock::now()); }

// Formats in UTC to the whole second. The reentrant gmtime_r fills a local struct, so concurrent
// calls share no buffer.
std::string rfc3339(std::chrono::system_clock::time_point when) {
  std::time_t now = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return stamp;
}

Reply jsonReply(const json& j) { return {200, dump(j)}; }

json emptyResponse() { return {{"@type", "type.googleapis.com/google.protobuf.Empty"}}; }

// Bits gather in `acc` and leave six at a time from the top; the mask drops those already written.
// For "M" (77), 77 >> 2 gives 19, "T"; the two bits left are padded with zeros to 16, "Q"; two "="
// then fill the group: "TQ==".
std::string base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// base64url without padding, as JWS and our page tokens use it; anything
// else is refused.
std::optional<std::string> base64UrlDecode(std::string_view text) {
  // One character beyond a multiple of four carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-')
      v = 62;
    else if (c == '_')
      v = 63;
    else
      return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // At most one byte is ready after each character. For "TQ", 19 and 16 join to 1232 in twelve
    // bits, and 1232 >> 4 is 77, "M".
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string base64UrlEncode(std::string_view bytes) {
  std::string text = base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

namespace {

// Where `needle` first occurs in `text` at or after `from`, or npos: the
// Knuth-Morris-Pratt search, linear in both lengths whatever they hold.
std::size_t findLinear(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.empty()) return from;
  // border[i] is the length of the longest proper prefix of the needle that also ends at i: for
  // "aab" it holds 0, 1, 0. After a mismatch it tells how much of the match still stands.
  std::vector<std::size_t> border(needle.size(), 0);
  for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = border[k - 1];
    if (needle[i] == needle[k]) ++k;
    border[i] = k;
  }
  // i never moves back. Looking for "aab" in "aaab", the third "a" cuts k from 2 to 1 and then
  // raises it to 2; "b" completes the match at i = 3, and 3 + 1 - 3 gives position 1.
  for (std::size_t i = from, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != needle[k]) k = border[k - 1];
    if (text[i] == needle[k]) ++k;
    if (k == needle.size()) return i + 1 - k;
  }
  return std::string_view::npos;
}

}  // namespace

// The pattern is literal pieces between stars: the first must begin the
// text, the last must end it, and each one between is taken at its leftmost
// place after the one before, which leaves the most room for the rest.
bool globMatch(std::string_view pattern, std::string_view text) {
  const std::size_t firstStar = pattern.find('*');
  if (firstStar == std::string_view::npos) return pattern == text;
  const std::string_view head = pattern.substr(0, firstStar);
  const std::string_view tail = pattern.substr(pattern.rfind('*') + 1);
  // The length test keeps head and tail from sharing characters: "ab*ba" must not match "aba".
  if (head.size() + tail.size() > text.size() || !text.starts_with(head) || !text.ends_with(tail)) {
    return false;
  }
  const std::string_view middle = text.substr(head.size(), text.size() - head.size() - tail.size());
  // Runs from after the first star through the last one, so "a*b*c" leaves "b*" and a pattern with
  // a single star leaves nothing.
  std::string_view pieces = pattern.substr(firstStar + 1, pattern.rfind('*') - firstStar);
  std::size_t at = 0;
  while (!pieces.empty()) {
    const std::size_t star = pieces.find('*');
    const std::string_view piece = pieces.substr(0, star);
    pieces.remove_prefix(star == std::string_view::npos ? pieces.size() : star + 1);
    // Neighbouring stars leave an empty piece, so "**" acts as one star.
    if (piece.empty()) continue;
    const std::size_t found = findLinear(middle, piece, at);
    if (found == std::string_view::npos) return false;
    // Moves past the match, so the next piece cannot overlap this one.
    at = found + piece.size();
  }
  return true;
}

// Takes exactly projects/P/locations/L/connections/C with none of the three ids empty. The count
// is tested first, which makes the indexing valid, and the ids are copied so the result does not
// depend on `name`.
std::optional<ConnectionName> parseConnectionName(std::string_view name) {
  auto parts = split(name, '/');
  if (parts.size() != 6 || parts[0] != "projects" || parts[2] != "locations" ||
      parts[4] != "connections" || parts[1].empty() || parts[3].empty() || parts[5].empty()) {
    return std::nullopt;
  }
  return ConnectionName{std::string(parts[1]), std::string(parts[3]), std::string(parts[5])};
}

}  // namespace internal

// Names match without regard to case and the first match wins. A missing header and an empty one
// both give "".
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (internal::equalsIgnoreCase(k, name)) return v;
  }
  return "";
}

// Parses the query anew on each call and compares decoded names, case included. A malformed query
// gives the same nullopt as a missing parameter, and the value is copied because `fields` ends
// with the call.
std::optional<std::string> RecordedRequest::QueryParam(std::string_view name) const {
  auto fields = internal::parseForm(query);
  if (!fields) return std::nullopt;
  const std::string* value = internal::formField(*fields, name);
  if (value == nullptr) return std::nullopt;
  return *value;
}

}  // namespace emulator
