// Certificates for TLS tests, made fresh on each call so that no private key
// is ever committed: a self-signed CA, and a server certificate it signed for
// 127.0.0.1, ::1 and localhost. Keys are EC P-256 (quick to generate).
#pragma once

#include "platform/error.h"

#include <string>

namespace testing_support {

struct TestCerts {
  std::string caPem;
  std::string certPem;     // the server's certificate
  std::string keyPem;      // the server's private key
  std::string caHashName;  // "<subject hash>.0": the CA's file name in a hashed (CAPATH) directory
};

platform::Result<TestCerts> MakeTestCerts();

}  // namespace testing_support
