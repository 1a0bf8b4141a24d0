// Percent-encoding as URLs, forms and AWS request signing use it: every byte
// but A-Z a-z 0-9 - . _ ~ as "%XX" with upper-case hex.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `text` encoded, a space as "+" (forms and queries) or "%20" (paths).
std::string PercentEncode(std::string_view text, bool spaceAsPlus);

// "%XX" decoded, and "+" read as a space when asked; anything else kept.
std::string PercentDecode(std::string_view text, bool plusAsSpace);

// The value of a hex digit, or -1.
int HexValue(char ch);

}  // namespace platform
