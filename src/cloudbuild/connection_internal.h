// Shared by the connection_*.cc files: the service handle and the JSON decoding
// of the resources the program reads.
#pragma once

#include "cloudbuild/connection.h"
#include "platform/context.h"
#include "platform/http.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cloudbuild {

struct Client::Service {
  platform::HttpClient http;
  auth::Credentials credentials;
  std::string baseUrl;  // ends in "/"
  ClientOptions options;

  using Query = std::vector<std::pair<std::string, std::string>>;

  // One authorised request to baseUrl + path; a reply outside 2xx is an error,
  // a 2xx reply is returned as it came, for the caller to decode or ignore.
  Result<platform::HttpResponse> Send(const char* method, const std::string& path,
                                      const Query& query, const std::optional<nlohmann::json>& body,
                                      const platform::Context& ctx);

  // A create or delete, sent under no deadline. Its reply is an operation
  // that nobody waits for; only one that has already failed is read, and
  // that failure is the write's error.
  Result<void> Write(const char* method, const std::string& path, const Query& query,
                     const std::optional<nlohmann::json>& body);
};

namespace internal {

// The JSON of a reply's body, which came with HTTP `status`. A body larger
// than a reply may hold is refused, and so is one that nests too deep or
// holds too many values (platform::CheckJsonBounds), before it is parsed;
// text that is not JSON is refused with one message of this program's,
// whatever the parser found wrong.
Result<nlohmann::json> parseReply(std::string_view body, long status);

// "v2/projects/<p>/locations/<l>", each value one encoded path segment.
std::string parentPath(const std::string& projectID, const std::string& location);
// parentPath + "/connections/<name>".
std::string connectionPath(const std::string& projectID, const std::string& location,
                           const std::string& name);

Result<Connection> decodeConnection(const nlohmann::json& j, const std::string& where);
// One page of a list reply: its connections appended to `all` (numbered on
// from all.size() in errors), and its next page token, empty on the last.
Result<std::string> decodeConnectionsPage(const nlohmann::json& reply,
                                          std::vector<Connection>& all);

// What a page of a linkable-repository listing says besides its records.
struct RepositoryPage {
  // How many repositories the page listed; none when it carried no list.
  std::optional<std::size_t> received;
  std::string nextPageToken;  // empty on the last page
};

// Decodes `body`, a page that came with HTTP `status`, and appends its
// repositories to `all`. The whole page is checked first: after an error
// `all` is as it was.
Result<RepositoryPage> decodeRepositoryPage(std::string_view body, long status,
                                            std::vector<Repository>& all);

// The error of a write's 2xx reply that is an operation already ended in
// failure ("done" true and an "error"), as platform::OperationError shows it.
// Any other reply (no JSON, no operation, one still running, one that
// succeeded) is none: the write was accepted.
std::optional<platform::Error> failedOperation(std::string_view body);

// Counts what one paged listing has read against its ListingLimits. Each
// check fails with the bound's own message, for the action's prefix.
class ListingBudget {
 public:
  explicit ListingBudget(const ListingLimits& limits) : limits_(limits) {}
  // A page's reply of `bytes` has come, before it is parsed.
  Result<void> Reply(std::size_t bytes);
  // `total` records are held once a page is decoded.
  Result<void> Records(std::size_t total) const;
  // A page's next page token, before it is reported, sent or shown.
  Result<void> PageToken(std::string_view token) const;

 private:
  const ListingLimits& limits_;
  std::size_t pages_ = 0;
  std::size_t bytes_ = 0;
};

// Reads optional members of a JSON object with kind checks; absent or null
// members leave the target untouched. Of a repeated member the last counts,
// as in every JSON reader of the program.
class JsonFields {
 public:
  // `object` is a JSON object; `where` names it in messages.
  JsonFields(const nlohmann::json& object, std::string where)
      : object_(object), where_(std::move(where)) {}
  Result<void> String(const char* key, std::string& out) const;
  // String for each {key, target} pair in order, up to the first error.
  Result<void> Strings(std::initializer_list<std::pair<const char*, std::string*>> members) const;
  Result<void> Bool(const char* key, bool& out) const;
  // A JSON object member, or nullptr when absent or null.
  Result<const nlohmann::json*> Object(const char* key) const;
  Result<const nlohmann::json*> Array(const char* key) const;
  // A member of any kind, or nullptr when absent or null.
  const nlohmann::json* Find(const char* key) const;
  std::string Where(const char* key) const { return where_ + "." + key; }

 private:
  Result<const nlohmann::json*> member(const char* key, nlohmann::json::value_t kind,
                                       const char* wanted) const;
  const nlohmann::json& object_;
  std::string where_;
};

}  // namespace internal
}  // namespace cloudbuild
