#include "platform/redact.h"

#include "platform/percent.h"
#include "platform/text.h"
#include "platform/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace platform {
namespace {

// Every remembered secret, longest first, so that a secret holding another
// is replaced whole. The program runs on one thread: a plain list.
std::vector<std::string>& secrets() {
  static std::vector<std::string> list;
  return list;
}

// Bytes [start, end) of a text.
struct Span {
  std::size_t start;
  std::size_t end;
};

// Sorted by start, overlapping spans joined; spans that only touch stay two.
std::vector<Span> joined(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.start < b.start; });
  std::vector<Span> out;
  for (const Span& span : spans) {
    if (!out.empty() && span.start < out.back().end) {
      out.back().end = std::max(out.back().end, span.end);
    } else {
      out.push_back(span);
    }
  }
  return out;
}

// A short secret counts only where it is the whole text or a whole quoted
// string in it: anywhere else it is as likely a piece of a word.
bool standsWhole(std::string_view text, std::size_t at, std::size_t length) {
  if (at == 0 && length == text.size()) return true;
  return at > 0 && at + length < text.size() && text[at - 1] == '"' && text[at + length] == '"';
}

// Every place in `text` where a secret is, longest secrets first.
void findSecrets(std::string_view text, std::vector<Span>& found) {
  for (const std::string& secret : secrets()) {
    const bool anywhere = secret.size() >= kMinSecretBytes;
    std::size_t from = 0;
    while (text.size() - from >= secret.size()) {
      const void* hit =
          memmem(text.data() + from, text.size() - from, secret.data(), secret.size());
      if (hit == nullptr) break;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
      if (anywhere || standsWhole(text, at, secret.size())) {
        found.push_back({at, at + secret.size()});
        from = at + secret.size();
      } else {
        from = at + 1;
      }
    }
  }
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A decoder, one unit at a time: reads the unit at text[at], appends what it
// stands for to `out` (at least one byte) and returns where the next starts.
using Step = std::size_t (*)(std::string_view text, std::size_t at, std::string& out);

// JSON's string escapes; a lone surrogate reads as U+FFFD, and a backslash
// that starts no escape stays.
std::size_t jsonStep(std::string_view text, std::size_t at, std::string& out) {
  if (text[at] != '\\' || at + 1 == text.size()) {
    out += text[at];
    return at + 1;
  }
  static constexpr std::string_view kNamed = "\"\\/bfnrt";
  static constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
  if (const std::size_t named = kNamed.find(text[at + 1]); named != std::string_view::npos) {
    out += kMeant[named];
    return at + 2;
  }
  const long unit = text[at + 1] == 'u' ? Hex4(text, at + 2) : -1;
  if (unit < 0) {
    out += text[at];
    return at + 1;
  }
  std::size_t used = 6;
  auto cp = static_cast<std::uint32_t>(unit);
  if (unit >= 0xD800 && unit <= 0xDBFF && at + 11 < text.size() && text[at + 6] == '\\' &&
      text[at + 7] == 'u') {
    const long low = Hex4(text, at + 8);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
      used = 12;
    }
  }
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
  appendUtf8(out, cp);
  return at + used;
}

// "%XX" (either case of hex), as URLs and forms escape a byte.
std::size_t percentStep(std::string_view text, std::size_t at, std::string& out) {
  if (text[at] == '%' && text.size() - at >= 3 && HexValue(text[at + 1]) >= 0 &&
      HexValue(text[at + 2]) >= 0) {
    out += static_cast<char>(HexValue(text[at + 1]) * 16 + HexValue(text[at + 2]));
    return at + 3;
  }
  out += text[at];
  return at + 1;
}

// A form's spelling: "%XX", and "+" for a space.
std::size_t formStep(std::string_view text, std::size_t at, std::string& out) {
  if (text[at] != '+') return percentStep(text, at, out);
  out += ' ';
  return at + 1;
}

std::string decode(std::string_view text, Step step) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) at = step(text, at, out);
  return out;
}

