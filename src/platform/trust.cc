#include "platform/trust.h"

#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <string_view>

namespace platform {
namespace {

constexpr const char* kSystemCertDir = "/etc/ssl/certs";

// A test's stand-in for kSystemCertDir; empty for none.
std::string& systemCertDirForTesting() {
  static std::string dir;
  return dir;
}

bool systemCertDirHashed() {
  if (!systemCertDirForTesting().empty()) return HasHashedCerts(systemCertDirForTesting());
  static const bool hashed = HasHashedCerts(kSystemCertDir);
  return hashed;
}

}  // namespace

const char* CaBundleVariable() {
  const char* file = std::getenv("SSL_CERT_FILE");
  return file != nullptr && *file != '\0' ? file
                                          : std::getenv("CLOUDSDK_CORE_CUSTOM_CA_CERTS_FILE");
}

CaLocations ChooseCaLocations(const char* certFile, const char* certDir,
                              const std::string& systemDir,
                              const std::function<bool()>& systemDirHashed) {
  const bool fileSet = certFile != nullptr && *certFile != '\0';
  const bool dirSet = certDir != nullptr && *certDir != '\0';
  if (fileSet || dirSet) {
    // Only what is named: curl's defaults would add the system store.
    return CaLocations{fileSet ? certFile : "", dirSet ? certDir : ""};
  }
  // The bundle holds the same certificates as the directory; parsing all of
  // it costs far more than the one lookup a handshake needs.
  if (systemDirHashed()) return CaLocations{"", systemDir};
  return CaLocations{};
}

CaLocations TrustedCaLocations() {
  const std::string& testDir = systemCertDirForTesting();
  return ChooseCaLocations(CaBundleVariable(), std::getenv("SSL_CERT_DIR"),
                           testDir.empty() ? kSystemCertDir : testDir, systemCertDirHashed);
}

void SetSystemCertDirForTesting(const std::string& dir) { systemCertDirForTesting() = dir; }

bool HasHashedCerts(const std::string& dir) {
  struct DirClose {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, DirClose> entries(opendir(dir.c_str()));
  if (!entries) return false;
  while (const dirent* entry = readdir(entries.get())) {
    std::string_view name = entry->d_name;
    if (name.size() > 2 && name.ends_with(".0")) return true;
  }
  return false;
}

}  // namespace platform
