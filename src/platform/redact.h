// What may be shown of a text that did not come from the program itself:
// every secret the run holds or has sent is replaced by "[redacted]", the
// password in any URL is dropped, and bytes that would drive a
// terminal are made visible. The log writer, the report writer and the HTTP
// layer's error texts all go through here, so a secret or an escape sequence
// cannot reach either stream by another path.
#pragma once

#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view kRedacted = "[redacted]";

// Texts shorter than this are not remembered: replacing every "abc" in every
// message would mangle the output without hiding anything worth hiding.
inline constexpr std::size_t kMinSecretBytes = 4;

// Remembers a secret for the rest of the process (tokens, client secrets,
// assertions, passwords...), with its form- and percent-encoded spellings.
// Safe from any thread.
void RememberSecret(std::string_view secret);

// Where a URL's user info may end.
enum class UrlKind {
  kResource,  // at the last "@" before the first "/", "?" or "#" after "://"
  kProxy,     // at the last "@" before "?" or "#": a proxy URL has no path,
              // and a password typed with an unencoded "/" must not leak
};

// Remembers what a URL from a credential file or the environment may carry:
// its password (or the whole user info when there is no password) and every
// query value, as written and percent-decoded. The URL may be malformed, and
// may lack "scheme://" (curl takes a bare "user:pw@host" as a proxy).
void RememberUrlSecrets(std::string_view url, UrlKind kind = UrlKind::kResource);

// `text` with every remembered secret replaced and "user:password@" reduced
// to "user@" in every "scheme://" URL in it. Secrets are looked for in the raw bytes
// and in the JSON-unescaped and percent-decoded readings of the text; when a
// decoded reading hides one, that reading, redacted, is what comes back.
std::string Redact(std::string_view text);

// Redact, then C0 controls other than tab, DEL, C1 controls, U+2028, U+2029
// and bytes that are not UTF-8 written as escapes: "\n", "\r", "\x1b",
// "\x7f", "\u009b", "\u2028", "\xff" (a stray byte). Well-formed text
// without secrets comes back byte for byte.
std::string Visible(std::string_view text);
// Visible(text), appended to `out`.
void AppendVisible(std::string& out, std::string_view text);

// One line of at most `limit` bytes (plus "..." when cut) for an error
// message: runs of blanks and controls (C0, DEL, C1, U+2028, U+2029) become
// one space, bytes that are not UTF-8 become U+FFFD, and a cut never splits
// a character. It does not redact: callers redact the whole message.
std::string OneLine(std::string_view text, std::size_t limit);

// Forgets every remembered secret, for tests of what is remembered.
void ForgetSecretsForTesting();

}  // namespace platform
