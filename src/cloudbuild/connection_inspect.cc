#include "cloudbuild/connection.h"
#include "cloudbuild/connection_internal.h"
#include "platform/log.h"

#include <cstdio>

namespace cloudbuild {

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

namespace {

std::string installationStateText(const std::optional<InstallationState>& state) {
  // A connection that reports no state gets an explicit word rather than an
  // all-empty record, which would read as "a state with empty fields".
  if (!state) return "(none)";
  // The record's fixed printed form, with its two always-empty lists.
  return "&{" + state->actionUri + " " + state->message + " " + state->stage + " [] []}";
}

}  // namespace

Result<void> Client::InspectConnection(const std::string& projectID, const std::string& location,
                                       const std::string& name, std::FILE* out) const {
  auto conn = GetConnection(projectID, location, name);
  // GetConnection's error already starts with this prefix; the doubled prefix is the fixed output.
  if (!conn) return platform::Error::Wrap("error getting connection", std::move(conn).error());

  using platform::Print;
  Print(out, {"Connection Name: ", conn->name, "\n"});
  Print(out, {"Connection Status: ", statusString(conn->disabled), "\n"});
  Print(out, {"Installation State: ", installationStateText(conn->installationState), "\n"});
  if (!conn->gitlabConfig) return {};

  const GitLabConfig& gitlab = *conn->gitlabConfig;
  // A missing credential record reads like one whose fields are all empty.
  const UserCredential read = gitlab.readAuthorizerCredential.value_or(UserCredential{});
  const UserCredential auth = gitlab.authorizerCredential.value_or(UserCredential{});
  Print(out, {"\nGitLab Connection Details:\n"});
  Print(out, {"Host URI: ", gitlab.hostUri, "\n"});
  Print(out, {"Read Auth Username: ", read.username, "\n"});
  Print(out, {"Read Token Secret: ", shortenSecretName(read.userTokenSecretVersion), "\n"});
  Print(out, {"Auth Token Secret: ", shortenSecretName(auth.userTokenSecretVersion), "\n"});
  if (!gitlab.webhookSecretSecretVersion.empty()) {
    Print(out, {"Webhook Secret: ", shortenSecretName(gitlab.webhookSecretSecretVersion), "\n"});
  } else {
    Print(out, {"No webhook configuration found\n"});
  }
  if (!conn->annotations.empty()) {
    Print(out, {"\nAnnotations:\n"});
    for (const auto& [key, value] : conn->annotations) Print(out, {"  ", key, ": ", value, "\n"});
  }
  return {};
}

}  // namespace cloudbuild
