// A thin client over the Cloud Build v2 connections API. Operations return
// error values; InspectConnection and ListLinkableRepositories also print
// their report lines to the stream they are given.
#pragma once

#include "config/config.h"
#include "platform/auth/credentials.h"
#include "platform/context.h"
#include "platform/error.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// Its strings point into the RepositoryList that holds it.
struct Repository {
  std::string_view name;
  std::string_view remoteUri;
};

struct RepositoryPage;

// The repositories of one listing, in the service's order. The names and
// URIs of a page's records are held together in one string, which the
// records point into, rather than in a string each.
class RepositoryList {
 public:
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  const Repository& operator[](std::size_t i) const { return records_[i]; }
  const Repository& front() const { return records_.front(); }
  const Repository& back() const { return records_.back(); }
  std::deque<Repository>::const_iterator begin() const { return records_.begin(); }
  std::deque<Repository>::const_iterator end() const { return records_.end(); }
  // Every name and URI held, one string a page: what a caller that shows
  // them all can check once rather than record by record.
  const std::deque<std::string>& texts() const { return text_; }

 private:
  friend Result<RepositoryPage> decodeRepositoryPage(std::string body, long status,
                                                     RepositoryList& list);
  // A deque never moves its elements, so views stay valid as pages are
  // added, even into a string short enough to be held inline; and growing
  // one never holds two copies of the records at once.
  std::deque<std::string> text_;  // one a page
  std::deque<Repository> records_;
};

struct ClientOptions {
  // Base URL ending in "/"; empty: the environment override or the default.
  std::string endpoint;
  // One deadline over all pages of a linkable-repository listing.
  std::chrono::nanoseconds listReposTimeout = std::chrono::seconds(60);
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
  Result<void> CreateConnection(const std::string& projectID, const std::string& location,
                                const std::string& name, const std::string& connType) const;
  Result<void> CreateGitLabConnection(
      const std::string& projectID, const std::string& location, const std::string& name,
      const config::GitlabConnectionConfig& connConfig,
      const std::optional<config::AnnotationMap>& annotations) const;
  Result<void> DeleteConnection(const std::string& projectID, const std::string& location,
                                const std::string& name) const;
  Result<void> InspectConnection(const std::string& projectID, const std::string& location,
                                 const std::string& name, std::FILE* out = stdout) const;
  Result<RepositoryList> ListLinkableRepositories(const std::string& projectID,
                                                  const std::string& location,
                                                  const std::string& connectionName,
                                                  std::FILE* out = stdout) const;

  struct Service;  // the HTTP client, the credentials and the base URL

 private:
  friend Result<Client> NewClientWithCredentials(platform::Credentials, ClientOptions);
  explicit Client(std::shared_ptr<Service> s) : service(std::move(s)) {}
  std::shared_ptr<Service> service;
};

// Application Default Credentials.
Result<Client> NewClient(const platform::Context& ctx);
// A fixed bearer token, never refreshed or checked.
Result<Client> NewClientWithToken(const platform::Context& ctx, const std::string& token);
// Both of the above end here; tests call it to set the endpoint and deadline.
// Building sends nothing, so it needs no context.
Result<Client> NewClientWithCredentials(platform::Credentials credentials,
                                        ClientOptions options = {});

std::string statusString(bool disabled);
std::string shortenSecretName(const std::string& secretVersion);

}  // namespace cloudbuild