// Spans of the decoded reading (sorted, apart) as the bytes of `text` that
// spell them, escapes whole: one walk of the decoder beside the spans.
std::vector<Span> inSource(std::string_view text, Step step, const std::vector<Span>& spans) {
  std::vector<Span> out;
  std::string unit;
  std::size_t decoded = 0;  // the reading's length so far
  std::size_t next = 0;     // the next span to place
  bool open = false;
  for (std::size_t at = 0; at < text.size() && next < spans.size();) {
    unit.clear();
    const std::size_t after = step(text, at, unit);
    const std::size_t decodedAfter = decoded + unit.size();
    // This unit spells the reading's bytes [decoded, decodedAfter).
    while (next < spans.size()) {
      if (!open) {
        if (spans[next].start >= decodedAfter) break;
        out.push_back({at, after});
        open = true;
      }
      if (spans[next].end > decodedAfter) break;
      out.back().end = after;
      open = false;
      ++next;
    }
    decoded = decodedAfter;
    at = after;
  }
  return out;
}

// Where `text` spells a secret, in the raw bytes or read through the escapes
// of JSON, of URLs and of forms (alone, or JSON and URL escapes one inside
// the other): each reading is made once and searched once.
std::vector<Span> secretSpans(std::string_view text) {
  std::vector<Span> spans;
  if (secrets().empty()) return spans;
  findSecrets(text, spans);
  auto searchReading = [&spans](std::string_view reading, auto&& toSource) {
    std::vector<Span> found;
    findSecrets(reading, found);
    if (found.empty()) return;
    for (const Span& span : toSource(joined(std::move(found)))) spans.push_back(span);
  };
  auto through = [&](Step step) {
    searchReading(decode(text, step),
                  [&](const std::vector<Span>& found) { return inSource(text, step, found); });
  };
  auto twice = [&](Step first, Step second) {
    const std::string once = decode(text, first);
    searchReading(decode(once, second), [&](const std::vector<Span>& found) {
      return inSource(text, first, joined(inSource(once, second, found)));
    });
  };
  const bool json = text.find('\\') != std::string_view::npos;
  const bool percent = text.find('%') != std::string_view::npos;
  if (json) through(jsonStep);
  if (percent) through(percentStep);
  if (text.find('+') != std::string_view::npos) through(formStep);
  if (json && percent) {
    twice(jsonStep, percentStep);
    twice(percentStep, jsonStep);
  }
  return joined(std::move(spans));
}

bool isSchemeChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '+' || ch == '-' || ch == '.';
}

// Where an authority ends in free text: a URL in a message stops at a path,
// a query, a fragment, a blank, a quote or a bracket that closes it.
bool endsAuthority(char ch) {
  auto byte = static_cast<unsigned char>(ch);
  return byte <= 0x20 || byte == 0x7f || ch == '/' || ch == '?' || ch == '#' || ch == '"' ||
         ch == '\'' || ch == '<' || ch == '>' || ch == '(' || ch == ')' || ch == '\\';
}

bool mayHoldPassword(std::string_view text) {
  return text.find("://") != std::string_view::npos && text.find('@') != std::string_view::npos;
}

// `text` with "user:password@" reduced to "user@" in every "scheme://"; a
// user name alone ("ssh://git@host") is no secret and stays. An authority
// holds no "/", so the scans never overlap.
std::string dropPasswords(std::string text) {
  if (!mayHoldPassword(text)) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    if (at == 0 || !isSchemeChar(text[at - 1])) continue;
    const std::size_t start = at + 3;
    std::size_t end = start;
    while (end < text.size() && !endsAuthority(text[end])) ++end;
    const std::string_view authority = std::string_view(text).substr(start, end - start);
    const std::size_t lastAt = authority.rfind('@');
    if (lastAt == std::string_view::npos) continue;
    const std::size_t colon = authority.substr(0, lastAt).find(':');
    if (colon == std::string_view::npos) continue;
    out.append(text, copied, start + colon - copied);
    copied = start + lastAt;
  }
  out.append(text, copied);
  return out;
}

std::string redacted(std::string_view text, const std::vector<Span>& spans) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const Span& span : spans) {
    out.append(text.substr(copied, span.start - copied));
    out += kRedacted;
    copied = span.end;
  }
  out.append(text.substr(copied));
  return dropPasswords(std::move(out));
}

// U+2028 and U+2029, which end a line where Unicode is read.
bool breaksLine(char32_t cp) { return cp == 0x2028 || cp == 0x2029; }

