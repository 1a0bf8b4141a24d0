/*
 * Encodes bytes as Base64 in its padded and URL forms, and turns OpenSSL's queued errors into one
 * platform error.
 */
#include "auth/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

namespace auth::internal {

std::string Base64(std::string_view data) {
  // Whole groups of three bytes at a time, each within EVP_EncodeBlock's int.
  constexpr std::size_t kChunk = 3u << 20;
  std::string out;
  for (std::size_t at = 0; at < data.size(); at += kChunk) {
    const std::string_view piece = data.substr(at, kChunk);
    const std::size_t start = out.size();
    // Four input bytes need (4 + 2) / 3 * 4 = 8 characters, plus one for the NUL.
    out.resize(start + (piece.size() + 2) / 3 * 4 + 1);  // and the NUL it writes
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                        reinterpret_cast<const unsigned char*>(piece.data()),
                                        static_cast<int>(piece.size()));
    // Drops the NUL, so the next piece continues right after the text. A negative result adds
    // nothing.
    out.resize(start + static_cast<std::size_t>(std::max(written, 0)));
  }
  return out;
}

std::string Base64Url(std::string_view data) {
  std::string out = Base64(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

platform::Error OpenSslError(std::string_view step) {
  std::string reasons;
  // ERR_get_error removes the entry it returns, oldest first, so the loop ends with an empty queue
  // and a later failure does not report these reasons again.
  while (unsigned long code = ERR_get_error()) {
    if (!reasons.empty()) reasons += "; ";
    if (const char* reason = ERR_reason_error_string(code)) {
      reasons += reason;
    } else {
      // Codes without a reason string are shown as hexadecimal numbers.
      char hex[32];
      std::snprintf(hex, sizeof hex, "error %lx", code);
      reasons += hex;
    }
  }
  std::string message = std::string(step) + " failed";
  if (!reasons.empty()) message += " (" + reasons + ")";
  return platform::Error(std::move(message));
}

}  // namespace auth::internal
