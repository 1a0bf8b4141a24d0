// Shared by the connection_*.cc files: the service handle and the JSON decoding
// of the resources the program reads.
#pragma once

#include "cloudbuild/connection.h"
#include "platform/context.h"
#include "platform/http.h"
#include "platform/json.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <rapidjson/document.h>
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
};

// Requests are written with nlohmann/json; replies are read with RapidJSON.
// nlohmann's lexer builds each string a character at a time: parsing the
// 100-page listing's replies took 142M instructions of the run's 300M, and
// the run 1.6x curl's time. RapidJSON parses them in about 15M.
//
// The JSON of a 2xx reply's body, parsed in place: the document's strings are
// decoded where they stand in `body`, which must outlive it and is not to be
// read as text afterwards. A body over 16 MiB is refused, and a scan bounds
// its depth and its number of values before it is parsed, so that the parsed
// document costs memory in proportion to what it means and every walk over
// it may recurse. What RapidJSON lets through and the other readers refuse
// is refused too: text that is not UTF-8 (also as a \u escape of a lone low
// surrogate) and a number beyond the range of a double.
Result<rapidjson::Document> parseReply(std::string& body, long status);

// "v2/projects/<p>/locations/<l>", each value one encoded path segment.
std::string parentPath(const std::string& projectID, const std::string& location);
// parentPath + "/connections/<name>".
std::string connectionPath(const std::string& projectID, const std::string& location,
                           const std::string& name);
std::string connectionResourceName(const std::string& projectID, const std::string& location,
                                   const std::string& name);

Result<Connection> decodeConnection(const rapidjson::Value& j, const std::string& where);
// One page of a list reply: its connections appended to `all` (numbered on
// from all.size() in errors), and its next page token, empty on the last.
Result<std::string> decodeConnectionsPage(const rapidjson::Value& reply,
                                          std::vector<Connection>& all);

// What a page of a linkable-repository listing says besides its records.
struct RepositoryPage {
  // How many repositories the page listed; none when it carried no list.
  std::optional<std::size_t> received;
  std::string nextPageToken;  // empty on the last page
};

// Decodes `body`, a page that came with HTTP `status`, keeps it in
// `listing` and appends its repositories, views into it. The whole page is
// checked first: after an error `listing` is as it was.
Result<RepositoryPage> decodeRepositoryPage(std::string body, long status,
                                            RepositoryListing& listing);

// Reads optional members of a JSON object with kind checks; absent or null
// members leave the target untouched. Of a repeated member the last counts,
// as in every JSON reader of the program.
class JsonFields {
 public:
  // `object` is a JSON object; `where` names it in messages.
  JsonFields(const rapidjson::Value& object, std::string where)
      : object_(object), where_(std::move(where)) {}
  Result<void> String(const char* key, std::string& out) const;
  // The same, as a view into the parsed text.
  Result<void> String(const char* key, std::string_view& out) const;
  // String for each {key, target} pair in order, up to the first error.
  Result<void> Strings(std::initializer_list<std::pair<const char*, std::string*>> members) const;
  Result<void> Bool(const char* key, bool& out) const;
  // A JSON object member, or nullptr when absent or null.
  Result<const rapidjson::Value*> Object(const char* key) const;
  Result<const rapidjson::Value*> Array(const char* key) const;
  // A member of any kind, or nullptr when absent or null.
  const rapidjson::Value* Find(const char* key) const;
  std::string Where(const char* key) const { return where_ + "." + key; }

 private:
  Result<const rapidjson::Value*> member(const char* key, rapidjson::Type kind,
                                         const char* wanted) const;
  const rapidjson::Value& object_;
  std::string where_;
};

// "a string", "an object", ...: how a value's kind reads in a message.
const char* KindName(const rapidjson::Value& value);
// A string value's bytes, NULs included.
inline std::string_view Text(const rapidjson::Value& string) {
  return {string.GetString(), string.GetStringLength()};
}

}  // namespace cloudbuild
