#include "report.h"

namespace report {

const char* TypeWord(cloudbuild::ConnectionType type) {
  switch (type) {
    case cloudbuild::ConnectionType::kGitHub:
      return "GitHub";
    case cloudbuild::ConnectionType::kGitLab:
      return "GitLab";
    case cloudbuild::ConnectionType::kUnknown:
      break;
  }
  return "Unknown";
}

std::string statusString(bool disabled) { return disabled ? "Disabled" : "Enabled"; }

std::string shortenSecretName(const std::string& secretVersion) {
  // Keep only the last two pieces ("versions/4"): the project and the secret
  // name are noise in a report that already names the connection.
  std::size_t last = secretVersion.rfind('/');
  if (last == std::string::npos || last == 0) return secretVersion;
  std::size_t secondLast = secretVersion.rfind('/', last - 1);
  if (secondLast == std::string::npos) return secretVersion;
  return "..." + secretVersion.substr(secondLast + 1);
}

std::string installationStateText(const std::optional<cloudbuild::InstallationState>& state) {
  // A connection that reports no state gets an explicit word rather than an
  // all-empty record, which would read as "a state with empty fields".
  if (!state) return "(none)";
  // The record's fixed printed form, with its two always-empty lists.
  return "&{" + state->actionUri + " " + state->message + " " + state->stage + " [] []}";
}

}  // namespace report
