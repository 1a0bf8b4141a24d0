// Small helpers shared by the end-to-end tests of the binary: what the
// emulator was sent, in a form a table row can spell out, and placeholders
// for paths that exist only at run time.
#pragma once

#include "emulator/emulator.h"
#include "tests/support/library_text.h"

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

// Every Cloud Build request carried exactly this bearer token.
inline void ExpectBearerOnApiRequests(const emulator::Emulator& emu, const std::string& token) {
  for (const emulator::RecordedRequest& r : emu.requests()) {
    if (!r.path.starts_with("/v2/")) continue;
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + token) << r.method << " " << r.target;
  }
}

}  // namespace testing_support
