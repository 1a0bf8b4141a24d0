// The installation of a GitHub connection: a connection created without an
// installation of the GitHub app waits at PENDING_INSTALL_APP (or, when
// seeded so, at PENDING_USER_OAUTH) with a link for the user to follow. The
// emulator cannot watch a user follow it, so a control request moves the
// connection on one stage:
//   POST /emulator/v1/projects/P/locations/L/connections/C:advanceInstallation
#include "emulator/emulator_internal.h"

namespace emulator {

using internal::json;

namespace internal {

namespace {

// Each pending stage has a message and a link that go into installationState together. Creating,
// seeding and advancing a connection share these texts.
constexpr const char* kOauthMessage =
    "Authorize the Cloud Build GitHub app with a GitHub account that can see the repositories.";
constexpr const char* kOauthUri =
    "https://github.com/login/oauth/authorize?client_id=cloud-build-emulator";
constexpr const char* kInstallMessage =
    "Please install the Cloud Build GitHub app on your account or organization.";
constexpr const char* kInstallUri =
    "https://github.com/apps/cloud-build-emulator/installations/new";

// A null githubConfig does not count, but an empty object does: startInstallation relies on that
// for its default provider.
bool isGitHub(const json& resource) {
  auto it = resource.find("githubConfig");
  return it != resource.end() && it->is_object();
}

// isGitHub must come first, since operator[] on a const json needs the key to exist. A null id
// counts as none.
bool hasInstallationId(const json& resource) {
  return isGitHub(resource) && resource["githubConfig"].contains("appInstallationId") &&
         !resource["githubConfig"]["appInstallationId"].is_null();
}

}  // namespace

// Sets installationState afresh, replacing whatever the resource carried. Only a GitHub connection
// without an installation id has to wait; other providers, and GitHub with an id, start at
// COMPLETE.
void startInstallation(json& resource) {
  bool anyProvider = false;
  for (const char* key : {"githubConfig", "githubEnterpriseConfig", "gitlabConfig",
                          "bitbucketDataCenterConfig", "bitbucketCloudConfig"}) {
    // Null counts as not given, so a resource with only "githubConfig": null still gets the empty
    // GitHub object below.
    if (resource.contains(key) && !resource[key].is_null()) anyProvider = true;
  }
  // A connection given no provider at all is a GitHub connection.
  if (!anyProvider) resource["githubConfig"] = json::object();
  if (isGitHub(resource) && !hasInstallationId(resource)) {
    resource["installationState"] = {
        {"stage", "PENDING_INSTALL_APP"}, {"message", kInstallMessage}, {"actionUri", kInstallUri}};
  } else {
    resource["installationState"] = {{"stage", "COMPLETE"}};
  }
}

// Adds the message and link that fit the stage to a state that names only its stage. A state that
// already has an actionUri keeps it, and stages other than the two below are left alone.
void offerInstallationLink(json& resource) {
  auto state = resource.find("installationState");
  if (state == resource.end() || !state->is_object() || state->contains("actionUri")) return;
  const std::string stage = state->value("stage", "");
  if (stage == "PENDING_USER_OAUTH") {
    (*state)["message"] = kOauthMessage;
    (*state)["actionUri"] = kOauthUri;
  } else if (stage == "PENDING_INSTALL_APP") {
    (*state)["message"] = kInstallMessage;
    (*state)["actionUri"] = kInstallUri;
  }
}

// Only moves a connection to COMPLETE; without an id its present stage stays.
void completeInstallationIfIdentified(json& resource) {
  if (hasInstallationId(resource)) resource["installationState"] = {{"stage", "COMPLETE"}};
}

// Moves one stage per call: PENDING_USER_OAUTH to PENDING_INSTALL_APP, then to COMPLETE. Both
// callers hold the state's mutex and save afterwards. Control tells a missing connection from
// other refusals by the message's ending "not found", so that wording must stay.
Check State::AdvanceInstallation(const std::string& connection) {
  StoredConnection* stored = Find(connection);
  if (stored == nullptr) return std::unexpected("connection " + connection + " not found");
  json& resource = stored->resource;
  if (!isGitHub(resource))
    return std::unexpected("connection " + connection + " is not a GitHub connection");
  // Without an installationState the stage is empty and the last branch refuses the call.
  const std::string stage = resource.value("installationState", json::object()).value("stage", "");
  if (stage == "PENDING_USER_OAUTH") {
    resource["installationState"] = {
        {"stage", "PENDING_INSTALL_APP"}, {"message", kInstallMessage}, {"actionUri", kInstallUri}};
  } else if (stage == "PENDING_INSTALL_APP" || stage == "PENDING_CREATE_APP") {
    json& github = resource["githubConfig"];
    // A credential already present is kept. Otherwise project "p1" and connection "c1" give
    // "projects/p1/secrets/c1-github-oauthtoken/versions/latest".
    if (!github.contains("authorizerCredential")) {
      github["authorizerCredential"] = {
          {"oauthTokenSecretVersion", "projects/" + stored->name.project + "/secrets/" +
                                          stored->name.id + "-github-oauthtoken/versions/latest"},
          {"username", "emulator-user"}};
    }
    // The counter is raised first, so from 0 the id is "41000001". It is stored as a string, the
    // way protobuf's JSON form writes 64-bit integers.
    github["appInstallationId"] = std::to_string(41000000 + ++installations);
    resource["installationState"] = {{"stage", "COMPLETE"}};
  } else {
    return std::unexpected("the installation of connection " + connection + " is already complete");
  }
  // Reached only after a successful step, so a refused call leaves the time and etag as they were.
  resource["updateTime"] = rfc3339Now();
  resource["etag"] = NewEtag();
  Changed();
  return {};
}

Reply Control(State& state, const httplib::Request& req, std::string_view rawPath) {
  constexpr std::string_view kPrefix = "/emulator/v1/";
  constexpr std::string_view kVerb = ":advanceInstallation";
  if (req.method != "POST" || !rawPath.starts_with(kPrefix) || !rawPath.ends_with(kVerb)) {
    return errorReply(404,
                      "no such method or resource: " + req.method + " " + std::string(rawPath));
  }
  std::string_view raw = rawPath.substr(kPrefix.size());
  // The prefix ends in '/' and the verb starts with ':', so the two cannot overlap and both cuts
  // stay in range.
  raw.remove_suffix(kVerb.size());
  std::string name;
  for (std::string_view segment : split(raw, '/')) {
    // In a path '+' stands for itself; only form encoding reads it as a space.
    auto decoded = percentDecode(segment, Plus::kLiteral);
    if (!decoded) return errorReply(400, "malformed percent-encoding in the resource name");
    name += (name.empty() ? "" : "/") + *decoded;
  }
  if (!parseConnectionName(name)) return errorReply(400, "invalid resource name: " + name);
  // Held until the reply is built, so the answer shows this step's result and not that of a later
  // call.
  std::unique_lock lock(state.mu);
  if (auto refused = state.AdvanceInstallation(name); !refused) {
    const bool missing = refused.error().ends_with("not found");
    return errorReply(missing ? 404 : 400, refused.error(),
                      missing ? "NOT_FOUND" : "FAILED_PRECONDITION");
  }
  if (auto failed = state.SaveIfChanged(); !failed) return errorReply(500, failed.error());
  // Find cannot return null here: the step above found the same name under the same lock.
  return jsonReply(state.Find(name)->resource);
}

}  // namespace internal

// The direct C++ way to the step Control serves over HTTP. It returns either the refusal or the
// failure to save.
std::expected<void, std::string> Emulator::AdvanceInstallation(std::string_view connectionName) {
  std::lock_guard lock(state_->mu);
  if (auto advanced = state_->AdvanceInstallation(std::string(connectionName)); !advanced)
    return advanced;
  return state_->SaveIfChanged();
}

}  // namespace emulator