// The one rule for what is shown as an escape: what moves the cursor or
// drives the terminal (C0 but tab, DEL, C1), breaks a line (U+2028, U+2029),
// reorders the text around it or shows as nothing (Unicode's Bidi_Control
// and Default_Ignorable_Code_Point, U+200B and U+FEFF among them).
bool shownEscaped(char32_t cp) {
  return (IsControl(cp) && cp != '\t') || breaksLine(cp) || (cp >= 0xAD && IsBidiOrIgnorable(cp));
}

void appendHex(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += HexDigit(value >> shift);
}

// `text` with what shownEscaped names, and bytes that are not UTF-8, written
// as escapes; runs of other bytes copied whole.
void appendEscaped(std::string& out, std::string_view text) {
  std::size_t plain = 0;  // where the run not yet copied starts
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t length = Utf8At(text, i, cp);
    if (length != 0 && !shownEscaped(cp)) {
      i += length;
      continue;
    }
    out.append(text.substr(plain, i - plain));
    if (length == 0) {
      appendHex(out, "\\x", byte, 2);  // a stray byte
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x80) {
      appendHex(out, "\\x", cp, 2);
    } else if (cp <= 0xFFFF) {
      appendHex(out, "\\u", cp, 4);
    } else {
      appendHex(out, "\\U", cp, 8);  // a tag character, U+E0001
    }
    i += length == 0 ? 1 : length;
    plain = i;
  }
  out.append(text.substr(plain));
}

}  // namespace

void RememberSecret(std::string_view secret) {
  if (secret.empty()) return;
  std::vector<std::string>& list = secrets();
  if (std::find(list.begin(), list.end(), secret) != list.end()) return;
  // After every secret at least as long: the list stays longest first.
  auto at = std::find_if(list.begin(), list.end(),
                         [&](const std::string& known) { return known.size() < secret.size(); });
  list.emplace(at, secret);
}

void RememberUrlSecrets(std::string_view url, UrlKind kind) {
  auto remember = [](std::string_view value, bool plusAsSpace) {
    RememberSecret(value);
    RememberSecret(PercentDecode(value, plusAsSpace));
  };
  const UrlUserInfo split = TakeUserInfo(url, kind);
  if (split.user) remember(*split.user, false);
  if (split.password) remember(*split.password, false);
  // Without its user info, the URL's first "?" starts its query.
  const std::size_t query = split.url.find('?');
  if (query == std::string::npos) return;
  std::string_view pairs = std::string_view(split.url).substr(query + 1);
  pairs = pairs.substr(0, pairs.find('#'));
  while (!pairs.empty()) {
    const std::size_t amp = pairs.find('&');
    const std::string_view pair = pairs.substr(0, amp);
    if (const std::size_t eq = pair.find('='); eq != std::string_view::npos) {
      remember(pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    pairs.remove_prefix(amp + 1);
  }
}

std::string Redact(std::string_view text) { return redacted(text, secretSpans(text)); }

std::string Visible(std::string_view text) {
  std::string out;
  AppendVisible(out, text);
  return out;
}

void AppendVisible(std::string& out, std::string_view text) {
  const std::vector<Span> spans = secretSpans(text);
  if (spans.empty() && !mayHoldPassword(text)) {
    appendEscaped(out, text);  // the common case: nothing to hide
    return;
  }
  appendEscaped(out, redacted(text, spans));
}

std::string Quoted(std::string_view text) {
  const std::string_view kept = CharPrefix(text, kMaxQuotedBytes);
  std::string out = Visible(kept);
  if (kept.size() < text.size()) out += "...";
  return out;
}

std::string OneLine(std::string_view text, std::size_t limit) {
  std::string out;
  bool pendingSpace = false;
  for (std::size_t i = 0; i < text.size() && out.size() <= limit;) {
    char32_t cp = 0;
    const std::size_t length = Utf8At(text, i, cp);
    const bool blank = length > 0 && (cp == ' ' || IsControl(cp) || breaksLine(cp));
    if (blank) {
      pendingSpace = !out.empty();
      i += length;
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  if (out.size() <= limit) return out;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out + "...";
}

void ForgetSecretsForTesting() { secrets().clear(); }

}  // namespace platform
