// A thin client over the Cloud Build v2 connections API. Operations return
// data or an error value and print nothing: the front end prints every report.
#pragma once

#include "auth/credentials.h"
#include "platform/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cloudbuild {

using platform::Result;

struct UserCredential {
  std::string username;
  std::string userTokenSecretVersion;
};

struct GitHubConfig {
  std::int64_t appInstallationId = 0;
};

struct GitLabConfig {
  std::string hostUri;
  std::string webhookSecretSecretVersion;
  std::optional<UserCredential> readAuthorizerCredential;
  std::optional<UserCredential> authorizerCredential;
};

struct InstallationState {
  std::string actionUri;
  std::string message;
  std::string stage;
};

struct Connection {
  std::string name;
  bool disabled = false;
  std::map<std::string, std::string> annotations;
  std::optional<GitHubConfig> githubConfig;
  std::optional<GitLabConfig> gitlabConfig;
  std::optional<InstallationState> installationState;
};

// Which kind of settings a connection carries.
enum class ConnectionType { kGitHub, kGitLab, kUnknown };
ConnectionType TypeOf(const Connection& connection);

// A connection's full resource name, "projects/%s/locations/%s/connections/%s",
// unencoded, as reports show it.
std::string ConnectionResourceName(const std::string& projectID, const std::string& location,
                                   const std::string& name);

// What CreateGitLabConnection sends: the GitLab server and the secret
// versions that hold its tokens and the webhook secret.
struct GitLabSettings {
  std::string hostUri;
  std::string webhookSecretVersion;
  std::string readTokenVersion;
  std::string authTokenVersion;
};
using Annotations = std::map<std::string, std::string>;

// One repository a connection can link.
struct Repository {
  std::string name;
  std::string remoteUri;
};

// What one paged listing (ListConnections, ListLinkableRepositories) may
// read in all, whatever the service sends, so that its memory stays bounded.
// No real project comes near them.
struct ListingLimits {
  std::size_t maxRecords = 50'000;
  std::size_t maxPages = 10'000;
  std::size_t maxReplyBytes = std::size_t{256} << 20;  // summed over the pages
  // A token is sent back in the next request's URL.
  std::size_t maxPageTokenBytes = std::size_t{8} << 10;
};

struct ClientOptions {
  // One deadline over all pages of a linkable-repository listing.
  std::chrono::nanoseconds listReposTimeout = std::chrono::seconds(60);
  ListingLimits listing;
  // Appended to the error of a 401 reply: what the user can do about it.
  std::string unauthorizedHint;
};

// Made only by the constructors below, so it always holds a service. It is
// copied, never moved: a moved-from Client would hold none.
class Client {
 public:
  Client(const Client&) = default;
  Client& operator=(const Client&) = default;

  Result<Connection> GetConnection(const std::string& projectID, const std::string& location,
                                   const std::string& name) const;
  // Every page, in order.
  Result<std::vector<Connection>> ListConnections(const std::string& projectID,
                                                  const std::string& location) const;
  // connType as the flag or the file gave it: only "GITHUB" is created here.
  Result<void> CreateConnection(const std::string& projectID, const std::string& location,
                                const std::string& name, const std::string& connType) const;
  Result<void> CreateGitLabConnection(const std::string& projectID, const std::string& location,
                                      const std::string& name, const GitLabSettings& connConfig,
                                      const Annotations& annotations) const;
  Result<void> DeleteConnection(const std::string& projectID, const std::string& location,
                                const std::string& name) const;
  // GetConnection for the inspection report, whose error carries this
  // operation's prefix in front of GetConnection's own.
  Result<Connection> InspectConnection(const std::string& projectID, const std::string& location,
                                       const std::string& name) const;
  // Every page, in order, under one deadline. `pageReceived` is called with
  // the record count of each page that carried a list, once the page is
  // known to be good.
  Result<std::vector<Repository>> ListLinkableRepositories(
      const std::string& projectID, const std::string& location, const std::string& connectionName,
      const std::function<void(std::size_t)>& pageReceived) const;

  struct Service;  // the HTTP client, the credentials and the base URL

 private:
  friend Result<Client> NewClientWithCredentials(auth::Credentials, ClientOptions);
  explicit Client(std::shared_ptr<Service> s) : service(std::move(s)) {}
  std::shared_ptr<Service> service;
};

// Application Default Credentials. Building sends nothing, so the
// constructors take no context.
Result<Client> NewClient();
// A fixed bearer token, never refreshed or checked.
Result<Client> NewClientWithToken(const std::string& token, ClientOptions options = {});
// Both of the above end here; tests call it to shorten the listing's deadline.
Result<Client> NewClientWithCredentials(auth::Credentials credentials, ClientOptions options = {});

}  // namespace cloudbuild
