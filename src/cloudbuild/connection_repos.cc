#include "cloudbuild/connection.h"
#include "cloudbuild/connection_internal.h"
#include "platform/log.h"

namespace cloudbuild {

using platform::Print;

Result<std::vector<Repository>> Client::ListLinkableRepositories(const std::string& projectID,
                                                                 const std::string& location,
                                                                 const std::string& connectionName,
                                                                 std::FILE* out) const {
  const std::string fullConnectionName = connectionResourceName(projectID, location, connectionName);
  Print(out, {"Fetching linkable repositories for connection: ", fullConnectionName, "\n"});
  std::vector<Repository> allRepositories;
  const std::string path =
      connectionPath(projectID, location, connectionName) + ":fetchLinkableRepositories";
  Service::Query query = {{"pageSize", "100"}};
  Print(out, {"Starting to fetch repositories - this may take a moment...\n"});

  // One deadline covers every page (and any token fetch), so a slow first
  // page leaves less time for the rest and an endless chain of pages ends.
  const platform::Context ctx = platform::Context::WithTimeout(service->options.listReposTimeout);
  auto fetchAll = [&]() -> Result<void> {
    for (;;) {
      auto reply = service->Call("GET", path, query, std::nullopt, Service::Reply::kDecode, ctx);
      if (!reply) return std::move(reply).error();
      if (!reply->is_object()) return platform::Error("decode reply: the page is not an object");
      JsonFields page(*reply, "page");
      auto items = page.Array("repositories");
      if (!items) return std::move(items).error();
      if (*items != nullptr) {
        // Decode the whole page before reporting it, so a bad record never
        // follows a "Received" line.
        std::vector<Repository> received;
        for (std::size_t i = 0; i < (*items)->size(); ++i) {
          auto repo = decodeRepository((**items)[i], platform::Sprintf("repositories[%zu]", i));
          if (!repo) return std::move(repo).error();
          received.push_back(std::move(*repo));
        }
        allRepositories.insert(allRepositories.end(), std::make_move_iterator(received.begin()),
                               std::make_move_iterator(received.end()));
        Print(out, {platform::Sprintf("Received %zu repositories in this page\n", received.size())});
      }
      std::string next;
      CW_TRY(page.String("nextPageToken", next));
      if (next.empty()) return {};
      query = {{"pageSize", "100"}, {"pageToken", next}};
    }
  };
  if (auto ok = fetchAll(); !ok) {
    return platform::Error::Wrap("error fetching linkable repositories", std::move(ok).error());
  }

  Print(out, {platform::Sprintf("Total linkable repositories found: %zu\n", allRepositories.size())});
  if (allRepositories.empty()) {
    Print(out, {"No linkable repositories returned from API. This could be due to:\n"
                "- No repositories exist in the connected GitLab/GitHub account\n"
                "- Authentication/permission issues with the access token\n"
                "- Repository visibility settings in GitLab might be restricted\n"
                "- The repositories haven't been properly indexed by Cloud Build yet\n"
                "\nTry the following troubleshooting steps:\n"
                "1. Verify the access token has appropriate permissions in GitLab\n"
                "2. Check if you can see repositories in the Cloud Build console\n"
                "3. Try re-creating the connection with a new token\n"});
  }
  return allRepositories;
}

}  // namespace cloudbuild
