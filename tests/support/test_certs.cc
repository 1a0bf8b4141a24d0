/*
 * Makes a throwaway certificate authority and a server certificate for the loopback address signed
 * by it, and returns them as PEM with the server's key. MakeTestCerts creates both keys first,
 * then the self-signed CA, then the server certificate, which takes its issuer name and key
 * identifier from the CA. Each step returns a Result, and the first failure ends the work with the
 * step's name and OpenSSL's queued errors. The CA's private key is not returned, so no further
 * certificates can be issued from it afterwards.
 */
#include "tests/support/test_certs.h"

#include "platform/openssl.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

namespace testing_support {
namespace {

using platform::OpenSslFree;
using KeyPtr = platform::PkeyPtr;
using CertPtr = platform::X509Ptr;

platform::Error openSslError(const std::string& step) {
  std::string message = step;
  // Each call removes the oldest queued error, so the message lists them in the order they arose
  // and the queue ends up empty.
  while (unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  return platform::Error(message);
}

platform::Result<KeyPtr> newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return openSslError("generating a key");
  return key;
}

// The certificate for `subjectCN` and `key`, signed by issuer/issuerKey (or
// by itself when issuer is null), with extensions given as config strings.
platform::Result<CertPtr> newCert(const char* subjectCN, EVP_PKEY* key, X509* issuer,
                                  EVP_PKEY* issuerKey,
                                  const std::vector<std::pair<int, const char*>>& extensions) {
  CertPtr cert(X509_new());
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return openSslError("creating a certificate");

  unsigned char serialBytes[16];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1)
    return openSslError("making a serial number");
  serialBytes[0] &= 0x7f;  // positive
  std::unique_ptr<BIGNUM, OpenSslFree> serialBn(
      BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
  std::unique_ptr<ASN1_INTEGER, OpenSslFree> serial(
      serialBn ? BN_to_ASN1_INTEGER(serialBn.get(), nullptr) : nullptr);
  if (!serial || X509_set_serialNumber(cert.get(), serial.get()) != 1)
    return openSslError("setting the serial");

  // An hour of slack either way keeps a skewed clock from mattering.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) == nullptr) {
    return openSslError("setting the validity");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The first -1 has OpenSSL measure the string, the second appends the entry at the end of the
  // name.
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(subjectCN), -1, -1,
                                 0) != 1) {
    return openSslError("setting the subject");
  }
  // A self-signed certificate is its own signer, so its subject must be set before the issuer name
  // is copied from it.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return openSslError("setting the issuer");
  }

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives extensions their source: "hash" is computed from the new certificate's
  // public key, set above, and "keyid:always" copies the signer's subject key identifier, which
  // the signer must therefore already have.
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    std::unique_ptr<X509_EXTENSION, OpenSslFree> ext(
        X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
    // X509_add_ext stores a copy, so `ext` still owns and frees its own.
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) {
      return openSslError(std::string("adding extension ") + OBJ_nid2sn(nid));
    }
  }
  // Signing comes last because the signature covers every field and extension set before it; it
  // returns the signature's size, or 0 on failure.
  if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) {
    return openSslError("signing a certificate");
  }
  return cert;
}

template <class Write>
platform::Result<std::string> toPem(Write write) {
  std::unique_ptr<BIO, OpenSslFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return openSslError("writing PEM");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // The text is copied out before the BIO that owns it is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

platform::Result<TestCerts> MakeTestCerts() {
  // Errors left by earlier OpenSSL calls on this thread would otherwise show up in this call's
  // messages.
  ERR_clear_error();
  auto caKey = newKey();
  if (!caKey) return std::move(caKey).error();
  auto serverKey = newKey();
  if (!serverKey) return std::move(serverKey).error();

  // A distinct CA name per call: verification looks issuers up by name, so
  // two test CAs of one name would stand in for each other.
  unsigned char tag[6];
  if (RAND_bytes(tag, sizeof tag) != 1) return openSslError("making a CA name");
  // The six random bytes add 12 hex digits, high half first: 0xa7 becomes "a7".
  std::string caName = "connwright test CA ";
  for (unsigned char byte : tag)
    caName += "0123456789abcdef"[byte >> 4], caName += "0123456789abcdef"[byte & 15];
  auto ca = newCert(caName.c_str(), caKey->get(), nullptr, nullptr,
                    {{NID_basic_constraints, "critical,CA:TRUE"},
                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                     {NID_subject_key_identifier, "hash"}});
  if (!ca) return std::move(ca).error();
  // Clients that check an address match it against the IP entries of the alternative name, so both
  // loopback addresses are listed there as well as the name localhost.
  auto server = newCert("127.0.0.1", serverKey->get(), ca->get(), caKey->get(),
                        {{NID_basic_constraints, "critical,CA:FALSE"},
                         {NID_key_usage, "critical,digitalSignature"},
                         {NID_ext_key_usage, "serverAuth"},
                         {NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
                         {NID_subject_key_identifier, "hash"},
                         {NID_authority_key_identifier, "keyid:always"}});
  if (!server) return std::move(server).error();

  TestCerts certs;
  auto caPem = toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, ca->get()); });
  auto certPem = toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, server->get()); });
  auto keyPem = toPem([&](BIO* bio) {
    // No cipher is given, so the key is written unencrypted and can be loaded without a
    // passphrase.
    return PEM_write_bio_PrivateKey(bio, serverKey->get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!caPem) return std::move(caPem).error();
  if (!certPem) return std::move(certPem).error();
  if (!keyPem) return std::move(keyPem).error();
  certs.caPem = std::move(*caPem);
  certs.certPem = std::move(*certPem);
  certs.keyPem = std::move(*keyPem);

  char hashName[32];
  // OpenSSL looks up a CA in a certificate directory by this file name: the subject hash as eight
  // hex digits, then ".0" for the first certificate with that hash. A hash of 0x1a2b3c gives
  // "001a2b3c.0". It follows from the random CA name, so it must be taken from here and not fixed
  // in a test.
  std::snprintf(hashName, sizeof hashName, "%08lx.0", X509_subject_name_hash(ca->get()));
  certs.caHashName = hashName;
  return certs;
}

}  // namespace testing_support
