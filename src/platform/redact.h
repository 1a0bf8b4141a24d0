// What may be shown of a text that did not come from the program itself:
// every secret the run holds or has sent is replaced by "[redacted]", the
// password in any URL is dropped, and bytes that would drive a
// terminal are made visible. The log writer, the report writer and the HTTP
// layer's error texts all go through here, so a secret or an escape sequence
// cannot reach either stream by another path.
#pragma once

#include "platform/url.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view kRedacted = "[redacted]";

// A secret this long or longer is hidden wherever it appears. A shorter one
// ("r", "red", "s3cret") cannot be told from a word or a piece of one: hiding
// it inside other text would mangle every message ("u[redacted]er"), so it
// is hidden only where it stands whole: as the whole text (a header value, a
// JSON string of an error body) or as a whole quoted string in it.
// What Google issues (access and refresh tokens, client secrets, API keys,
// key ids) is far longer, and the passwords and keys users put in URLs are
// rarely shorter.
inline constexpr std::size_t kMinSecretBytes = 8;

// Remembers a secret for the rest of the process (tokens, client secrets,
// assertions, passwords...). It is found raw, JSON-escaped, percent- or
// form-encoded. An empty text is no secret.
void RememberSecret(std::string_view secret);

// Remembers what a URL from a credential file or the environment may carry:
// its user name and password, where `kind` says its user info ends
// (platform/url.h), and every query value, each as written and
// percent-decoded. The URL may be malformed, and may lack "scheme://" (curl
// takes a bare "user:pw@host" as a proxy).
void RememberUrlSecrets(std::string_view url, UrlKind kind = UrlKind::kResource);

// `text` with every remembered secret replaced and "user:password@" reduced
// to "user@" in every "scheme://" URL in it. Secrets are looked for in the
// raw bytes and in the JSON-unescaped and percent-decoded readings of the
// text, and the bytes that spell one, escapes included, are replaced; the
// rest of the text stays as written. Linear in the text's length: what it
// writes is never searched again.
std::string Redact(std::string_view text);

// Redact, then C0 controls other than tab, DEL, C1 controls, U+2028, U+2029,
// every Bidi_Control and Default_Ignorable_Code_Point character (the
// bidirectional controls and marks, invisible format characters, fillers,
// variation selectors, tag characters) and bytes that are not UTF-8 written
// as escapes: "\n", "\r", "\x1b", "\x7f", "\u009b", "\u202e",
// "\U000e0001", "\xff" (a stray byte), so a text can neither drive the
// terminal nor display as something it is not. Well-formed text without
// secrets or such characters comes back byte for byte.
std::string Visible(std::string_view text);
// Visible(text), appended to `out`.
void AppendVisible(std::string& out, std::string_view text);

// The most bytes of one key or value from outside that a message quotes.
inline constexpr std::size_t kMaxQuotedBytes = 256;

// `text` as a message quotes a key or value from outside: as Visible shows
// it, so a NUL or an escape sequence is written as an escape and nothing
// after it is lost, and of a text longer than kMaxQuotedBytes only its first
// bytes (never part of a character), followed by "...".
std::string Quoted(std::string_view text);

// One line of at most `limit` bytes (plus "..." when cut) for an error
// message: runs of blanks and controls (C0, DEL, C1, U+2028, U+2029) become
// one space, bytes that are not UTF-8 become U+FFFD, and a cut never splits
// a character. It does not redact: callers redact the whole message.
std::string OneLine(std::string_view text, std::size_t limit);

// Forgets every remembered secret, for tests of what is remembered.
void ForgetSecretsForTesting();

}  // namespace platform
