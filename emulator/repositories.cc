// The repositories linked under a connection, and what a build asks of
// one: its git refs and short-lived access tokens, all made up.
#include "emulator/emulator_internal.h"

#include <algorithm>

namespace emulator::internal {

namespace {

// The type URL that typed() adds when CreateRepository hands the new repository to its operation;
// the batch call names a response type of its own instead.
constexpr const char* kRepositoryType =
    "type.googleapis.com/google.devtools.cloudbuild.v2.Repository";

Reply repositoryNotFound(const std::string& name) {
  return errorReply(404, "repository " + name + " not found");
}

// The connection a repository call names, or its refusal: repositories are
// linked only once the connection's installation is complete.
std::variant<StoredConnection*, Reply> linkableConnection(State& state, const ApiCall& call) {
  StoredConnection* conn = state.Find(call.name.Full());
  if (conn == nullptr) return errorReply(404, "connection " + call.name.Full() + " not found");
  // A connection with no installationState reads as an empty object, its stage as "", and so it is
  // refused like one still pending.
  const json& stage = conn->resource.value("installationState", json::object());
  if (stage.value("stage", "") != "COMPLETE") {
    return errorReply(400, "connection " + call.name.Full() + " has not completed its installation",
                      "FAILED_PRECONDITION");
  }
  return conn;
}

// A repository body checked and made into the stored resource.
std::variant<json, Reply> newRepository(State& state, const std::string& connection,
                                        const std::string& id, const json& body,
                                        const std::string& where) {
  // Only checks and builds: nothing is added to state.linked here, so a caller can drop the
  // result, as the batch does when a later entry fails. `where` is the path that starts each
  // message about the body.
  if (!validResourceId(id)) return errorReply(400, "invalid repository_id \"" + id + "\"");
  // Must come before the member checks below: json's value() throws on anything but an object.
  if (!body.is_object()) return errorReply(400, "invalid value at '" + where + "'");
  // A body may carry name, the times, etag and webhookId, but their values are ignored: the
  // resource below takes its name from the id and its times and etag from the emulator.
  if (auto ok = checkUnknown(
          body,
          {"name", "remoteUri", "createTime", "updateTime", "annotations", "etag", "webhookId"},
          where);
      !ok) {
    return errorReply(400, ok.error());
  }
  // The kind is settled before value() reads the member, since value() throws when, say, a number
  // stands where a string is asked for.
  if (auto ok = checkKind(body, "remoteUri", json::value_t::string, where); !ok)
    return errorReply(400, ok.error());
  if (auto ok = checkAnnotations(body, where); !ok) return errorReply(400, ok.error());
  const std::string remoteUri = body.value("remoteUri", "");
  // A missing remoteUri and an empty one both read as "" and get the same refusal.
  if (remoteUri.empty()) return errorReply(400, "'" + where + ".remote_uri' is required");
  if (!remoteUri.starts_with("https://"))
    return errorReply(400, "'" + where + ".remote_uri' is not an HTTPS git clone URI");
  const std::string name = connection + "/repositories/" + id;
  // This sees stored repositories only. Entries of the same batch are not stored yet, so
  // BatchCreateRepositories compares those itself.
  if (state.FindRepository(name) != nullptr)
    return errorReply(409, "repository " + name + " already exists");
  // Read once, so that createTime and updateTime of a new repository are equal.
  const std::string now = rfc3339Now();
  json resource = {{"name", name},
                   {"remoteUri", remoteUri},
                   {"createTime", now},
                   {"updateTime", now},
                   {"etag", state.NewEtag()}};
  // Null or empty annotations are left out, so the stored resource has the member only when it
  // holds something.
  if (auto it = body.find("annotations"); it != body.end() && !it->is_null() && !it->empty())
    resource["annotations"] = *it;
  return resource;
}

// Works on its own copy: the "@type" belongs to the operation's response and must not reach the
// stored repository. Erasing "reconciling" does nothing when it is absent.
json typed(json resource, const char* type) {
  resource.erase("reconciling");
  resource["@type"] = type;
  return resource;
}

}  // namespace

Reply CreateRepository(State& state, const ApiCall& call) {
  auto conn = linkableConnection(state, call);
  if (auto* refused = std::get_if<Reply>(&conn)) return *refused;
  // The id comes from the query, not from the body, whose own name is ignored.
  const std::string* id = formField(call.query, "repositoryId");
  if (id == nullptr || id->empty()) return errorReply(400, "repository_id is required");
  auto body = parseBody(call);
  if (auto* refused = std::get_if<Reply>(&body)) return *refused;
  auto made = newRepository(state, call.name.Full(), *id, std::get<json>(body), "repository");
  if (auto* refused = std::get_if<Reply>(&made)) return *refused;
  json& resource = std::get<json>(made);
  // Stores a copy, as the resource is still needed for the operation's response. The repository is
  // in the list before the operation is started, not once it finishes.
  state.linked[call.name.Full()].push_back(resource);
  const std::string name = resource["name"];
  return jsonReply(
      state.StartOperation(call.name, name, "create", typed(resource, kRepositoryType)));
}

// All or nothing: one bad entry refuses the whole batch.
Reply BatchCreateRepositories(State& state, const ApiCall& call) {
  // Works in two passes: the first checks each entry and collects the results in `made`, the
  // second stores them. Every refusal comes before the second pass, which is what keeps the batch
  // all or nothing.
  auto conn = linkableConnection(state, call);
  if (auto* refused = std::get_if<Reply>(&conn)) return *refused;
  auto body = parseBody(call);
  if (auto* refused = std::get_if<Reply>(&body)) return *refused;
  const json& request = std::get<json>(body);
  if (auto ok = checkUnknown(request, {"requests"}, "batch_create_repositories_request"); !ok)
    return errorReply(400, ok.error());
  auto requests = request.find("requests");
  if (requests == request.end() || !requests->is_array() || requests->empty())
    return errorReply(400, "'requests' is required");
  std::vector<json> made;
  for (std::size_t i = 0; i < requests->size(); ++i) {
    const json& entry = (*requests)[i];
    // The index leads the messages: a third entry without a URI is refused with
    // "'requests[2].repository.remote_uri' is required".
    const std::string where = "requests[" + std::to_string(i) + "]";
    if (!entry.is_object()) return errorReply(400, "invalid value at '" + where + "'");
    if (auto ok = checkUnknown(entry, {"parent", "repository", "repositoryId"}, where); !ok)
      return errorReply(400, ok.error());
    for (const char* key : {"parent", "repositoryId"}) {
      if (auto ok = checkKind(entry, key, json::value_t::string, where); !ok)
        return errorReply(400, ok.error());
    }
    // An entry may leave out its parent, which then means the batch's connection; any other
    // connection is refused.
    const std::string parent = entry.value("parent", "");
    if (!parent.empty() && parent != call.name.Full())
      return errorReply(400, "'" + where + ".parent' does not match the batch's connection");
    const std::string id = entry.value("repositoryId", "");
    if (id.empty()) return errorReply(400, "'" + where + ".repository_id' is required");
    // A missing repository becomes an empty object, which newRepository refuses for its lack of a
    // remoteUri.
    auto repo = newRepository(state, call.name.Full(), id,
                              entry.value("repository", json::object()), where + ".repository");
    if (auto* refused = std::get_if<Reply>(&repo)) return *refused;
    json& resource = std::get<json>(repo);
    // With the ids web, api and web, the third entry passes newRepository, as nothing is stored
    // yet, and is caught here against the first.
    for (const json& earlier : made) {
      if (earlier["name"] == resource["name"])
        return errorReply(409, "repository " + resource["name"].get<std::string>() +
                                   " is named twice in the batch");
    }
    made.push_back(std::move(resource));
  }
  json response = {
      {"@type",
       "type.googleapis.com/google.devtools.cloudbuild.v2.BatchCreateRepositoriesResponse"},
      {"repositories", json::array()}};
  // Taken only now because [] creates the list when there is none: a refused batch leaves no empty
  // list behind.
  auto& linked = state.linked[call.name.Full()];
  for (json& resource : made) {
    // The copy for the response must come before the move, which leaves the resource null.
    response["repositories"].push_back(resource);
    linked.push_back(std::move(resource));
  }
  // The operation's target is the connection, not a repository as in CreateRepository.
  return jsonReply(
      state.StartOperation(call.name, call.name.Full(), "create", std::move(response)));
}

// Lets go of the state lock, which the router holds, for work on copies
// that no other request should wait for; takes it again when done.
class Unlocked {
 public:
  // The calling thread must hold the mutex: unlocking one it does not hold is undefined behaviour.
  explicit Unlocked(std::mutex& mu) : mu_(mu) { mu_.unlock(); }
  // Runs on every way out of the scope, an exception included, so the router gets the mutex back
  // locked, as it left it.
  ~Unlocked() { mu_.lock(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  std::mutex& mu_;
};

Reply ListRepositories(State& state, const ApiCall& call) {
  // The connection only has to exist: unlike linking, listing does not ask for a completed
  // installation.
  if (state.Find(call.name.Full()) == nullptr)
    return errorReply(404, "connection " + call.name.Full() + " not found");
  auto paging = readPaging(call, state.pageSizes.repositories, state.pageSizes.maximum);
  if (auto* refused = std::get_if<Reply>(&paging)) return *refused;
  const Paging& p = std::get<Paging>(paging);
  const std::string* filterText = formField(call.query, "filter");
  auto filter = parseRepositoryFilter(filterText == nullptr ? "" : *filterText);
  if (!filter) return filter.error();
  std::vector<json> linked;
  // Uses find rather than [], so that listing a connection without repositories adds no empty list
  // to the state.
  if (auto it = state.linked.find(call.name.Full()); it != state.linked.end()) linked = it->second;
  // A filter's cost grows with its comparisons times the remote URIs' text:
  // it runs on the copy, so that no other request waits for it.
  Unlocked unlocked(state.mu);
  // These pointers lead into the local copy, which must not change from here on. The lock is not
  // held either, so nothing below may read or change the state.
  std::vector<const json*> here;
  for (const json& r : linked) {
    auto uri = r.find("remoteUri");
    // A view into the copy's string, so no URI is copied for the comparison; a missing or
    // non-string URI is matched as empty text.
    const std::string_view remoteUri = uri != r.end() && uri->is_string()
                                           ? std::string_view(uri->get_ref<const std::string&>())
                                           : std::string_view();
    if (filter->Matches(remoteUri)) here.push_back(&r);
  }
  json answer = json::object();
  // The offset counts repositories that passed the filter, not stored ones. An empty page has no
  // "repositories" member at all.
  for (std::size_t i = p.offset; i < here.size() && i < p.offset + p.size; ++i) {
    answer["repositories"].push_back(*here[i]);
  }
  // With five matches, offset 2 and size 2, the page holds indexes 2 and 3, and as 4 < 5 the token
  // continues at 4; from there 6 < 5 fails and no token is given.
  if (p.offset + p.size < here.size()) answer["nextPageToken"] = nextToken(call, p.offset + p.size);
  return jsonReply(answer);
}

Reply GetRepository(State& state, const ApiCall& call) {
  const json* repo = state.FindRepository(call.RepositoryName());
  if (repo == nullptr) return repositoryNotFound(call.RepositoryName());
  return jsonReply(*repo);
}

Reply DeleteRepository(State& state, const ApiCall& call) {
  const std::string name = call.RepositoryName();
  const json* repo = state.FindRepository(name);
  if (repo == nullptr) return repositoryNotFound(name);
  auto options = readDeleteOptions(call, *repo);
  if (auto* refused = std::get_if<Reply>(&options)) return *refused;
  // True means that nothing is to be removed; the answer is a delete operation all the same.
  if (!std::get<bool>(options)) {
    auto& linked = state.linked[call.name.Full()];
    // `repo` must not be used once this has run, since erasing moves or destroys elements of the
    // list; `name` is a copy of its own.
    std::erase_if(linked, [&](const json& r) { return r["name"] == name; });
  }
  return jsonReply(state.StartOperation(call.name, name, "delete", emptyResponse()));
}

Reply FetchGitRefs(State& state, const ApiCall& call) {
  const json* repo = state.FindRepository(call.RepositoryName());
  if (repo == nullptr) return repositoryNotFound(call.RepositoryName());
  const std::string* refType = formField(call.query, "refType");
  const std::string type = refType == nullptr ? "" : *refType;
  // Enums arrive by name, or by number from clients that ask for numeric enums.
  bool tags =
      type.empty() || type == "REF_TYPE_UNSPECIFIED" || type == "0" || type == "TAG" || type == "1";
  // No type, or the unspecified one, sets both flags; "2" sets only this one, and a value that
  // sets neither is refused below.
  bool branches = type.empty() || type == "REF_TYPE_UNSPECIFIED" || type == "0" ||
                  type == "BRANCH" || type == "2";
  if (!tags && !branches) return errorReply(400, "invalid ref_type \"" + type + "\"");
  std::vector<std::string> refs;
  // The refs are the same for every repository and in a fixed order, branches first, so an offset
  // in a page token keeps its meaning between calls.
  if (branches) refs.insert(refs.end(), {"refs/heads/main", "refs/heads/develop"});
  if (tags) refs.insert(refs.end(), {"refs/tags/v1.0.0", "refs/tags/v1.1.0"});
  auto paging = readPaging(call, 20, state.pageSizes.maximum);
  if (auto* refused = std::get_if<Reply>(&paging)) return *refused;
  const Paging& p = std::get<Paging>(paging);
  json answer = json::object();
  for (std::size_t i = p.offset; i < refs.size() && i < p.offset + p.size; ++i) {
    answer["refNames"].push_back(refs[i]);
  }
  // With all four refs and a page size of 3, the first page holds three names and, as 3 < 4, a
  // token for the last one.
  if (p.offset + p.size < refs.size()) answer["nextPageToken"] = nextToken(call, p.offset + p.size);
  return jsonReply(answer);
}

namespace {

Reply accessToken(State& state, const ApiCall& call, const char* kind) {
  auto body = parseBody(call);
  if (auto* refused = std::get_if<Reply>(&body)) return *refused;
  // The empty list of known members means that a body with any member is refused.
  if (auto ok = checkUnknown(std::get<json>(body), {}, "request"); !ok)
    return errorReply(400, ok.error());
  const json* repo = state.FindRepository(call.RepositoryName());
  if (repo == nullptr) return repositoryNotFound(call.RepositoryName());
  const auto expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
  // The count rises only once every check has passed and is shared by both kinds, so no two tokens
  // are alike: with the count at 4, a read token ends in -5 and a read-write token after it in -6.
  return jsonReply(
      {{"token", std::string("emulator-") + kind + "-token-" + std::to_string(++state.tokenCount)},
       {"expirationTime", rfc3339(expiry)}});
}

}  // namespace

Reply AccessReadToken(State& state, const ApiCall& call) {
  return accessToken(state, call, "read");
}

Reply AccessReadWriteToken(State& state, const ApiCall& call) {
  return accessToken(state, call, "read-write");
}

}  // namespace emulator::internal
