// Percent-encoding as URLs, forms and AWS request signing use it: every byte
// but A-Z a-z 0-9 - . _ ~ as "%XX" with upper-case hex. The one encoder of
// the program: paths, queries, form bodies and signatures all come here.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// `text` encoded, a space as "+" (forms and queries) or "%20" (paths).
std::string PercentEncode(std::string_view text, bool spaceAsPlus);

// "%XX" decoded, and "+" read as a space when asked; anything else kept.
std::string PercentDecode(std::string_view text, bool plusAsSpace);

// The value of a hex digit, or -1.
int HexValue(char ch);

// One URL path segment: every byte but the unreserved ones encoded, and a
// segment of exactly "." or ".." has its dots encoded too.
std::string EncodePathSegment(std::string_view segment);

// application/x-www-form-urlencoded, for query strings and form bodies.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace platform
