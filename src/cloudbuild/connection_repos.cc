#include "cloudbuild/connection.h"
#include "cloudbuild/connection_internal.h"
#include "platform/log.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cloudbuild {

using platform::Error;

Result<RepositoryPage> decodeRepositoryPage(std::string body, long status,
                                            RepositoryListing& listing) {
  // The page is kept, and parsed where it stands: the records are views into it.
  listing.pages.push_back(std::move(body));
  auto decode = [&]() -> Result<RepositoryPage> {
    auto parsed = parseReply(listing.pages.back(), status);
    if (!parsed) return std::move(parsed).error();
    const rapidjson::Value& reply = *parsed;
    if (!reply.IsObject()) return Error("decode reply: the page is not an object");

    const JsonFields page(reply, "page");
    auto items = page.Array("repositories");
    if (!items) return std::move(items).error();
    std::vector<Repository> records;
    if (*items != nullptr) {
      records.reserve((*items)->Size());
      for (const rapidjson::Value& item : (*items)->GetArray()) {
        const std::string where = "repositories[" + std::to_string(records.size()) + "]";
        if (!item.IsObject()) {
          return Error(platform::Sprintf("decode reply: %s is %s, not an object", where.c_str(),
                                         KindName(item)));
        }
        Repository repo;
        const JsonFields fields(item, where);
        if (auto ok = fields.String("name", repo.name); !ok) return std::move(ok).error();
        if (auto ok = fields.String("remoteUri", repo.remoteUri); !ok) return std::move(ok).error();
        records.push_back(repo);
      }
    }
    RepositoryPage result;
    std::string_view token;
    if (auto ok = page.String("nextPageToken", token); !ok) return std::move(ok).error();
    result.nextPageToken = token;
    if (*items != nullptr) result.received = records.size();
    listing.repositories.insert(listing.repositories.end(), records.begin(), records.end());
    return result;
  };
  auto result = decode();
  // A page that failed, or holds no record, need not be kept.
  if (!result || !result->received || *result->received == 0) listing.pages.pop_back();
  return result;
}

Result<RepositoryListing> Client::ListLinkableRepositories(
    const std::string& projectID, const std::string& location, const std::string& connectionName,
    const std::function<void(std::size_t)>& pageReceived) const {
  RepositoryListing listing;
  const std::string path =
      connectionPath(projectID, location, connectionName) + ":fetchLinkableRepositories";
  Service::Query query = {{"pageSize", "100"}};

  // One deadline covers every page (and any token fetch), so a slow first
  // page leaves less time for the rest and an endless chain of pages ends.
  const platform::Context ctx = platform::Context::WithTimeout(service->options.listReposTimeout);
  auto fetchAll = [&]() -> Result<void> {
    for (;;) {
      auto reply = service->Send("GET", path, query, std::nullopt, ctx);
      if (!reply) return std::move(reply).error();
      // The whole page, its token included, is checked before it is
      // reported, so a bad page is never reported as received.
      auto page = decodeRepositoryPage(std::move(reply->body), reply->status, listing);
      if (!page) return std::move(page).error();
      if (page->received) pageReceived(*page->received);
      if (page->nextPageToken.empty()) return {};
      query = {{"pageSize", "100"}, {"pageToken", std::move(page->nextPageToken)}};
    }
  };
  if (auto ok = fetchAll(); !ok) {
    return Error::Wrap("error fetching linkable repositories", std::move(ok).error());
  }
  return listing;
}

}  // namespace cloudbuild
