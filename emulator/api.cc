// The Cloud Build API under /v2: checks the bearer token, takes the path
// apart into resource names and a verb, and hands the call to the handler
// that the route table names for it.
#include "emulator/emulator_internal.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

namespace emulator::internal {

namespace {

struct Route {
  Shape shape;
  std::string_view method;
  std::string_view verb;  // after ":" in the last segment; empty for none
  Handler handler;
};

constexpr Route kRoutes[] = {
    {Shape::kConnections, "GET", "", ListConnections},
    {Shape::kConnections, "POST", "", CreateConnection},
    {Shape::kConnections, "POST", "processWebhook", ProcessWebhook},
    {Shape::kConnection, "GET", "", GetConnection},
    {Shape::kConnection, "PATCH", "", PatchConnection},
    {Shape::kConnection, "DELETE", "", DeleteConnection},
    {Shape::kConnection, "GET", "fetchLinkableRepositories", FetchLinkableRepositories},
    {Shape::kConnection, "GET", "getIamPolicy", GetIamPolicy},
    {Shape::kConnection, "POST", "getIamPolicy", GetIamPolicy},
    {Shape::kConnection, "POST", "setIamPolicy", SetIamPolicy},
    {Shape::kConnection, "POST", "testIamPermissions", TestIamPermissions},
    {Shape::kRepositories, "GET", "", ListRepositories},
    {Shape::kRepositories, "POST", "", CreateRepository},
    {Shape::kRepositories, "POST", "batchCreate", BatchCreateRepositories},
    {Shape::kRepository, "GET", "", GetRepository},
    {Shape::kRepository, "DELETE", "", DeleteRepository},
    {Shape::kRepository, "GET", "fetchGitRefs", FetchGitRefs},
    {Shape::kRepository, "POST", "accessReadToken", AccessReadToken},
    {Shape::kRepository, "POST", "accessReadWriteToken", AccessReadWriteToken},
    {Shape::kOperation, "GET", "", GetOperation},
    {Shape::kOperation, "POST", "cancel", CancelOperation},
};

// The shape of a path under /v2 from its literal segments, once the verb is cut off.
std::optional<Shape> shapeOf(const std::vector<std::string_view>& s) {
  if (s.size() < 6 || s[1] != "projects" || s[3] != "locations") return std::nullopt;
  if (s[5] == "operations") {
    return s.size() == 7 ? std::optional(Shape::kOperation) : std::nullopt;
  }
  if (s[5] != "connections") return std::nullopt;
  switch (s.size()) {
    case 6:
      return Shape::kConnections;
    case 7:
      return Shape::kConnection;
    case 8:
      return s[7] == "repositories" ? std::optional(Shape::kRepositories) : std::nullopt;
    case 9:
      return s[7] == "repositories" ? std::optional(Shape::kRepository) : std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<std::string> decodeSegment(std::string_view raw) {
  return percentDecode(raw, Plus::kLiteral);
}

std::optional<Reply> checkBearer(const State& state, const httplib::Request& req) {
  if (state.requiredToken.empty()) return std::nullopt;
  const std::string auth = req.get_header_value("Authorization");
  // Say what was wrong, never what was sent.
  if (auth.empty()) return errorReply(401, "the request carries no OAuth 2 access token");
  if (!startsWithIgnoreCase(auth, "Bearer ") || auth.substr(7) != state.requiredToken) {
    Reply r = errorReply(401, "the request's access token is not valid");
    r.headers.emplace_back("WWW-Authenticate",
                           "Bearer realm=\"emulator\", error=\"invalid_token\"");
    return r;
  }
  return std::nullopt;
}

}  // namespace

Reply ApiCall::NotFound() const {
  return errorReply(404, "no such method or resource: " + http.method + " " + rawPath);
}

std::variant<json, Reply> parseBody(const ApiCall& call) {
  if (call.http.body.empty()) return json::object();
  json body = json::parse(call.http.body, nullptr, false);
  if (body.is_discarded()) return errorReply(400, "invalid JSON payload");
  if (!body.is_object()) return errorReply(400, "the request body is not a JSON object");
  return body;
}

std::variant<bool, Reply> readBool(const FormFields& query, std::string_view name) {
  const std::string* text = formField(query, name);
  if (text == nullptr || text->empty() || *text == "false") return false;
  if (*text == "true") return true;
  return errorReply(
      400, "invalid value \"" + *text + "\" for " + std::string(name) + ": expected true or false");
}

std::optional<Reply> checkEtag(const ApiCall& call, const json& resource) {
  const std::string* etag = formField(call.query, "etag");
  if (etag == nullptr || etag->empty() || *etag == resource.value("etag", "")) return std::nullopt;
  return errorReply(
      409, "the etag \"" + *etag + "\" is not the current etag of " + resource.value("name", ""),
      "ABORTED");
}

std::variant<bool, Reply> readDeleteOptions(const ApiCall& call, const json& resource) {
  if (auto refused = checkEtag(call, resource)) return *refused;
  return readBool(call.query, "validateOnly");
}

Reply Api(State& state, const httplib::Request& req, std::string_view rawPath,
          const FormFields& query) {
  std::unique_lock lock(state.mu);
  // A provider's webhook carries no Google credentials.
  if (!rawPath.ends_with(":processWebhook")) {
    if (auto refused = checkBearer(state, req)) return *refused;
  }
  state.Settle();

  ApiCall call{req, query, std::string(rawPath), {}, {}, {}, {}};
  auto segments = split(rawPath.substr(1), '/');
  std::string_view& last = segments.back();
  if (auto colon = last.find(':'); colon != std::string_view::npos) {
    call.verb = last.substr(colon + 1);
    last = last.substr(0, colon);
  }
  auto shape = shapeOf(segments);
  if (!shape) return call.NotFound();

  auto project = percentDecode(segments[2], Plus::kLiteral);
  auto location = percentDecode(segments[4], Plus::kLiteral);
  if (!project || !location)
    return errorReply(400, "malformed percent-encoding in the resource name");
  if (project->empty() || location->empty() || project->find('/') != std::string::npos ||
      location->find('/') != std::string::npos) {
    return errorReply(400,
                      "invalid resource name: projects/" + *project + "/locations/" + *location);
  }
  call.name = {*project, *location, ""};
  for (auto [index, field] : {std::pair{6u, &call.name.id}, std::pair{8u, &call.repository}}) {
    if (segments.size() <= index) continue;
    auto id = decodeSegment(segments[index]);
    if (!id) return errorReply(400, "malformed percent-encoding in the resource name");
    *field = std::move(*id);
  }
  if (*shape == Shape::kOperation) call.operation = std::exchange(call.name.id, "");

  auto route = std::find_if(std::begin(kRoutes), std::end(kRoutes), [&](const Route& r) {
    return r.shape == *shape && r.method == req.method && r.verb == call.verb;
  });
  if (route == std::end(kRoutes)) return call.NotFound();
  Reply reply = route->handler(state, call);
  if (auto failed = state.SaveIfChanged()) {
    std::fprintf(stderr, "connwright-emulator: %s\n", failed->c_str());
    return errorReply(500, *failed);
  }
  return reply;
}

}  // namespace emulator::internal
