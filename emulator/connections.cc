// The connections of the Cloud Build API: one handler per method, each
// called by the router in api.cc with the state locked.
#include "emulator/emulator_internal.h"

namespace emulator::internal {

StoredConnection* State::Find(const std::string& fullName) {
  for (auto& c : connections) {
    if (c.name.Full() == fullName) return &c;
  }
  return nullptr;
}

json State::Operation(const ConnectionName& target, const char* verb) {
  return json{{"name", target.Parent() + "/operations/operation-" + std::to_string(++operations)},
              {"metadata",
               {{"@type", "type.googleapis.com/google.devtools.cloudbuild.v2.OperationMetadata"},
                {"createTime", rfc3339Now()},
                {"target", target.Full()},
                {"verb", verb},
                {"apiVersion", "v2"}}}};
}

namespace {

Reply connectionNotFound(const ConnectionName& name) {
  return errorReply(404, "connection " + name.Full() + " not found");
}

}  // namespace

Reply ListConnections(State& state, const ApiCall& call) {
  auto paging = readPaging(call.query, state.pageSizes.connections, state.pageSizes.maximum);
  if (auto* r = std::get_if<Reply>(&paging)) return *r;
  const Paging& p = std::get<Paging>(paging);
  std::vector<const StoredConnection*> here;
  for (const auto& c : state.connections) {
    if (c.name.project == call.name.project && c.name.location == call.name.location) {
      here.push_back(&c);
    }
  }
  json answer = json::object();
  for (std::size_t i = p.offset; i < here.size() && i < p.offset + p.size; ++i) {
    answer["connections"].push_back(here[i]->resource);
  }
  if (p.offset + p.size < here.size()) answer["nextPageToken"] = nextToken(p.offset + p.size);
  return jsonReply(answer);
}

Reply CreateConnection(State& state, const ApiCall& call) {
  const std::string* id = formField(call.query, "connectionId");
  if (id == nullptr || id->empty()) return errorReply(400, "connection_id is required");
  if (!validConnectionId(*id)) return errorReply(400, "invalid connection_id \"" + *id + "\"");
  ConnectionName name = call.name;
  name.id = *id;
  json body = json::parse(call.http.body, nullptr, false);
  if (body.is_discarded()) return errorReply(400, "invalid JSON payload");
  if (auto bad = checkConnectionBody(body)) return errorReply(400, *bad);
  if (state.Find(name.Full()) != nullptr)
    return errorReply(409, "connection " + name.Full() + " already exists");

  json resource = body;
  resource["name"] = name.Full();  // the id comes from the query, whatever the body says
  const std::string now = rfc3339Now();
  resource["createTime"] = now;
  resource["updateTime"] = now;
  resource["etag"] = "etag-" + std::to_string(state.operations + 1);
  if (resource.contains("gitlabConfig")) {
    resource["installationState"] = {{"stage", "COMPLETE"}};
  } else if (resource.contains("githubConfig") &&
             resource["githubConfig"].contains("appInstallationId")) {
    resource["installationState"] = {{"stage", "COMPLETE"}};
  } else {
    if (!resource.contains("githubConfig")) resource["githubConfig"] = json::object();
    resource["installationState"] = {
        {"stage", "PENDING_INSTALL_APP"},
        {"message", "Please install the Cloud Build GitHub app on your account or organization."},
        {"actionUri", "https://github.com/apps/cloud-build-emulator/installations/new"}};
  }
  normaliseConnection(resource);
  state.connections.push_back({name, std::move(resource)});
  return jsonReply(state.Operation(name, "create"));
}

Reply GetConnection(State& state, const ApiCall& call) {
  StoredConnection* stored = state.Find(call.name.Full());
  if (stored == nullptr) return connectionNotFound(call.name);
  return jsonReply(stored->resource);
}

Reply DeleteConnection(State& state, const ApiCall& call) {
  StoredConnection* stored = state.Find(call.name.Full());
  if (stored == nullptr) return connectionNotFound(call.name);
  state.connections.erase(state.connections.begin() + (stored - state.connections.data()));
  return jsonReply(state.Operation(call.name, "delete"));
}

Reply FetchLinkableRepositories(State& state, const ApiCall& call) {
  if (state.Find(call.name.Full()) == nullptr) return connectionNotFound(call.name);
  auto paging = readPaging(call.query, state.pageSizes.repositories, state.pageSizes.maximum);
  if (auto* r = std::get_if<Reply>(&paging)) return *r;
  const Paging& p = std::get<Paging>(paging);
  auto it = state.repositories.find(call.name.Full());
  const std::size_t total = it == state.repositories.end() ? 0 : it->second.size();
  json answer = json::object();
  for (std::size_t i = p.offset; i < total && i < p.offset + p.size; ++i) {
    const Repository& r = it->second[i];
    json item = json::object();
    if (!r.name.empty()) item["name"] = r.name;
    if (!r.remoteUri.empty()) item["remoteUri"] = r.remoteUri;
    answer["repositories"].push_back(std::move(item));
  }
  if (state.endlessPages || p.offset + p.size < total)
    answer["nextPageToken"] = nextToken(p.offset + p.size);
  return jsonReply(answer);
}

}  // namespace emulator::internal
