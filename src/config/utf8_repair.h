// The parser rejects ill-formed UTF-8 and unpaired surrogate escapes; the
// configuration reader takes both as U+FFFD instead, as the writer encodes
// them. The repair runs on the text before the parser sees it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace config::internal {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Text handed to the parser, and how to map its offsets back to the file.
struct RepairedText {
  std::string text;
  // One entry per byte replaced by the three bytes of U+FFFD, in order.
  struct Replacement {
    std::size_t repaired;  // offset of the replacement in `text`
    std::size_t original;  // offset of the replaced byte in the file
  };
  std::vector<Replacement> replacements;

  std::size_t OriginalOffset(std::size_t offset) const;
};

// Inside strings, each byte outside valid UTF-8 becomes one U+FFFD and each
// unpaired \uD800-\uDFFF escape becomes \ufffd. Outside strings only NUL is
// touched; the parser judges the rest.
RepairedText RepairText(std::string_view s);

}  // namespace config::internal
