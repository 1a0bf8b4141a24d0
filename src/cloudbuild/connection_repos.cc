/*
 * Collects the repositories a connection can link by following next page tokens from reply to
 * reply. The listing loop sends a request, counts the reply against the budget, has the page
 * decoded into the shared vector, then checks the running total and the token before the callback
 * hears of the page. An empty token ends the loop. A failure at any step discards what was
 * gathered, though the callback may already have counted earlier pages.
 */
#include "cloudbuild/connection.h"
#include "cloudbuild/connection_internal.h"
#include "platform/json.h"
#include "platform/log.h"

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cloudbuild {

using nlohmann::json;
using platform::Error;

namespace internal {

Result<RepositoryPage> decodeRepositoryPage(std::string_view body, long status,
                                            std::vector<Repository>& all) {
  auto parsed = parseReply(body, status);
  if (!parsed) return std::move(parsed).error();
  const json& reply = *parsed;
  if (!reply.is_object()) return Error("decode reply: the page is not an object");

  const JsonFields page(reply, "page");
  auto items = page.Array("repositories");
  if (!items) return std::move(items).error();
  std::vector<Repository> records;
  if (*items != nullptr) {
    records.reserve((*items)->size());
    for (const json& item : **items) {
      // Each accepted item adds one record, so the size doubles as the index of the current item:
      // after two good items a bad third is reported as "repositories[2]". The numbering restarts
      // on every page.
      const std::string where = "repositories[" + std::to_string(records.size()) + "]";
      if (!item.is_object()) {
        return Error(platform::Sprintf("decode reply: %s is %s, not an object", where.c_str(),
                                       platform::JsonKindName(item.type())));
      }
      Repository repo;
      const JsonFields fields(item, where);
      if (auto ok = fields.Strings({{"name", &repo.name}, {"remoteUri", &repo.remoteUri}}); !ok) {
        return std::move(ok).error();
      }
      records.push_back(std::move(repo));
    }
  }
  RepositoryPage result;
  if (auto ok = page.String("nextPageToken", result.nextPageToken); !ok) {
    return std::move(ok).error();
  }
  // An empty list gives 0, while an absent or null one leaves this unset, and the caller then
  // skips its callback.
  if (*items != nullptr) result.received = records.size();
  // Appending comes after the last check that can fail, which is what keeps `all` unchanged on
  // error.
  all.insert(all.end(), std::make_move_iterator(records.begin()),
             std::make_move_iterator(records.end()));
  return result;
}

}  // namespace internal

Result<std::vector<Repository>> Client::ListLinkableRepositories(
    const std::string& projectID, const std::string& location, const std::string& connectionName,
    const std::function<void(std::size_t)>& pageReceived) const {
  std::vector<Repository> all;
  internal::ListingBudget budget(service->options.listing);
  const std::string path =
      internal::connectionPath(projectID, location, connectionName) + ":fetchLinkableRepositories";
  Service::Query query = {{"pageSize", "100"}};

  // One deadline covers every page (and any token fetch), so a slow first
  // page leaves less time for the rest and an endless chain of pages ends.
  const platform::Context ctx = platform::Context::WithTimeout(service->options.listReposTimeout);
  // Wrapping the loop in a lambda lets every failure inside it return plainly and pick up the
  // action's prefix in one place below.
  auto fetchAll = [&]() -> Result<void> {
    for (;;) {
      auto reply = service->Send("GET", path, query, std::nullopt, ctx);
      if (!reply) return std::move(reply).error();
      if (auto ok = budget.Reply(reply->body.size()); !ok) return ok;
      // The whole page, its token included, is checked before it is
      // reported, so a bad page is never reported as received.
      auto page = internal::decodeRepositoryPage(reply->body, reply->status, all);
      if (!page) return std::move(page).error();
      if (auto ok = budget.Records(all.size()); !ok) return ok;
      if (auto ok = budget.PageToken(page->nextPageToken); !ok) return ok;
      if (page->received) pageReceived(*page->received);
      if (page->nextPageToken.empty()) return {};
      // The query is replaced, not extended, so only the newest token is sent. A page without
      // records but with a token still leads to another request.
      query = {{"pageSize", "100"}, {"pageToken", std::move(page->nextPageToken)}};
    }
  };
  if (auto ok = fetchAll(); !ok) {
    return Error::Wrap("error fetching linkable repositories", std::move(ok).error());
  }
  return all;
}

}  // namespace cloudbuild
