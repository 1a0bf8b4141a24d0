// Which certificate authorities verify a TLS peer.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace platform {

// Where TLS peers are verified from. nullopt keeps curl's built-in default
// (the bundle file and /etc/ssl/certs); an empty string means none.
struct CaLocations {
  std::optional<std::string> file;  // CURLOPT_CAINFO
  std::optional<std::string> dir;   // CURLOPT_CAPATH
  bool operator==(const CaLocations&) const = default;
};

// SSL_CERT_FILE and SSL_CERT_DIR (null or empty: unset) replace the system
// store: with either set, what they name is all that is trusted, and a
// location the other does not name is none. With neither, the system store:
// the hashed directory alone, which loads only the certificates a handshake
// asks for, instead of parsing the whole bundle file; if the directory has no
// hashed links, curl's defaults. systemDirHashed is called only then.
CaLocations ChooseCaLocations(const char* certFile, const char* certDir,
                              const std::string& systemDir,
                              const std::function<bool()>& systemDirHashed);

// ChooseCaLocations for this process: CaBundleVariable, SSL_CERT_DIR and the
// system store.
CaLocations TrustedCaLocations();

// Tests stand a directory of their own in for the system store
// (/etc/ssl/certs), to show what trusts it and what does not; an empty path
// puts the real one back.
void SetSystemCertDirForTesting(const std::string& dir);

// The CA bundle file to trust: SSL_CERT_FILE, OpenSSL's own variable and
// the narrower choice, else CLOUDSDK_CORE_CUSTOM_CA_CERTS_FILE (the setting
// gcloud users make behind a TLS-inspecting proxy); null when neither is set.
// Either replaces the system store, as SSL_CERT_FILE does.
const char* CaBundleVariable();

// True when dir holds at least one hashed certificate link ("*.0").
bool HasHashedCerts(const std::string& dir);

}  // namespace platform
