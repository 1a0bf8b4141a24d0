// Why a configuration text is not JSON. The parser tells only how many bytes
// it read and its error id; what went wrong is read off the bytes here, so the
// messages stay ours whatever wording a release of the library uses.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace config::internal {

struct SyntaxFault {
  std::size_t offset;  // of the byte or token at fault
  std::string detail;  // "unexpected '}'", "invalid literal", ...
};

// The fault that stopped the parser after it read `position` bytes of `text`
// (an attempt to read past the end counts as one), or nullopt when the text
// ended early. `numberOutOfRange`: the parser refused a number too large for
// a double.
std::optional<SyntaxFault> FindSyntaxFault(std::string_view text, std::size_t position,
                                           bool numberOutOfRange);

}  // namespace config::internal
