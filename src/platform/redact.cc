#include "platform/redact.h"

#include "platform/percent.h"
#include "platform/utf8.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace platform {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";

// Every spelling of every remembered secret, longest first, so that a secret
// holding another is replaced whole.
// Readers take the current list and never wait for a writer's copy.
using Forms = std::vector<std::string>;
struct Registry {
  std::mutex mutex;
  std::shared_ptr<const Forms> forms = std::make_shared<const Forms>();
  // Bumped, under the mutex, whenever `forms` is replaced.
  std::atomic<std::uint64_t> generation{1};
  // Each secret as it was given, all its forms already in `forms`: every
  // request remembers the credential it sends, most often one known.
  std::vector<std::string> given;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::shared_ptr<const Forms> snapshot() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.forms;
}

void publish(Registry& r, std::shared_ptr<const Forms> next) {
  r.forms = std::move(next);
  r.generation.fetch_add(1, std::memory_order_release);
}

// The forms as this thread last took them, taken again only when a secret
// was added since. A listing shows tens of thousands of texts; a lock and a
// reference count for each cost more than looking at the text. A secret this
// thread remembered is always seen: its own bump comes first.
const std::shared_ptr<const Forms>& currentForms() {
  thread_local std::uint64_t seen = 0;
  thread_local std::shared_ptr<const Forms> forms;
  Registry& r = registry();
  if (r.generation.load(std::memory_order_acquire) != seen) {
    std::lock_guard<std::mutex> lock(r.mutex);
    forms = r.forms;
    seen = r.generation.load(std::memory_order_relaxed);
  }
  return forms;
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

// The JSON string escapes decoded wherever they stand; a lone surrogate
// reads as U+FFFD, and a backslash that starts no escape stays.
std::string jsonUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[i + 1];
    const char* simple = nullptr;
    switch (next) {
      case '"':
        simple = "\"";
        break;
      case '\\':
        simple = "\\";
        break;
      case '/':
        simple = "/";
        break;
      case 'b':
        simple = "\b";
        break;
      case 'f':
        simple = "\f";
        break;
      case 'n':
        simple = "\n";
        break;
      case 'r':
        simple = "\r";
        break;
      case 't':
        simple = "\t";
        break;
      default:
        break;
    }
    if (simple != nullptr) {
      out += simple;
      ++i;
      continue;
    }
    long unit = next == 'u' ? Hex4(text, i + 2) : -1;
    if (unit < 0) {
      out += text[i];
      continue;
    }
    std::size_t used = 6;
    auto cp = static_cast<std::uint32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 11 < text.size() && text[i + 6] == '\\' &&
        text[i + 7] == 'u') {
      long low = Hex4(text, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
             (static_cast<std::uint32_t>(low) - 0xDC00);
        used = 12;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    appendUtf8(out, cp);
    i += used - 1;
  }
  return out;
}

// Replaces every form in `text`; true when one was found.
bool replaceForms(std::string& text, const std::vector<std::string>& forms) {
  bool found = false;
  for (const std::string& form : forms) {
    for (std::size_t at = text.find(form); at != std::string::npos;
         at = text.find(form, at + kRedacted.size())) {
      text.replace(at, form.size(), kRedacted);
      found = true;
    }
  }
  return found;
}

// Whether `form` occurs in `text`. Every text shown is searched for every
// secret, so this is on the path of each line of a listing: with SSE2 it
// compares the form's first and last bytes at sixteen places at once and the
// rest only where both match.
bool contains(std::string_view text, std::string_view form) {
  if (form.empty()) return true;
  if (form.size() > text.size()) return false;
#ifdef __SSE2__
  const std::size_t starts = text.size() - form.size() + 1;
  if (form.size() >= 2 && starts >= 16) {
    const __m128i first = _mm_set1_epi8(form.front());
    const __m128i last = _mm_set1_epi8(form.back());
    auto found = [&](std::size_t at) {
      const __m128i heads = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
      const __m128i tails =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at + form.size() - 1));
      auto both = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_and_si128(_mm_cmpeq_epi8(heads, first), _mm_cmpeq_epi8(tails, last))));
      for (; both != 0; both &= both - 1) {
        const std::size_t start = at + static_cast<std::size_t>(__builtin_ctz(both));
        if (std::memcmp(text.data() + start + 1, form.data() + 1, form.size() - 2) == 0)
          return true;
      }
      return false;
    };
    std::size_t at = 0;
    for (; at + 16 < starts; at += 16) {
      if (found(at)) return true;
    }
    return found(starts - 16);  // the last starts, overlapping the block before
  }
