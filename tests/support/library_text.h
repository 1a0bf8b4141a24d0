// Library messages inside the program's own: tests pin the words around
// them, never the library's, which change between its versions.
#pragma once

#include <string>

namespace testing_support {

// `text` with the words between the first `before` and the next `after`
// replaced by "<library>", when they are one line that is not empty. They are
// a library's own (curl's, OpenSSL's), which change between its versions:
// a test pins the words around them, which are ours.
inline std::string MaskLibraryText(std::string text, const std::string& before,
                                   const std::string& after) {
  const auto from = text.find(before);
  if (from == std::string::npos) return text;
  const auto begin = from + before.size();
  const auto end = text.find(after, begin);
  if (end == std::string::npos || end == begin) return text;
  if (text.find('\n', begin) < end) return text;
  return text.replace(begin, end - begin, "<library>");
}

}  // namespace testing_support
