// The connections of the Cloud Build API: one handler per method, each
// called by the router in api.cc with the state locked.
#include "emulator/emulator_internal.h"

#include <algorithm>

namespace emulator::internal {

namespace {

// Answers the calls on connections from the lists and maps held in State. A handler checks its
// input first and changes the state only after its last refusal, so a refused call leaves the
// stored resources as they were. Create, patch and delete end in StartOperation, whose operation
// is the answer; get and the two listings answer directly. The pointers that State::Find and its
// siblings return point into those containers, so they must not be kept across an insertion or
// removal.
constexpr const char* kConnectionType =
    "type.googleapis.com/google.devtools.cloudbuild.v2.Connection";

// The members a patch may change, by their JSON and their proto names.
constexpr std::pair<std::string_view, std::string_view> kMutable[] = {
    {"disabled", "disabled"},
    {"annotations", "annotations"},
    {"githubConfig", "github_config"},
    {"githubEnterpriseConfig", "github_enterprise_config"},
    {"gitlabConfig", "gitlab_config"},
    {"bitbucketDataCenterConfig", "bitbucket_data_center_config"},
    {"bitbucketCloudConfig", "bitbucket_cloud_config"},
};
// Output only or immutable: a mask may name them, a patch never changes them.
constexpr std::pair<std::string_view, std::string_view> kFixed[] = {
    {"name", "name"},
    {"createTime", "create_time"},
    {"updateTime", "update_time"},
    {"installationState", "installation_state"},
    {"reconciling", "reconciling"},
    {"etag", "etag"},
};
// The provider members by their JSON names, in the order providerOf tries them. They are in
// kMutable as well: a patch may edit a provider's settings, though PatchConnection refuses to swap
// one provider for another.
constexpr std::string_view kProviders[] = {"githubConfig", "githubEnterpriseConfig", "gitlabConfig",
                                           "bitbucketDataCenterConfig", "bitbucketCloudConfig"};

Reply connectionNotFound(const ConnectionName& name) {
  return errorReply(404, "connection " + name.Full() + " not found");
}

// Takes the resource by value, so dropping "reconciling" here leaves the stored connection
// untouched. The "@type" member is what the JSON form of a protobuf Any needs to say which message
// it holds.
json typed(json resource) {
  resource.erase("reconciling");
  resource["@type"] = kConnectionType;
  return resource;
}

// A null member counts as absent: {"githubConfig": null, "gitlabConfig": {}} gives "gitlabConfig".
// With no provider the result is "", which PatchConnection compares like a provider name.
std::string providerOf(const json& resource) {
  for (std::string_view key : kProviders) {
    if (auto it = resource.find(key); it != resource.end() && !it->is_null())
      return std::string(key);
  }
  return "";
}

// Stores a new connection from a checked body and answers its operation.
Reply addConnection(State& state, const ConnectionName& name, json resource) {
  resource["name"] = name.Full();  // the id comes from the path or query, whatever the body says
  // Throws away the output-only values a client may have sent, so they cannot reach the stored
  // resource. "name" is skipped because it has just been set.
  for (auto [key, proto] : kFixed) {
    if (key != "name") resource.erase(key);
  }
  // Read once, so that a new connection has equal create and update times.
  const std::string now = rfc3339Now();
  resource["createTime"] = now;
  resource["updateTime"] = now;
  resource["etag"] = state.NewEtag();
  startInstallation(resource);
  normaliseConnection(resource);
  // Stores a copy, because the next line moves `resource` into the operation's answer. Growing the
  // vector may also move its elements, which invalidates pointers from State::Find.
  state.connections.push_back({name, resource});
  return jsonReply(state.StartOperation(name, name.Full(), "create", typed(std::move(resource))));
}

// The members an update mask names, as JSON names; or the refusal.
std::variant<std::vector<std::string>, Reply> maskedMembers(const std::string& mask) {
  std::vector<std::string> members;
  // The star counts only as the whole mask. In "disabled,*" it is looked up as a field name, found
  // in neither table, and refused.
  if (mask == "*") {
    for (auto [key, proto] : kMutable) members.emplace_back(key);
    return members;
  }
  for (std::string_view path : split(mask, ',')) {
    // Empty paths are passed over, so a mask of nothing but commas selects no member and the patch
    // changes none.
    if (path.empty()) continue;
    auto named = [&](const auto& table) {
      return std::find_if(std::begin(table), std::end(table),
                          [&](auto entry) { return entry.first == path || entry.second == path; });
    };
    // Either spelling gives the JSON name: "github_config,etag" yields just "githubConfig", as the
    // etag is known but fixed. A path given twice is listed twice, which does no harm because the
    // patch then repeats the same assignment.
    if (auto it = named(kMutable); it != std::end(kMutable)) {
      members.emplace_back(it->first);
    } else if (named(kFixed) == std::end(kFixed)) {
      // Only top-level names are in the tables, so a nested path such as "disabled.x" refuses the
      // whole mask.
      return errorReply(400, "invalid update_mask: unknown field \"" + std::string(path) + "\"");
    }
  }
  return members;
}

}  // namespace

// A linear scan comparing full names, with null for no match. The pointer goes stale once
// `connections` grows or shrinks.
StoredConnection* State::Find(const std::string& fullName) {
  for (auto& c : connections) {
    if (c.name.Full() == fullName) return &c;
  }
  return nullptr;
}

json* State::FindRepository(const std::string& fullName) {
  // What precedes "/repositories/" is the owning connection's full name and the key into `linked`:
  // ".../connections/c/repositories/r" is looked for in the list of ".../connections/c". A name
  // without that part cannot be a repository.
  auto at = fullName.find("/repositories/");
  if (at == std::string::npos) return nullptr;
  auto list = linked.find(fullName.substr(0, at));
  if (list == linked.end()) return nullptr;
  for (json& r : list->second) {
    if (r.value("name", "") == fullName) return &r;
  }
  return nullptr;
}

json* State::FindResource(const std::string& fullName) {
  if (StoredConnection* c = Find(fullName)) return &c->resource;
  return FindRepository(fullName);
}

Reply ListConnections(State& state, const ApiCall& call) {
  auto paging = readPaging(call, state.pageSizes.connections, state.pageSizes.maximum);
  if (auto* r = std::get_if<Reply>(&paging)) return *r;
  const Paging& p = std::get<Paging>(paging);
  // Filters by project and location before paging, so the offset counts positions among the
  // matches and not in the whole vector.
  std::vector<const StoredConnection*> here;
  for (const auto& c : state.connections) {
    if (c.name.project == call.name.project && c.name.location == call.name.location) {
      here.push_back(&c);
    }
  }
  json answer = json::object();
  // With 5 matches, a size of 2 and an offset of 4, only index 4 is sent, and 4 + 2 is not below
  // 5, so no token follows. An offset past the end gives an empty page.
  for (std::size_t i = p.offset; i < here.size() && i < p.offset + p.size; ++i) {
    // The array comes into being with its first element, so an empty page has no "connections"
    // member at all.
    answer["connections"].push_back(here[i]->resource);
  }
  if (p.offset + p.size < here.size()) answer["nextPageToken"] = nextToken(call, p.offset + p.size);
  return jsonReply(answer);
}

Reply CreateConnection(State& state, const ApiCall& call) {
  const std::string* id = formField(call.query, "connectionId");
  if (id == nullptr || id->empty()) return errorReply(400, "connection_id is required");
  if (!validResourceId(*id)) return errorReply(400, "invalid connection_id \"" + *id + "\"");
  // The path supplies the project and location, the query the id.
  ConnectionName name = call.name;
  name.id = *id;
  auto parsed = parseBody(call);
  if (auto* refused = std::get_if<Reply>(&parsed)) return *refused;
  json& body = std::get<json>(parsed);
  if (auto ok = checkConnectionBody(body); !ok) return errorReply(400, ok.error());
  // Looked up after the body check, so a bad body gets 400 even when the connection exists.
  if (state.Find(name.Full()) != nullptr)
    return errorReply(409, "connection " + name.Full() + " already exists");
  return addConnection(state, name, std::move(body));
}

Reply GetConnection(State& state, const ApiCall& call) {
  StoredConnection* stored = state.Find(call.name.Full());
  if (stored == nullptr) return connectionNotFound(call.name);
  return jsonReply(stored->resource);
}

// Without an update mask, the members the body sets are updated; "*"
// updates every mutable member. allowMissing creates what is not there.
Reply PatchConnection(State& state, const ApiCall& call) {
  auto parsed = parseBody(call);
  if (auto* refused = std::get_if<Reply>(&parsed)) return *refused;
  json& body = std::get<json>(parsed);
  if (auto ok = checkConnectionBody(body); !ok) return errorReply(400, ok.error());
  // A missing, empty or non-string name passes this test; a non-empty string has to match the path
  // exactly.
  if (auto it = body.find("name"); it != body.end() && it->is_string() &&
                                   !it->get_ref<const std::string&>().empty() &&
                                   *it != call.name.Full()) {
    return errorReply(400, "'connection.name' is immutable and must be the connection patched");
  }
  // Read before the lookup, so a malformed value is refused whether or not the connection exists.
  auto allowMissing = readBool(call.query, "allowMissing");
  if (auto* refused = std::get_if<Reply>(&allowMissing)) return *refused;
  StoredConnection* stored = state.Find(call.name.Full());
  if (stored == nullptr) {
    if (!std::get<bool>(allowMissing)) return connectionNotFound(call.name);
    if (!validResourceId(call.name.id))
      return errorReply(400, "invalid connection id \"" + call.name.id + "\"");
    return addConnection(state, call.name, std::move(body));
  }
  if (auto refused = checkEtag(call, stored->resource, body)) return *refused;

  std::vector<std::string> members;
  if (const std::string* mask = formField(call.query, "updateMask"); mask != nullptr) {
    auto masked = maskedMembers(*mask);
    if (auto* refused = std::get_if<Reply>(&masked)) return *refused;
    members = std::move(std::get<std::vector<std::string>>(masked));
  } else {
    for (auto [key, proto] : kMutable) {
      // A null in the body does not count as set here, so without a mask it leaves the stored
      // member alone.
      if (body.contains(key) && !body[key].is_null()) members.emplace_back(key);
    }
  }
  // The changes go into a copy, so the refusals further down leave the stored connection as it
  // was.
  json updated = stored->resource;
  for (const std::string& key : members) {
    if (body.contains(key) && !body[key].is_null()) {
      updated[key] = body[key];
    } else {
      // Selected but not given means cleared: the mask "disabled,annotations" with the body
      // {"disabled": true} sets the one and removes the other.
      updated.erase(key);
    }
  }
  // The body was checked alone; this checks it merged with the members that were already stored.
  if (auto ok = checkConnectionBody(updated); !ok) return errorReply(400, ok.error());
  // Removing the provider's settings counts as a change too, since "" differs from "githubConfig".
  if (providerOf(updated) != providerOf(stored->resource))
    return errorReply(400, "the provider of a connection cannot change");
  normaliseConnection(updated);
  // Compared after normalising. A patch that changes nothing keeps its etag and update time, yet
  // still answers an operation.
  if (updated != stored->resource) {
    updated["updateTime"] = rfc3339Now();
    updated["etag"] = state.NewEtag();
    completeInstallationIfIdentified(updated);
    stored->resource = updated;
  }
  return jsonReply(state.StartOperation(call.name, call.name.Full(), "update", typed(updated)));
}

// Deleting a connection deletes the repositories linked under it and its
// access policy; what it could link stays, being the provider's.
Reply DeleteConnection(State& state, const ApiCall& call) {
  StoredConnection* stored = state.Find(call.name.Full());
  if (stored == nullptr) return connectionNotFound(call.name);
  auto validateOnly = readDeleteOptions(call, stored->resource);
  if (auto* refused = std::get_if<Reply>(&validateOnly)) return *refused;
  if (!std::get<bool>(validateOnly)) {
    // The pointer's distance from the start of the vector is its index: the third element gives 2.
    // `stored` must not be used after this, which is why the code below goes by call.name.
    state.connections.erase(state.connections.begin() + (stored - state.connections.data()));
    state.linked.erase(call.name.Full());
    state.policies.erase(call.name.Full());
  }
  // Also reached with validateOnly, which answers an operation but removes nothing.
  return jsonReply(state.StartOperation(call.name, call.name.Full(), "delete", emptyResponse()));
}

Reply FetchLinkableRepositories(State& state, const ApiCall& call) {
  if (state.Find(call.name.Full()) == nullptr) return connectionNotFound(call.name);
  auto paging = readPaging(call, state.pageSizes.repositories, state.pageSizes.maximum);
  if (auto* r = std::get_if<Reply>(&paging)) return *r;
  const Paging& p = std::get<Paging>(paging);
  auto it = state.repositories.find(call.name.Full());
  // A connection with no entry has a total of 0, so the loop never dereferences the end iterator.
  const std::size_t total = it == state.repositories.end() ? 0 : it->second.size();
  json answer = json::object();
  for (std::size_t i = p.offset; i < total && i < p.offset + p.size; ++i) {
    const Repository& r = it->second[i];
    json item = json::object();
    if (!r.name.empty()) item["name"] = r.name;
    if (!r.remoteUri.empty()) item["remoteUri"] = r.remoteUri;
    answer["repositories"].push_back(std::move(item));
  }
  // With endlessPages a token follows even the last page, so a client that pages until the token
  // is gone does not finish.
  if (state.endlessPages || p.offset + p.size < total)
    answer["nextPageToken"] = nextToken(call, p.offset + p.size);
  return jsonReply(answer);
}

// The provider's notifications: accepted whatever they hold, and counted.
// They change no resource, so the state file is not written for them: the
// count is saved with the next change.
Reply ProcessWebhook(State& state, const ApiCall&) {
  // The count belongs to State::Data, so a reset takes it back to its starting value.
  ++state.webhooks;
  return jsonReply(json::object());
}

}  // namespace emulator::internal