#endif
  return memmem(text.data(), text.size(), form.data(), form.size()) != nullptr;
}

bool containsAny(std::string_view text, const std::vector<std::string>& forms) {
  return std::any_of(forms.begin(), forms.end(),
                     [&](const std::string& form) { return contains(text, form); });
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

// Reduces "user:password@" to "user@" in every "scheme://" in `text`; a user
// name alone ("ssh://git@host") is no secret and stays.
void dropPassword(std::string& text) {
  for (std::size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    if (at == 0 || !isSchemeChar(text[at - 1])) continue;
    const std::size_t start = at + 3;
    std::size_t end = start;
    while (end < text.size() && !endsAuthority(text[end])) ++end;
    const std::string_view authority = std::string_view(text).substr(start, end - start);
    const std::size_t lastAt = authority.rfind('@');
    if (lastAt == std::string_view::npos) continue;
    const std::size_t colon = authority.substr(0, lastAt).find(':');
    if (colon != std::string_view::npos) text.erase(start + colon, lastAt - colon);
  }
}

void appendEscaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte == '\n') {
        out += "\\n";
      } else if (byte == '\r') {
        out += "\\r";
      } else if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
        out += "\\x";
        out += kHexLower[byte >> 4];
        out += kHexLower[byte & 0x0F];
      } else {
        out += text[i];
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t length = Utf8At(text, i, cp);
    if (length == 0) {
      out += "\\x";
      out += kHexLower[byte >> 4];
      out += kHexLower[byte & 0x0F];
      ++i;
    } else if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHexLower[(cp >> shift) & 0x0F];
      i += length;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
}

bool quietByte(unsigned char byte) {
  return byte >= 0x20 && byte < 0x7f && byte != '@' && byte != '\\' && byte != '%';
}

// True when `text` has no byte that a later check looks at: no C0 control,
// DEL or byte above ASCII (escapes), no "@" (user info), no "\\" or "%"
// (the decoded readings). Most names and URIs have none.
bool quiet(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
#ifdef __SSE2__
  if (end - p >= 16) {
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7f);
    const __m128i at = _mm_set1_epi8('@');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i percent = _mm_set1_epi8('%');
    auto loud = [&](const char* block) {
      const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
      // Signed: a byte above ASCII is negative, so below 0x20 as well.
      const __m128i hit = _mm_or_si128(
          _mm_or_si128(_mm_cmplt_epi8(s, space), _mm_cmpeq_epi8(s, del)),
          _mm_or_si128(_mm_cmpeq_epi8(s, at),
                       _mm_or_si128(_mm_cmpeq_epi8(s, backslash), _mm_cmpeq_epi8(s, percent))));
      return _mm_movemask_epi8(hit) != 0;
    };
    for (; end - p > 16; p += 16) {
      if (loud(p)) return false;
    }
    return !loud(end - 16);  // the last block, overlapping the one before
  }
#endif
  return std::all_of(p, end, [](char ch) { return quietByte(static_cast<unsigned char>(ch)); });
}

// True when appendEscaped would change `text`. Only text that quiet()
// found something in comes here, so it goes byte by byte.
bool needsEscape(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return true;
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t length = Utf8At(text, i, cp);
    if (length == 0 || cp <= 0x9F || cp == 0x2028 || cp == 0x2029) return true;
    i += length;
  }
  return false;
}

}  // namespace

