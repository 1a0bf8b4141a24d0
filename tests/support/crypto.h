// OpenSSL for tests: keys made at run time (so no private key is ever
// committed), written as PEM, and JSON Web Tokens made and checked (base64url
// parts, RS256 signatures), independently of the code under test.
#pragma once

#include "platform/openssl.h"

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace testing_support {

// A fresh 2048-bit RSA key; null (and a test failure) when OpenSSL fails.
platform::PkeyPtr NewRsaKey();

enum class PemForm {
  kPkcs8,
  kPkcs1,
  kEncryptedPkcs8,  // passphrase "passphrase"
};
// The private key as PEM; empty (and a test failure) when OpenSSL fails.
std::string PrivateKeyPem(EVP_PKEY* key, PemForm form = PemForm::kPkcs8);
// The public key as PEM (SubjectPublicKeyInfo).
std::string PublicKeyPem(EVP_PKEY* key);

// Unpadded base64url, and back; a byte outside the alphabet fails the test.
std::string Base64Url(std::string_view data);
std::string Base64UrlDecode(std::string_view text);

// The RS256 signature of `signedPart` by `key`; empty (and a test failure)
// when OpenSSL fails.
std::string SignRs256(EVP_PKEY* key, std::string_view signedPart);
// True when `signature` is an RS256 signature of `signedPart` by `key`.
bool VerifyRs256(EVP_PKEY* key, std::string_view signedPart, const std::string& signature);

}  // namespace testing_support
