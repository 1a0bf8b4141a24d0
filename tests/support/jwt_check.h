// Checks on JSON Web Tokens for tests: decode the base64url parts, verify an
// RS256 signature with OpenSSL.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace testing_support {

// Decodes unpadded base64url; a byte outside the alphabet fails the test.
std::string Base64UrlDecode(std::string_view text);

// True when `signature` is an RS256 signature of `signedPart` by `key`.
bool VerifyRs256(EVP_PKEY* key, std::string_view signedPart, const std::string& signature);

}  // namespace testing_support
