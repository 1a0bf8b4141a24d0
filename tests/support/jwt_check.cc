/*
 * Decodes the base64url parts of a token and checks its RS256 signature against a key the caller
 * keeps; the two functions share no state, so a caller splits the token and decodes the signature
 * before verifying it.
 */
#include "jwt_check.h"

#include <gtest/gtest.h>

#include <memory>

namespace testing_support {

std::string Base64UrlDecode(std::string_view text) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '-'             ? 62
            : c == '_'             ? 63
                                   : -1;
    if (v < 0) {
      ADD_FAILURE() << "not base64url without padding: byte " << static_cast<int>(c);
      return out;
    }
    // Old bits stay above the ones in use and are masked off on output: "TQ" gives 19 << 6 | 16 =
    // 1232, and 1232 >> 4 = 77, "M".
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

bool VerifyRs256(EVP_PKEY* key, std::string_view signedPart, const std::string& signature) {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  // OpenSSL returns 1 for a match and 0 or a negative number otherwise, so comparing with 1 keeps
  // errors from counting as a match.
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(
             ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
             reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size()) == 1;
}

}  // namespace testing_support
