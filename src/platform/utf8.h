// UTF-8 as RFC 3629 has it (no overlong forms, no surrogates, nothing above
// U+10FFFF), and the four hex digits of a JSON \u escape: one reading for
// the configuration reader, the reply decoder and what is shown.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// The length of the well-formed sequence that starts at text[at] (1 for
// ASCII), or 0 when the byte there starts none; its code point in `cp`.
std::size_t Utf8At(std::string_view text, std::size_t at, char32_t& cp);
std::size_t Utf8At(std::string_view text, std::size_t at);

// The one rule for what a control character is: C0, DEL and C1
// (U+0080..U+009F), which move the cursor or drive a terminal.
bool IsControl(char32_t cp);
// Whether `text`, read as UTF-8, holds a control character. A byte that
// starts no well-formed sequence is none.
bool HoldsControl(std::string_view text);

// The longest start of `text` of at most `limit` bytes that does not end
// inside a well-formed character.
std::string_view CharPrefix(std::string_view text, std::size_t limit);

// Whether `cp` is a Bidi_Control or Default_Ignorable_Code_Point character
// (Unicode's own lists, in unicode_tables.h): it reorders the text around it
// or shows as nothing.
bool IsBidiOrIgnorable(char32_t cp);

// The value of the four hex digits at text[at], or -1.
long Hex4(std::string_view text, std::size_t at);

}  // namespace platform
