/*
 * Wraps OpenSSL so that tests can make RSA keys, write them as PEM, and build and check signed
 * tokens. Each PEM writer passes a callback to pemFrom, which owns the memory BIO and copies the
 * text out. When OpenSSL fails while making a key, writing PEM or signing, a non-fatal test
 * failure is recorded and the caller runs on with a null or empty result. Verification just
 * returns false.
 */
#include "tests/support/crypto.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace testing_support {
namespace {

// What `write` put into a memory BIO, or empty when it failed.
template <class Write>
std::string pemFrom(Write write) {
  platform::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) {
    ADD_FAILURE() << "writing PEM failed";
    return "";
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, which is freed on return, so they are copied here by length; they
  // carry no terminating NUL.
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

platform::PkeyPtr NewRsaKey() {
  platform::PkeyPtr key(EVP_RSA_gen(2048));
  EXPECT_NE(key, nullptr) << "EVP_RSA_gen failed";
  return key;
}

std::string PrivateKeyPem(EVP_PKEY* key, PemForm form) {
  return pemFrom([&](BIO* bio) {
    switch (form) {
      case PemForm::kPkcs1:
        return PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr,
                                                    nullptr);
      case PemForm::kEncryptedPkcs8:
        // With a null callback, OpenSSL takes the last argument as a NUL-terminated passphrase.
        return PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                             const_cast<char*>("passphrase"));
      case PemForm::kPkcs8:
        break;
    }
    return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

std::string PublicKeyPem(EVP_PKEY* key) {
  return pemFrom([&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key); });
}

std::string Base64Url(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned char c : data) {
    bits = (bits << 8) | c;
    count += 8;
    // `bits` is never cleared; the mask drops what was emitted before. "M" (77) gives 77 >> 2 =
    // 19, "T", and leaves 2 bits, which the last step pads with four zeros to 16, "Q".
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  return out;
}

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
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    // At most one byte is ready per character. "TQ" is 19 and 16: 12 bits holding 1232, and 1232
    // >> 4 = 77, "M"; the 4 bits left over are padding and are dropped.
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

std::string SignRs256(EVP_PKEY* key, std::string_view signedPart) {
  platform::MdCtxPtr ctx(EVP_MD_CTX_new());
  const auto* data = reinterpret_cast<const unsigned char*>(signedPart.data());
  // The first EVP_DigestSign has no buffer and reports the largest size a signature can take; the
  // second signs and sets the real length, to which the string is then cut.
  std::size_t size = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, data, signedPart.size()) != 1) {
    ADD_FAILURE() << "RS256 signing failed";
    return "";
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, data,
                     signedPart.size()) != 1) {
    ADD_FAILURE() << "RS256 signing failed";
    return "";
  }
  signature.resize(size);
  return signature;
}

bool VerifyRs256(EVP_PKEY* key, std::string_view signedPart, const std::string& signature) {
  platform::MdCtxPtr ctx(EVP_MD_CTX_new());
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(
             ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
             reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size()) == 1;
}

}  // namespace testing_support