void RememberSecret(std::string_view secret) {
  if (secret.size() < kMinSecretBytes) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (std::find(r.given.begin(), r.given.end(), secret) != r.given.end()) return;
  r.given.emplace_back(secret);
  std::string forms[] = {std::string(secret), PercentEncode(secret, true),
                         PercentEncode(secret, false)};
  auto next = std::make_shared<Forms>(*r.forms);
  for (std::string& form : forms) {
    if (std::find(next->begin(), next->end(), form) == next->end())
      next->push_back(std::move(form));
  }
  std::stable_sort(next->begin(), next->end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  publish(r, std::move(next));
}

void RememberUrlSecrets(std::string_view url, UrlKind kind) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::string_view rest = url.substr(start);
  const std::size_t stop = rest.find_first_of(kind == UrlKind::kProxy ? std::string_view("?#")
                                                                      : std::string_view("/?#"));
  const std::size_t lastAt = rest.substr(0, stop).rfind('@');
  auto remember = [](std::string_view value) {
    RememberSecret(value);
    RememberSecret(PercentDecode(value, true));
  };
  if (lastAt != std::string_view::npos) {
    const std::string_view userInfo = rest.substr(0, lastAt);
    const std::size_t colon = userInfo.find(':');
    remember(colon == std::string_view::npos ? userInfo : userInfo.substr(colon + 1));
  }
  const std::size_t query = url.find('?', start);
  if (query == std::string_view::npos) return;
  std::string_view pairs = url.substr(query + 1);
  pairs = pairs.substr(0, pairs.find('#'));
  while (!pairs.empty()) {
    const std::size_t amp = pairs.find('&');
    const std::string_view pair = pairs.substr(0, amp);
    if (const std::size_t eq = pair.find('='); eq != std::string_view::npos) {
      remember(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    pairs.remove_prefix(amp + 1);
  }
}

std::string Redact(std::string_view text) {
  const std::shared_ptr<const Forms> held = snapshot();
  const Forms& forms = *held;
  std::string out(text);
  replaceForms(out, forms);
  // An echo may spell a secret with escapes: a JSON member name written
  // "\u0041BC", a query value with one byte percent-encoded, or both.
  if (!forms.empty()) {
    const auto json = [](std::string_view t) { return jsonUnescape(t); };
    const auto percent = [](std::string_view t) { return PercentDecode(t, false); };
    const auto both = [&](std::string_view t) { return percent(json(t)); };
    const auto bothReversed = [&](std::string_view t) { return json(percent(t)); };
    const std::function<std::string(std::string_view)> readings[] = {json, percent, both,
                                                                     bothReversed};
    for (const auto& reading : readings) {
      if (out.find_first_of("\\%") == std::string::npos) break;
      if (std::string decoded = reading(out); containsAny(decoded, forms)) {
        replaceForms(decoded, forms);
        out = std::move(decoded);
      }
    }
  }
  dropPassword(out);
  return out;
}

std::string Visible(std::string_view text) {
  std::string out;
  AppendVisible(out, text);
  return out;
}

void AppendVisible(std::string& out, std::string_view text) {
  const Forms& forms = *currentForms();
  const bool secret = containsAny(text, forms);
  if (!secret && quiet(text)) {
    out += text;
    return;
  }
  // Only a URL with user info has a password to drop: most names and URIs
  // in a listing are URLs without one.
  const bool userInfo =
      text.find('@') != std::string_view::npos && text.find("://") != std::string_view::npos;
  const bool plain = !secret && !userInfo && !needsEscape(text);
  if (plain && (forms.empty() || (text.find('\\') == std::string_view::npos &&
                                  text.find('%') == std::string_view::npos))) {
    out += text;  // the common case: nothing to hide, nothing to escape
    return;
  }
  std::string shown;
  appendEscaped(shown, Redact(text));
  // Escaping writes backslashes and hex digits, which cannot make a secret
  // of text that had none, save for a secret that holds such an escape.
  replaceForms(shown, forms);
  out += shown;
}

std::string OneLine(std::string_view text, std::size_t limit) {
  std::string out;
  bool pendingSpace = false;
  for (std::size_t i = 0; i < text.size() && out.size() <= limit;) {
    char32_t cp = 0;
    const std::size_t length = Utf8At(text, i, cp);
    const bool blank = length > 0 && (cp <= 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9F) ||
                                      cp == 0x2028 || cp == 0x2029);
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

void ForgetSecretsForTesting() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.given.clear();
  publish(r, std::make_shared<const Forms>());
}

}  // namespace platform
