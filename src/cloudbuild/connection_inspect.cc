#include "cloudbuild/connection.h"
#include "cloudbuild/connection_internal.h"

#include <string>
#include <utility>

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

Result<Inspection> Client::InspectConnection(const std::string& projectID,
                                             const std::string& location,
                                             const std::string& name) const {
  auto conn = GetConnection(projectID, location, name);
  // GetConnection's error already starts with this prefix; the doubled prefix is the fixed output.
  if (!conn) return platform::Error::Wrap("error getting connection", std::move(conn).error());

  Inspection report;
  report.name = std::move(conn->name);
  report.status = statusString(conn->disabled);
  report.installationState = installationStateText(conn->installationState);
  if (!conn->gitlabConfig) return report;

  GitLabConfig& gitlab = *conn->gitlabConfig;
  // A missing credential record reads like one whose fields are all empty.
  const UserCredential read = gitlab.readAuthorizerCredential.value_or(UserCredential{});
  const UserCredential auth = gitlab.authorizerCredential.value_or(UserCredential{});
  report.gitlab = Inspection::GitLab{
      .hostUri = std::move(gitlab.hostUri),
      .readUsername = read.username,
      .readTokenSecret = shortenSecretName(read.userTokenSecretVersion),
      .authTokenSecret = shortenSecretName(auth.userTokenSecretVersion),
      .webhookSecret = gitlab.webhookSecretSecretVersion.empty()
                           ? std::string()
                           : shortenSecretName(gitlab.webhookSecretSecretVersion),
      .annotations = std::move(conn->annotations),
  };
  return report;
}

}  // namespace cloudbuild
