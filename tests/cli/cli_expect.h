// Small helpers shared by the end-to-end tests of the binary: what the
// emulator was sent, in a form a table row can spell out, and placeholders
// for paths that exist only at run time.
#pragma once

#include "emulator/emulator.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace testing_support {

// "METHOD target" of every request the emulator received, oldest first.
inline std::vector<std::string> Sent(const emulator::Emulator& emu) {
  std::vector<std::string> sent;
  for (const emulator::RecordedRequest& r : emu.requests())
    sent.push_back(r.method + " " + r.target);
  return sent;
}

// Replaces each "{key}" in `text` with its value.
inline std::string Fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    const std::string mark = "{" + key + "}";
    for (auto at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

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

// Every Cloud Build request carried exactly this bearer token.
inline void ExpectBearerOnApiRequests(const emulator::Emulator& emu, const std::string& token) {
  for (const emulator::RecordedRequest& r : emu.requests()) {
    if (!r.path.starts_with("/v2/")) continue;
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + token) << r.method << " " << r.target;
  }
}

}  // namespace testing_support
