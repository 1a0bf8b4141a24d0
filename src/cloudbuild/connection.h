// A thin client over the Cloud Build v2 connections API. Operations return
// error values; InspectConnection and ListLinkableRepositories also print
// their report lines to the stream they are given.
#pragma once

#include "config/config.h"
#include "platform/auth/credentials.h"
#include "platform/context.h"
#include "platform/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <iterator>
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

// Its strings point into the RepositoryList iterator that yields it, and
// hold until the iterator moves on.
struct Repository {
  std::string_view name;
  std::string_view remoteUri;
};

struct RepositoryPage;

// The repositories of one listing, in the service's order, read front to
// back. They are held front-coded, each name and URI as the length it shares
// with the one before and the rest: the records of a listing share most of
// their text, and memory touched for the first time costs a run more than
// putting the strings together again does.
class RepositoryList {
 public:
  // Yields each record in turn; what it yields is rebuilt in the iterator,
  // so it holds only until the next step.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Repository;
    using difference_type = std::ptrdiff_t;
    using pointer = const Repository*;
    using reference = const Repository&;

    const Repository& operator*() const { return current_; }
    const Repository* operator->() const { return &current_; }
    Iterator& operator++();
    bool operator==(const Iterator& other) const {
      return page_ == other.page_ && at_ == other.at_;
    }

   private:
    friend class RepositoryList;
    Iterator(const std::deque<std::string>* pages, std::size_t page);
    void read();  // the record at at_, if any

    const std::deque<std::string>* pages_;
    std::size_t page_;
    std::size_t at_ = 0;  // just past the current record
    std::string name_;
    std::string uri_;
    Repository current_;
  };

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Iterator begin() const { return Iterator(&pages_, 0); }
  Iterator end() const { return Iterator(&pages_, pages_.size()); }

 private:
  friend Result<RepositoryPage> decodeRepositoryPage(std::string body, long status,
                                                     RepositoryList& list);
  // One page's records, which point into its body, added as one string.
  void append(const std::vector<Repository>& records);

  std::deque<std::string> pages_;  // one a page that had records
  std::size_t size_ = 0;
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
